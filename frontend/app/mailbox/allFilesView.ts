// The All Files view's state, held by the mailbox view so that sort, order and
// filter outlive the list while the reader is open.
import { computed, reactive, watch } from 'vue'
import type { EmailStore } from '~/mail/emailStore'
import { mailboxPageSize } from '~/mail/records'
import {
  allFilesPageSize,
  allFilesSummary,
  buildAttachmentRows,
  pageCount,
  sortAttachmentRows,
  type AllFilesFilter,
  type AllFilesSortDirection,
  type AllFilesSortKey,
} from './allFilesRows'
import { scopeText } from './messageRows'

type Store = Pick<
  EmailStore,
  | 'mailboxListTab'
  | 'attachmentInventoryMessages'
  | 'attachmentInventoryHydrating'
  | 'loading'
  | 'currentFolder'
  | 'isAllInboxesView'
  | 'allInboxesPageSize'
  | 'accounts'
  | 'userEmail'
  | 'searchQuery'
  | 'mailboxService'
>

export function useAllFilesView(store: Store) {
  const state = reactive({
    sortKey: 'date' as AllFilesSortKey,
    sortDirection: 'desc' as AllFilesSortDirection,
    filter: 'all' as AllFilesFilter,
    page: 1,
    focusIndex: 0,
    // Set when a row opened its message: the list, drawn again, gives it focus back.
    refocusRow: false,
  })

  const rows = computed(() =>
    sortAttachmentRows(
      buildAttachmentRows(store.attachmentInventoryMessages, {
        search: store.searchQuery,
        filter: state.filter,
        own: { currentFolder: store.currentFolder, accounts: store.accounts, userEmail: store.userEmail },
      }),
      state.sortKey,
      state.sortDirection,
    ),
  )
  const pageSize = computed(() =>
    allFilesPageSize(store.isAllInboxesView ? store.allInboxesPageSize : (store.mailboxService().pageSize || mailboxPageSize)),
  )
  const pages = computed(() => pageCount(rows.value.length, pageSize.value))
  const page = computed(() => Math.min(Math.max(1, state.page), pages.value))
  const pageRows = computed(() => rows.value.slice((page.value - 1) * pageSize.value, page.value * pageSize.value))
  const loading = computed(() => store.loading || store.attachmentInventoryHydrating)
  const summary = computed(() =>
    allFilesSummary({
      loading: loading.value,
      rowCount: rows.value.length,
      scope: scopeText(store.currentFolder, store.isAllInboxesView),
      page: page.value,
      pages: pages.value,
    }),
  )

  watch([() => store.mailboxListTab, () => store.currentFolder, () => store.searchQuery.trim().toLowerCase(), () => state.filter], () => {
    state.page = 1
    state.focusIndex = 0
  })
  // Read only while the tab is shown: the rows cost a walk over every loaded message.
  const shown = () => store.mailboxListTab === 'all_files'
  watch(
    () => (shown() ? [rows.value.length, pageSize.value] : null),
    () => {
      if (shown() && state.page > pages.value) state.page = pages.value
    },
  )
  watch(
    () => (shown() ? pageRows.value.length : null),
    (count) => {
      if (count !== null && state.focusIndex >= count) state.focusIndex = Math.max(0, count - 1)
    },
  )

  return reactive({ state, rows, pageSize, pages, page, pageRows, loading, summary })
}

export type AllFilesView = ReturnType<typeof useAllFilesView>

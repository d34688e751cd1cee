// Builds and merges a 10,000-row listing, persists it, then measures how soon
// the first page of 50 rows comes back from the browser cache on a fresh start.
// Run: npx vitest bench --run bench/listing.bench.ts
import { IDBFactory } from 'fake-indexeddb'
import { bench, describe } from 'vitest'
import { createMailCache } from '../app/mail/mailCache'
import { applyPageReply, createMailboxService, newSnapshot } from '../app/mail/mailboxService'

const ROWS = 10_000
const PAGE = 50
const FOLDER = `acct:${encodeURIComponent('gmail:bench@x.org')}:inbox`

function rawPage(page: number, refresh: boolean) {
  const start = (page - 1) * PAGE
  return {
    messages: Array.from({ length: PAGE }, (_, i) => ({
      id: `m${start + i}`,
      subject: `Subject ${start + i}${refresh ? ' (refreshed)' : ''}`,
      from: 'Ann <ann@x.org>',
      snippet: 'A short preview of the message text',
      labels: ['INBOX'],
      date: '2026-12-01T10:00:00Z',
      is_unread: (start + i) % 3 === 0,
    })),
    nextPageToken: start + PAGE < ROWS ? `t${start + PAGE}` : null,
    resultSizeEstimate: ROWS,
  }
}

function buildSnapshot(refresh: boolean) {
  const snapshot = newSnapshot(PAGE, Date.now())
  for (let page = 1; page <= ROWS / PAGE; page++) {
    applyPageReply(snapshot, page, page === 1 ? null : `t${(page - 1) * PAGE}`, rawPage(page, false), null, Date.now())
  }
  if (refresh) {
    for (let page = 1; page <= ROWS / PAGE; page++) {
      applyPageReply(snapshot, page, page === 1 ? null : `t${(page - 1) * PAGE}`, rawPage(page, true), null, Date.now())
    }
  }
  return snapshot
}

function serviceOver(factory: IDBFactory) {
  const cache = createMailCache({ indexedDB: factory, localStorage: null, console: { warn: () => {} } })
  const service = createMailboxService({
    apiRequest: () => Promise.reject(new Error('offline')),
    getProvider: () => 'gmail',
    cache,
    console: { debug: () => {}, warn: () => {} },
  })
  return { cache, service }
}

const factory = new IDBFactory()
{
  const { cache } = serviceOver(factory)
  const t0 = performance.now()
  const snapshot = buildSnapshot(true)
  const t1 = performance.now()
  await cache.setMailboxContext(`folder:${FOLDER}:pageSize:${PAGE}`, snapshot)
  const t2 = performance.now()
  const { service } = serviceOver(factory)
  const reply = await service.restoreMailboxFromCache(FOLDER, PAGE)
  const t3 = performance.now()
  console.log(
    `[bench] build+merge ${ROWS} rows (two passes): ${(t1 - t0).toFixed(1)} ms; ` +
      `persist: ${(t2 - t1).toFixed(1)} ms; first page of ${reply?.messages.length} rows from the cache on a fresh start: ${(t3 - t2).toFixed(1)} ms`,
  )
}

describe('10,000-row listing', () => {
  bench('build and merge 10,000 rows (listing then refresh)', () => {
    buildSnapshot(true)
  })

  bench('first page of 50 rows from the cache, fresh service', async () => {
    const { service } = serviceOver(factory)
    const reply = await service.restoreMailboxFromCache(FOLDER, PAGE)
    if (reply?.messages.length !== PAGE) throw new Error('first page missing')
  })
})

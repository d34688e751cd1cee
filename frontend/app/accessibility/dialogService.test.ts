import { afterEach, describe, expect, it } from 'vitest'
import {
  alertDialog,
  confirmAction,
  openDialog,
  promptForValue,
  resetDialogService,
  useDialogService,
  type DialogOptions,
  type DialogResult,
} from './dialogService'

const service = useDialogService()

afterEach(() => resetDialogService())

// Tracks a promise without awaiting it, so a test can tell "still waiting" from "answered".
function watchOutcome<T>(promise: Promise<T>) {
  const outcome: { settled: boolean; value?: T } = { settled: false }
  void promise.then((value) => {
    outcome.settled = true
    outcome.value = value
  })
  return outcome
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

describe('openDialog', () => {
  it('fills in every default and copies the lists it is given', () => {
    const details = ['One']
    void openDialog({ title: 'Move message', details })
    details.push('Two')

    expect(service.state.open).toBe(true)
    expect(service.state.options).toEqual({
      title: 'Move message',
      description: '',
      confirmLabel: 'Continue',
      cancelLabel: 'Cancel',
      alternativeLabel: null,
      confirmFirst: false,
      dismissible: true,
      priority: 'default',
      variant: 'dialog',
      searchable: false,
      details: ['One'],
      sections: [],
      input: null,
    })
  })

  it.each<[string, DialogOptions, boolean]>([
    ['left out: dismissible', {}, true],
    ['left out, no cancel button: still dismissible', { cancelLabel: null }, true],
    ['given without a value, with a cancel button', { dismissible: undefined }, true],
    ['given without a value, no cancel button', { dismissible: undefined, cancelLabel: null }, false],
    ['false', { dismissible: false }, false],
  ])('dismissible %s', (_case, options, expected) => {
    void openDialog({ title: 'T', ...options })
    expect(service.state.options?.dismissible).toBe(expected)
  })

  it('answers a waiting caller with the cancel result when a second dialog replaces it', async () => {
    const first = watchOutcome(openDialog({ title: 'First' }))
    const second = watchOutcome(openDialog({ title: 'Second' }))
    await flush()

    expect(first).toEqual({ settled: true, value: { confirmed: false, value: '' } })
    expect(second.settled).toBe(false)
    expect(service.state.options?.title).toBe('Second')

    service.closeDialog({ confirmed: true, value: 'kept' })
    await flush()
    expect(second.value).toEqual<DialogResult>({ confirmed: true, value: 'kept' })
    expect(service.state).toEqual({ open: false, options: null })
  })

  it('is cleared by a reset, and the waiting caller hears "cancelled"', async () => {
    const waiting = watchOutcome(openDialog({ title: 'Left open by a test' }))
    resetDialogService()
    await flush()
    expect(waiting.value).toEqual({ confirmed: false, value: '' })
    expect(service.state).toEqual({ open: false, options: null })
  })
})

describe('alertDialog', () => {
  it.each([
    ['HTTP 500: Internal Server Error', 'Something went wrong', 'danger'],
    ['  HTTP 404: Not found', 'Something went wrong', 'danger'],
    ['HTTP 500 Internal Server Error', 'Corvella', 'default'],
    ['HTTP : missing code', 'Corvella', 'default'],
    ['Error HTTP 500: later in the text', 'Corvella', 'default'],
    ['The draft was saved.', 'Corvella', 'default'],
  ])('%j gets the title %j and priority %j', (text, title, priority) => {
    void alertDialog(text)
    expect(service.state.options).toMatchObject({
      title,
      priority,
      description: text,
      confirmLabel: 'OK',
      cancelLabel: null,
      variant: 'alertdialog',
      dismissible: false,
    })
  })

  it('can be closed only by its one button, whatever the caller asked for', async () => {
    const done = watchOutcome(
      alertDialog({ title: 'Email AI unavailable', confirmLabel: 'Close', cancelLabel: 'Later', dismissible: true, variant: 'dialog' }),
    )
    expect(service.state.options).toMatchObject({
      title: 'Email AI unavailable',
      confirmLabel: 'Close',
      cancelLabel: null,
      dismissible: false,
      variant: 'alertdialog',
    })
    service.closeDialog({ confirmed: true, value: '' })
    await flush()
    expect(done).toEqual({ settled: true, value: undefined })
  })
})

describe('confirmAction and promptForValue', () => {
  it.each<[string, DialogResult, boolean]>([
    ['confirmed', { confirmed: true, value: '' }, true],
    ['cancelled', { confirmed: false, value: '' }, false],
  ])('confirmAction opens an alert dialog and answers %s', async (_case, result, expected) => {
    const answer = confirmAction({ title: 'Delete this message?', variant: 'dialog' })
    expect(service.state.options?.variant).toBe('alertdialog')
    service.closeDialog(result)
    expect(await answer).toBe(expected)
  })

  it.each<[string, DialogResult, string | null]>([
    ['the text when confirmed', { confirmed: true, value: 'https://example.org' }, 'https://example.org'],
    ['an empty text when confirmed empty', { confirmed: true, value: '' }, ''],
    ['null when cancelled', { confirmed: false, value: '' }, null],
  ])('promptForValue opens a plain dialog and answers %s', async (_case, result, expected) => {
    const answer = promptForValue({ title: 'Insert link', variant: 'alertdialog', input: { label: 'Link URL' } })
    expect(service.state.options?.variant).toBe('dialog')
    service.closeDialog(result)
    expect(await answer).toBe(expected)
  })
})

import { describe, expect, it, vi } from 'vitest'
import { buildPasswordLoginBody, detailFromErrorText, lookupMailAutoconfig, type ApiRequest } from './mailAutoconfig'
import { extractErrorText } from './statusToast'

describe('buildPasswordLoginBody', () => {
  const other = { email: ' me@example.org ', password: ' secret ', providerId: 'other', imapHost: ' imap.example.org ', smtpHost: ' smtp.example.org ', smtpStartTls: true }
  it.each([
    ['a provider without servers', { email: ' me@yahoo.com', password: 'pw ', providerId: 'yahoo' }, { email: 'me@yahoo.com', password: 'pw ', provider: 'yahoo' }],
    ['other, as typed', { ...other, imapPort: '993', smtpPort: '465', smtpStartTls: false }, { email: 'me@example.org', password: ' secret ', provider: 'other', imap_server: 'imap.example.org', smtp_server: 'smtp.example.org', imap_port: 993, smtp_port: 465, smtp_starttls: false }],
    ['other, port "abc" and no SMTP server', { ...other, imapPort: 'abc', smtpHost: '  ', smtpPort: '' }, { email: 'me@example.org', password: ' secret ', provider: 'other', imap_server: 'imap.example.org', smtp_server: 'imap.example.org', imap_port: 993, smtp_port: 587, smtp_starttls: true }],
    ['other, leading digits and zero', { ...other, imapPort: '143 (plain)', smtpPort: '0' }, { email: 'me@example.org', password: ' secret ', provider: 'other', imap_server: 'imap.example.org', smtp_server: 'smtp.example.org', imap_port: 143, smtp_port: 587, smtp_starttls: true }],
  ])('%s', (_label, fields, body) => {
    expect(buildPasswordLoginBody(fields)).toEqual(body)
  })

  it('refuses an Outlook password sign-in', () => {
    expect(() => buildPasswordLoginBody({ email: 'me@outlook.com', password: 'pw', providerId: 'outlook' })).toThrow(
      'Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.',
    )
  })
})

describe('error texts', () => {
  it.each([
    ['a JSON detail behind a status', 'HTTP 401: {"detail":"Invalid credentials"}', 'Invalid credentials', 'Invalid credentials'],
    ['a detail that is not a text', 'HTTP 422: {"detail":[{"loc":"email"}]}', '[{"loc":"email"}]', '[{"loc":"email"}]'],
    ['a null detail', 'HTTP 500: {"detail":null}', '{"detail":null}', 'HTTP 500: {"detail":null}'],
    ['a plain body', 'HTTP 502: Bad Gateway', 'Bad Gateway', 'HTTP 502: Bad Gateway'],
    ['no status', 'Sidecar request timed out after 45000ms (/sidecar/auth/login)', 'Sidecar request timed out after 45000ms (/sidecar/auth/login)', 'Sidecar request timed out after 45000ms (/sidecar/auth/login)'],
    ['JSON without a status', '{"detail":"Mailbox locked"}', 'Mailbox locked', 'Mailbox locked'],
  ])('%s', (_label, text, detail, extracted) => {
    expect(detailFromErrorText(text)).toBe(detail)
    expect(extractErrorText(new Error(text)).text).toBe(extracted)
  })

  it.each([
    ['the first web address of the detail', 'HTTP 400: {"detail":"Turn on IMAP (see https://help.example.org/imap), then retry"}', 'https://help.example.org/imap'],
    ['up to a comma', 'Blocked, see http://example.org/why, or call', 'http://example.org/why'],
    ['none', 'HTTP 400: {"detail":"ftp://example.org is no help"}', null],
  ])('help link: %s', (_label, text, link) => {
    expect(extractErrorText(new Error(text)).helpLink).toBe(link)
  })

  it('a failure without a message reads "Connection failed"', () => {
    expect(extractErrorText(new Error(''))).toEqual({ text: 'Connection failed', helpLink: null })
  })
})

describe('lookupMailAutoconfig', () => {
  it('a blank address sends no request', async () => {
    const api = vi.fn()
    expect(await lookupMailAutoconfig(api as unknown as ApiRequest, '   ')).toEqual({ ok: false, message: 'Enter your email address first' })
    expect(api).not.toHaveBeenCalled()
  })

  it.each([
    ['found', () => Promise.resolve({ ok: true, imap_host: 'imap.x.org', imap_port: 993, smtp_host: 'smtp.x.org', smtp_port: 587, smtp_starttls: true }), { ok: true, imap_host: 'imap.x.org', imap_port: 993, smtp_host: 'smtp.x.org', smtp_port: 587, smtp_starttls: true }],
    ['not found, with words', () => Promise.resolve({ ok: false, message: 'No settings known for x.org' }), { ok: false, message: 'No settings known for x.org' }],
    ['not found, without words', () => Promise.resolve({ ok: false }), { ok: false, message: 'Could not look up mail settings' }],
    ['failed', () => Promise.reject(new Error('HTTP 400: {"detail":"Enter a valid email address"}')), { ok: false, message: 'Enter a valid email address' }],
    ['failed without a message', () => Promise.reject(new Error('')), { ok: false, message: 'Could not look up mail settings' }],
  ])('%s', async (_label, answer, result) => {
    const api = vi.fn(answer)
    expect(await lookupMailAutoconfig(api as unknown as ApiRequest, ' me+tag@x.org ')).toEqual(result)
    expect(api).toHaveBeenCalledWith('/sidecar/auth/mail-autoconfig?email=me%2Btag%40x.org')
  })
})

import { describe, expect, it } from 'vitest'
import {
  ACCEPTED_SIDECAR_MARKER,
  encodeChallenge,
  FOREIGN_SERVICE_MESSAGE,
  IDENTITY_CHALLENGE_BYTES,
  normaliseSidecarIdentity,
  proofsMatch,
  sidecarCompatibilityProblem,
} from './sidecarIdentity'

const ours = { service: 'corvella-sidecar', packaged: true }

describe('sidecarCompatibilityProblem', () => {
  it.each([
    ['an empty record', {}, null],
    ['a record with an empty env list only', { env_sources: [], packaged: false }, null],
    ['a JSON value that is not a record', ['corvella-sidecar'], null],
    ['our service, packaged, no marker, env or admin address', ours, null],
    [
      'a full production reply, trimmed and in any letter case',
      {
        ...ours,
        service: ' corvella-sidecar ',
        marker: ` ${ACCEPTED_SIDECAR_MARKER} `,
        pid: 12,
        port: 8009,
        runtime_env: ' Production ',
        admin_backend_url: 'HTTPS://accounts.example',
      },
      null,
    ],
    ['another service, before any other rule', { service: 'admin-api', marker: 'old', packaged: false }, FOREIGN_SERVICE_MESSAGE],
    [
      'an older build',
      { ...ours, marker: ' 2025-01-01 ', pid: 42 },
      "An incompatible sidecar (version 2025-01-01) is already using port 8009 (pid 42). Please quit that process or run 'lsof -ti :8009 | xargs kill' and restart Corvella.",
    ],
    [
      'a development build with env files',
      { service: 'corvella-sidecar', packaged: false, pid: 7, env_sources: ['a.env', 'b.env'] },
      'A development Corvella sidecar is already using port 8009 (pid 7). Quit the debug sidecar before opening the production app. Loaded env files: a.env, b.env.',
    ],
    [
      'packaged given as text',
      { service: 'corvella-sidecar', packaged: 'true' },
      'A development Corvella sidecar is already using port 8009. Quit the debug sidecar before opening the production app.',
    ],
    [
      'a pid alone, which identifies a process that is not packaged',
      { pid: 5 },
      'A development Corvella sidecar is already using port 8009 (pid 5). Quit the debug sidecar before opening the production app.',
    ],
    [
      'another runtime environment, lower-cased in the text',
      { ...ours, runtime_env: ' Staging ', env_sources: ['s.env'] },
      'The sidecar on port 8009 is running with CORVELLA_ENV=staging. Quit that process and reopen the production app. Loaded env files: s.env.',
    ],
    [
      'a plain-http admin address',
      { ...ours, pid: 9, admin_backend_url: ' http://localhost:8000 ' },
      'The sidecar on port 8009 (pid 9) is pointed at a non-production admin backend: http://localhost:8000. Quit that process and reopen the production app.',
    ],
    [
      'an admin address of the scheme alone',
      { ...ours, admin_backend_url: 'https://' },
      'The sidecar on port 8009 is pointed at a non-production admin backend: https://. Quit that process and reopen the production app.',
    ],
  ])('%s', (_, reply, expected) => {
    expect(sidecarCompatibilityProblem(reply)).toBe(expected)
  })
})

describe('normaliseSidecarIdentity', () => {
  it('turns empty fields into null, packaged into a strict boolean and a non-list into an empty list', () => {
    expect(
      normaliseSidecarIdentity({
        service: '',
        pid: 3,
        packaged: 'yes',
        runtime_env: 'production',
        admin_backend_url: ' ',
        env_sources: 'a.env',
      }),
    ).toEqual({
      service: null,
      marker: null,
      pid: 3,
      port: null,
      packaged: false,
      runtimeEnv: 'production',
      adminBackendUrl: null,
      envSources: [],
    })
  })
})

describe('identity proof helpers', () => {
  const expected = 'a'.repeat(63) + 'b'
  it.each([
    ['the same text', expected, true],
    ['a difference in the last character', 'a'.repeat(64), false],
    ['a difference in the first character', 'b' + 'a'.repeat(62) + 'b', false],
    ['a prefix', expected.slice(0, 32), false],
    ['the text and more', expected + 'c', false],
    ['an empty text', '', false],
    ['a number', 7, false],
    ['nothing', undefined, false],
    ['a list holding it', [expected], false],
  ])('accepts %s: %s', (_, sent, ok) => {
    expect(proofsMatch(sent, expected)).toBe(ok)
  })

  it('never accepts against an empty expectation', () => {
    expect(proofsMatch('', '')).toBe(false)
  })

  it.each([
    [[0xfb, 0xff], '-_8'],
    [[0, 0, 0], 'AAAA'],
    [[0xff], '_w'],
  ])('writes the bytes %j as base64url without padding: %s', (bytes, text) => {
    expect(encodeChallenge(new Uint8Array(bytes))).toBe(text)
  })

  it('makes challenges the back end accepts from the random bytes it is given', () => {
    const text = encodeChallenge(new Uint8Array(IDENTITY_CHALLENGE_BYTES).fill(0xfe))
    expect(text).toMatch(/^[A-Za-z0-9_-]{22,128}$/)
  })
})

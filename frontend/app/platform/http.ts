// fetch through the shell's HTTP client, for addresses the web view's own fetch
// cannot reach. The shell checks each address (and each redirect) against what
// the page may reach; a refused one rejects with the shell's text. Bodies go as
// base64 text, and the whole answer body comes back in one piece.
import { invokePlugin } from './core'
import { base64ToBytes, bytesToBase64 } from './fs'

export const REQUEST_CANCELLED = 'Request cancelled'

export interface ClientOptions {
  // 0 answers a redirect itself instead of following it; the shell's default is 20.
  maxRedirections?: number
  // Milliseconds to wait for the connection.
  connectTimeout?: number
  // Not used: the shell connects directly.
  proxy?: unknown
}

interface ResponseHead {
  status: number
  statusText: string
  headers: [string, string][]
  url: string
  rid: number
}

function canonical(url: string): string {
  try {
    return new URL(url).href
  } catch {
    return url
  }
}

function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason))
}

// The parts of a Response the app reads. Not a real Response: that type cannot
// carry a url of its own or every status the shell may answer.
export class PluginResponse {
  readonly status: number
  readonly statusText: string
  readonly headers: Headers
  readonly url: string
  readonly redirected: boolean
  readonly type = 'basic'
  private used = false

  constructor(
    head: ResponseHead,
    requested: string,
    private readonly body: Promise<Uint8Array>,
  ) {
    this.status = head.status
    this.statusText = head.statusText
    this.url = head.url
    this.redirected = head.url !== canonical(requested)
    this.headers = new Headers()
    for (const [name, value] of head.headers) {
      try {
        this.headers.append(name, value)
      } catch {
        // A header the page's Headers cannot hold is left out, as a browser would.
      }
    }
  }

  get ok(): boolean {
    return this.status >= 200 && this.status <= 299
  }

  get bodyUsed(): boolean {
    return this.used
  }

  private take(): Promise<Uint8Array> {
    if (this.used) return Promise.reject(new TypeError('Body has already been consumed.'))
    this.used = true
    return this.body
  }

  async bytes(): Promise<Uint8Array> {
    return this.take()
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    const bytes = await this.take()
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(await this.take())
  }

  async json<T = unknown>(): Promise<T> {
    return JSON.parse(await this.text()) as T
  }

  async blob(): Promise<Blob> {
    const bytes = await this.take()
    return new Blob([bytes as BlobPart], { type: this.headers.get('content-type') ?? '' })
  }
}

// The body as bytes, and the type a browser would give it when the caller set none.
async function encodeBody(body: BodyInit): Promise<{ bytes: Uint8Array; type: string | null }> {
  const wrapped = new Response(body)
  return { bytes: new Uint8Array(await wrapped.arrayBuffer()), type: wrapped.headers.get('content-type') }
}

export async function fetch(
  input: string | URL | Request,
  init?: RequestInit & ClientOptions,
): Promise<PluginResponse> {
  const request = input instanceof Request ? input : undefined
  const signal = init?.signal ?? request?.signal
  if (signal?.aborted) throw new Error(REQUEST_CANCELLED)

  const url = request ? request.url : input.toString()
  const headers = new Headers(init?.headers ?? request?.headers)
  let body: BodyInit | null | undefined = init?.body
  if (body == null && request && request.body !== null) body = await request.arrayBuffer()
  let data: string | null = null
  if (body != null) {
    const encoded = await encodeBody(body)
    if (encoded.type && !headers.has('content-type')) headers.set('content-type', encoded.type)
    data = bytesToBase64(encoded.bytes)
  }
  const clientConfig: Record<string, unknown> = {
    method: init?.method ?? request?.method ?? 'GET',
    url,
    // Lower case, as a browser sends them; not every Headers does it when iterated.
    headers: [...headers].map(([name, value]) => [name.toLowerCase(), value]),
    data,
  }
  if (init?.maxRedirections !== undefined) clientConfig.maxRedirections = init.maxRedirections
  if (init?.connectTimeout !== undefined) clientConfig.connectTimeout = init.connectTimeout

  let rid: number
  try {
    rid = await invokePlugin<number>('http', 'fetch', { clientConfig })
  } catch (reason) {
    throw asError(reason)
  }
  let stage: 'fetch_cancel' | 'fetch_cancel_body' = 'fetch_cancel'
  const abort = () => {
    invokePlugin('http', stage, { rid }).catch(() => undefined)
  }
  if (signal?.aborted) {
    abort()
    throw new Error(REQUEST_CANCELLED)
  }
  signal?.addEventListener('abort', abort, { once: true })
  const settled = () => signal?.removeEventListener('abort', abort)

  let head: ResponseHead
  try {
    head = await invokePlugin<ResponseHead>('http', 'fetch_send', { rid })
  } catch (reason) {
    settled()
    throw asError(reason)
  }
  stage = 'fetch_cancel_body'
  // Read at once, so the shell never holds a body nobody asked for.
  const bytes = invokePlugin<string>('http', 'fetch_read_body', { rid }).then(
    (text) => {
      settled()
      return base64ToBytes(text)
    },
    (reason) => {
      settled()
      throw asError(reason)
    },
  )
  bytes.catch(() => undefined) // a body that is never read must not count as an unhandled failure
  return new PluginResponse(head, url, bytes)
}

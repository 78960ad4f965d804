// The controller's two ways to the relay: the claim call over HTTPS, and the
// WebSocket that carries sealed frames to and from the agent. Browsers cannot set
// headers on a WebSocket, so the socket offers its credentials as subprotocols
// ("brimvale.bearer.<token>", "brimvale.route.<route token>") beside "brimvale.v1",
// the one the relay answers with.
import { format, text } from '../l10n/l10n.js';
import { tokenHash } from './crypto.js';
import type { ControllerCredentials } from './credentials.js';
import { endpointURL } from './endpoint.js';
import { ProtocolError, isUUID } from './message.js';
import { utf8Length } from './unicode.js';

/** A relay answer outside 200–299. */
export class RelayError extends Error {
  constructor(readonly code: number) {
    super(`relay answered HTTP ${code}`);
    this.name = 'RelayError';
  }
  errorDescription(): string {
    switch (this.code) {
      case 401:
      case 403:
        return text('服务器凭据无效或设备访问已撤销。');
      case 409:
        return text('设备已被其他控制端配对，请在 Mac 上撤销后重新配对。');
      case 410:
        return text('配对码已过期，请在 Mac 上重新生成。');
      case 429:
        return text('请求过于频繁，请稍后重试。');
      case 503:
        return text('服务暂时不可用，请稍后重试。');
      default:
        return format('服务器请求失败（HTTP %d）。', this.code);
    }
  }
}

export const requestTimeoutMs = 15000;

export type Fetch = (input: string, init: RequestInit) => Promise<Response>;

/**
 * Claims the agent of a freshly accepted offer: POST /v1/devices/<id>/claim with the
 * pair token as bearer, the route token, and the hash of the controller's token.
 * Redirects are refused, nothing is cached and no cookie is sent or kept; the call
 * gives up after 15 seconds. Throws ProtocolError('insecureEndpoint'), RelayError,
 * or the platform's network, timeout or abort error.
 */
export async function claim(credentials: ControllerCredentials, fetchFunction: Fetch = globalThis.fetch.bind(globalThis)): Promise<void> {
  const { pairing } = credentials;
  const url = endpointURL(pairing.relay, `/v1/devices/${pairing.deviceID}/claim`, false);
  const response = await fetchFunction(url.href, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${pairing.pairToken}`,
      'X-Brimvale-Route': pairing.routeToken,
      'Content-Type': 'application/json',
    },
    body: JSON.stringify({ controllerTokenHash: await tokenHash(credentials.token) }),
    redirect: 'error',
    cache: 'no-store',
    credentials: 'omit',
    referrerPolicy: 'no-referrer',
    signal: AbortSignal.timeout(requestTimeoutMs),
  });
  // The answer body of a success is ignored; reading it would only hold the connection.
  if (response.status < 200 || response.status > 299) throw new RelayError(response.status);
}

export const RelayAPI = { claim } as const;

/** A relay notice: a JSON object of text members with a "relay" member. */
export type RelayNotice = Readonly<Record<string, string>> & { readonly relay: string };

export function parseNotice(frame: string): RelayNotice | undefined {
  let value: unknown;
  try {
    value = JSON.parse(frame);
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const object = value as Record<string, unknown>;
  if (!Object.hasOwn(object, 'relay')) return undefined;
  if (!Object.values(object).every((v) => typeof v === 'string')) return undefined;
  return object as RelayNotice;
}

export function isNotice(frame: string): boolean {
  return parseNotice(frame) !== undefined;
}

/** The socket closed or failed; `code` is the close code when there was one. */
export class RelayTransportError extends Error {
  constructor(
    message: string,
    readonly code?: number,
  ) {
    super(message);
    this.name = 'RelayTransportError';
  }
}

/** The part of the browser's WebSocket this module uses, so tests can pass their own. */
export interface WebSocketLike {
  readonly readyState: number;
  readonly protocol: string;
  readonly bufferedAmount: number;
  binaryType: BinaryType;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}
export type WebSocketConstructor = new (url: string, protocols: string[]) => WebSocketLike;

export const subprotocol = 'brimvale.v1';
export const maxFrameBytes = 8192;
export const sendDeadlineMs = 10000;
// Browsers may close only with 1000 or an application code; 1000 is the closest to
// "going away" that they allow.
const closeCode = 1000;
const OPEN = 1;

type Item = { frame: string } | { error: Error };

export type RelayRole = 'agent' | 'controller';

/**
 * One WebSocket to the relay. connect() returns at once; a failed handshake shows up
 * as the error of the next receive() or send(). Frames are queued in arrival order.
 */
export class RelaySocket {
  private socket: WebSocketLike | undefined;
  private opened: Promise<void> | undefined;
  private queue: Item[] = [];
  private waiters: Array<{ resolve: (frame: string) => void; reject: (error: Error) => void }> = [];
  private failure: Error | undefined;

  constructor(private readonly WebSocketClass: WebSocketConstructor = globalThis.WebSocket as unknown as WebSocketConstructor) {}

  /** The URL a socket for this device and role opens. */
  static url(relay: string, deviceID: string, role: RelayRole): string {
    return endpointURL(relay, `/v1/devices/${deviceID}/${role}`, true).href;
  }

  static protocols(token: string, routeToken: string): string[] {
    return [subprotocol, `brimvale.bearer.${token}`, `brimvale.route.${routeToken}`];
  }

  /** Throws ProtocolError: invalidMessage for a bad role or device identifier, insecureEndpoint for a bad relay. */
  connect(relay: string, deviceID: string, role: RelayRole, token: string, routeToken: string): void {
    this.close();
    if (role !== 'agent' && role !== 'controller') throw new ProtocolError('invalidMessage');
    if (!isUUID(deviceID)) throw new ProtocolError('invalidMessage');
    const url = RelaySocket.url(relay, deviceID, role);
    const socket = new this.WebSocketClass(url, RelaySocket.protocols(token, routeToken));
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    this.failure = undefined;
    this.queue = [];
    this.opened = new Promise<void>((resolve, reject) => {
      socket.onopen = () => {
        if (socket.protocol !== subprotocol) {
          this.fail(socket, new RelayTransportError('the relay did not accept the protocol'));
          socket.close(closeCode);
          reject(this.failure);
          return;
        }
        resolve();
      };
      socket.onerror = () => {
        this.fail(socket, new RelayTransportError('the relay connection failed'));
        reject(this.failure);
      };
      socket.onclose = (event) => {
        this.fail(socket, new RelayTransportError(`the relay connection closed (${event.code})`, event.code));
        reject(this.failure);
      };
    });
    // A failed handshake is reported by the next operation, not as an unhandled rejection.
    this.opened.catch(() => {});
    socket.onmessage = (event) => {
      if (socket !== this.socket) return;
      const data: unknown = event.data;
      // Binary and oversized frames are refused one by one; the connection stays.
      if (typeof data !== 'string' || utf8Length(data) > maxFrameBytes) this.push({ error: new ProtocolError('invalidMessage') });
      else this.push({ frame: data });
    };
  }

  get connected(): boolean {
    return this.socket !== undefined && this.socket.readyState === OPEN && this.failure === undefined;
  }

  /** Sends one text frame once the socket is open; throws ProtocolError('unavailable') or the transport's error. */
  async send(frame: string): Promise<void> {
    const socket = this.socket;
    if (!socket || !this.opened || utf8Length(frame) > maxFrameBytes) throw new ProtocolError('unavailable');
    await this.opened;
    if (this.failure) throw this.failure;
    socket.send(frame);
    // Browsers do not confirm a send; a frame still buffered after the deadline
    // means a stalled connection, which is then closed like a failed one.
    const deadline: unknown = setTimeout(() => {
      if (socket === this.socket && socket.bufferedAmount > 0) {
        this.fail(socket, new RelayTransportError('the relay did not take the frame in time'));
        socket.close(closeCode);
      }
    }, sendDeadlineMs);
    // Under Node (tests) the deadline must not keep the process alive by itself.
    (deadline as { unref?: () => void }).unref?.();
  }

  /** The next frame, without a deadline; throws ProtocolError('unavailable' | 'invalidMessage') or the transport's error. */
  receive(): Promise<string> {
    if (!this.socket) return Promise.reject(new ProtocolError('unavailable'));
    const item = this.queue.shift();
    if (item) return 'frame' in item ? Promise.resolve(item.frame) : Promise.reject(item.error);
    if (this.failure) return Promise.reject(this.failure);
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  /** Ends the connection; waiting receives fail with unavailable. Safe at any time. */
  close(): void {
    const socket = this.socket;
    this.socket = undefined;
    this.opened = undefined;
    this.queue = [];
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w.reject(new ProtocolError('unavailable'));
    if (socket) {
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      try {
        socket.close(closeCode);
      } catch {
        // Already closing.
      }
    }
  }

  static isNotice = isNotice;
  static parseNotice = parseNotice;

  private push(item: Item): void {
    const waiter = this.waiters.shift();
    if (!waiter) this.queue.push(item);
    else if ('frame' in item) waiter.resolve(item.frame);
    else waiter.reject(item.error);
  }

  private fail(socket: WebSocketLike, error: Error): void {
    if (socket !== this.socket || this.failure) return;
    this.failure = error;
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w.reject(error);
  }
}

// The views' backend on the real protocol: links parsed and checked against this
// page's relay, credentials in IndexedDB, the claim, the hello and the sealed
// socket. Keys and tokens stay inside this module; the views get names and
// fingerprints only.
import { format, text } from '../l10n/l10n.js';
import {
  IndexedDBCredentialStore,
  ProtocolError,
  RelayError,
  RelaySocket,
  SecureChannel,
  bounded,
  claim,
  encodePairHello,
  fingerprint,
  hello,
  isNotice,
  newController,
  newMessage,
  newUUID,
  parseNotice,
  parsePairingLink,
  validate,
  type ControllerCredentials,
  type CredentialStore,
  type DeviceInformation,
  type Message,
} from '../protocol/index.js';
import { LinkRefusal, type Backend, type Computer, type Connection, type ConnectionEvents, type PairingOffer } from './backend.js';

const appVersion = '0.1.0';

/** How this phone describes itself to the computer (shown in its device-information window). */
function phoneDescription(): DeviceInformation {
  const agent = (navigator as Navigator & { userAgentData?: { platform?: string; mobile?: boolean; brands?: { brand: string; version: string }[] } })
    .userAgentData;
  const brand = agent?.brands?.find((b) => !/not.a.brand/i.test(b.brand) && b.brand !== 'Chromium') ?? agent?.brands?.[0];
  const system = agent?.platform || navigator.platform || 'Web';
  const model = brand ? `${brand.brand} ${brand.version}` : text('网页浏览器');
  return {
    name: bounded(agent?.mobile === false ? text('Brimvale 网页控制端') : text('手机上的 Brimvale'), 160, 'Brimvale'),
    model: bounded(model, 96, 'Web'),
    system: bounded(system, 64, 'Web'),
    appVersion: bounded(appVersion, 64, appVersion),
  };
}

function describe(error: unknown): string {
  if (error instanceof ProtocolError || error instanceof RelayError) return error.errorDescription();
  if (error instanceof Error && 'errorDescription' in error && typeof error.errorDescription === 'function') {
    return String(error.errorDescription());
  }
  // fetch's TypeError, a timeout or a socket that did not open: the relay was not reached.
  return text('无法连接中继。请检查网络后重试。');
}

async function toComputer(credentials: ControllerCredentials): Promise<Computer> {
  return {
    deviceID: credentials.pairing.deviceID,
    name: credentials.pairing.name,
    relay: credentials.pairing.relay,
    paired: credentials.paired,
    computerFingerprint: (await fingerprint(credentials.pairing.agentPublicKey)) ?? '',
    phoneFingerprint: (await fingerprint(credentials.publicKey)) ?? '',
  };
}

/** Waits for the computer's sealed `paired` answer to the hello `id`, skipping notices. */
async function awaitPaired(socket: RelaySocket, channel: SecureChannel, deviceID: string, id: string, resend: () => Promise<void>): Promise<void> {
  for (;;) {
    const frame = await socket.receive();
    if (isNotice(frame)) {
      // The computer may have come online after the hello went out: say it again.
      if (parseNotice(frame)?.['peer'] === 'present') await resend();
      continue;
    }
    let message: Message;
    try {
      message = await channel.open(frame);
      validate(message, deviceID, Date.now());
    } catch {
      continue;
    }
    if (message.kind === 'paired' && message.replyTo === id) return;
  }
}

class PairingTimeout extends Error {}

function withDeadline<T>(work: Promise<T>, ms: number, signal: AbortSignal, onStop: () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      onStop();
      reject(new PairingTimeout(text('电脑没有及时确认配对。请在电脑上重新生成配对码后再试。')));
    }, ms);
    const abort = () => {
      clearTimeout(timer);
      onStop();
      reject(new DOMException('aborted', 'AbortError'));
    };
    signal.addEventListener('abort', abort, { once: true });
    work.then(
      (value) => {
        clearTimeout(timer);
        signal.removeEventListener('abort', abort);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        signal.removeEventListener('abort', abort);
        reject(error);
      },
    );
  });
}

/** Sends the hello on an open socket and waits for `paired`; used by pairing and by a later visit of a half-paired record. */
async function greet(socket: RelaySocket, credentials: ControllerCredentials, channel: SecureChannel): Promise<void> {
  const id = newUUID();
  const frame = encodePairHello(await hello(credentials, id));
  const send = () => socket.send(frame);
  await send();
  await awaitPaired(socket, channel, credentials.pairing.deviceID, id, send);
}

class LiveConnection implements Connection {
  id = newUUID();
  private socket: RelaySocket | undefined;
  private channel: SecureChannel | undefined;
  private closed = false;
  private retry = 1000;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private credentials: ControllerCredentials,
    private readonly store: CredentialStore,
    private readonly events: ConnectionEvents,
  ) {}

  async open(): Promise<void> {
    const { pairing } = this.credentials;
    this.channel = await SecureChannel.create(this.credentials.privateKey, pairing.agentPublicKey, pairing.deviceID, 'controller');
    this.run();
  }

  private run(): void {
    if (this.closed) return;
    const { pairing, token } = this.credentials;
    const socket = new RelaySocket();
    this.socket = socket;
    this.id = newUUID();
    try {
      socket.connect(pairing.relay, pairing.deviceID, 'controller', token, pairing.routeToken);
    } catch {
      this.events.connected(false);
      return;
    }
    void this.loop(socket);
  }

  private async loop(socket: RelaySocket): Promise<void> {
    try {
      await this.waitOpen(socket);
      if (!this.credentials.paired && this.channel) {
        // The claim and hello went through earlier but `paired` never arrived: a
        // repeated hello from the same key is answered again.
        await greet(socket, this.credentials, this.channel);
        this.credentials = { ...this.credentials, paired: true };
        await this.store.save(this.credentials);
      }
      this.retry = 1000;
      this.events.connected(true);
      for (;;) {
        const frame = await socket.receive();
        if (isNotice(frame)) {
          // The computer came (back) online: ask for its state at once.
          if (parseNotice(frame)?.['peer'] === 'present') this.events.connected(true);
          continue;
        }
        if (!this.channel) continue;
        let message: Message;
        try {
          message = await this.channel.open(frame);
          validate(message, this.credentials.pairing.deviceID, Date.now());
        } catch {
          continue; // A frame that does not open is not from this computer.
        }
        this.events.message(message);
      }
    } catch {
      if (socket !== this.socket || this.closed) return;
      socket.close();
      this.events.connected(false);
      this.retryTimer = setTimeout(() => this.run(), this.retry + Math.random() * 500);
      this.retry = Math.min(this.retry * 2, 30000);
    }
  }

  private async waitOpen(socket: RelaySocket): Promise<void> {
    const started = Date.now();
    while (!socket.connected) {
      if (socket !== this.socket || this.closed || Date.now() - started > 15000) throw new ProtocolError('unavailable');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  private async send(message: Message): Promise<string> {
    if (!this.socket || !this.channel) throw new ProtocolError('unavailable');
    message.deviceInfo = phoneDescription();
    await this.socket.send(await this.channel.seal(message));
    return message.id;
  }

  requestStatus(): Promise<string> {
    return this.send(newMessage(this.credentials.pairing.deviceID, 'statusRequest', Date.now()));
  }

  lock(bootID: string | undefined, revision: string | undefined): Promise<string> {
    const message = newMessage(this.credentials.pairing.deviceID, 'lock', Date.now());
    if (bootID !== undefined) message.bootID = bootID;
    if (revision !== undefined) message.revision = revision;
    return this.send(message);
  }

  close(): void {
    this.closed = true;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.socket?.close();
    this.socket = undefined;
  }
}

export class LiveBackend implements Backend {
  readonly origin = location.origin;
  private storePromise: Promise<CredentialStore> | undefined;
  /** Offers read but not yet paired, with the fresh identity made for each. */
  private readonly pending = new Map<string, ControllerCredentials>();

  private store(): Promise<CredentialStore> {
    this.storePromise ??= IndexedDBCredentialStore.open();
    return this.storePromise;
  }

  async computers(): Promise<Computer[]> {
    const records = await (await this.store()).list();
    return Promise.all(records.sort((a, b) => a.pairing.name.localeCompare(b.pairing.name)).map(toComputer));
  }

  async forget(deviceID: string): Promise<void> {
    await (await this.store()).delete(deviceID);
  }

  async readLink(link: string): Promise<PairingOffer> {
    let payload;
    try {
      payload = parsePairingLink(link, Date.now());
    } catch (error) {
      const kind = error instanceof ProtocolError ? error.kind : 'invalidPairing';
      const reason = kind === 'expiredPairing' ? 'expired' : kind === 'insecureEndpoint' ? 'insecureRelay' : 'invalid';
      throw new LinkRefusal(reason, describe(error instanceof ProtocolError ? error : new ProtocolError('invalidPairing')));
    }
    const relayOrigin = new URL(payload.relay).origin;
    if (relayOrigin !== this.origin) {
      throw new LinkRefusal('otherRelay', format('这个配对码属于另一个中继（%@）。请在手机上打开 %@ 后再扫描。', relayOrigin, relayOrigin));
    }
    const existing = await (await this.store()).load(payload.deviceID);
    if (existing?.paired) throw new LinkRefusal('alreadyPaired', text('这台手机已经与这台电脑配对。'));
    const credentials = await newController(payload);
    this.pending.set(payload.deviceID, credentials);
    return {
      deviceID: payload.deviceID,
      name: payload.name,
      relay: payload.relay,
      expiresAt: payload.expiresAt,
      computerFingerprint: (await fingerprint(payload.agentPublicKey)) ?? '',
      phoneFingerprint: (await fingerprint(credentials.publicKey)) ?? '',
    };
  }

  async pair(offer: PairingOffer, signal: AbortSignal): Promise<Computer> {
    const credentials = this.pending.get(offer.deviceID);
    if (!credentials) throw new Error(text('配对链接无效。请使用 Mac 上生成的 Brimvale 二维码。'));
    const store = await this.store();
    const socket = new RelaySocket();
    try {
      // Saved before the claim: a claim that succeeds must never leave this phone without the token it registered.
      const earlier = await store.load(offer.deviceID);
      await store.save(credentials);
      try {
        await claim(credentials);
      } catch (error) {
        // The relay did not take this token: the record would only stand for nothing.
        if (error instanceof RelayError || error instanceof ProtocolError) {
          if (earlier) await store.save(earlier);
          else await store.delete(offer.deviceID);
        }
        throw error;
      }
      const channel = await SecureChannel.create(credentials.privateKey, credentials.pairing.agentPublicKey, offer.deviceID, 'controller');
      socket.connect(credentials.pairing.relay, offer.deviceID, 'controller', credentials.token, credentials.pairing.routeToken);
      const wait = Math.max(12000, offer.expiresAt - Date.now());
      await withDeadline(greet(socket, credentials, channel), wait, signal, () => socket.close());
      const paired = { ...credentials, paired: true };
      await store.save(paired);
      this.pending.delete(offer.deviceID);
      return await toComputer(paired);
    } catch (error) {
      if (signal.aborted) throw error;
      throw new Error(error instanceof PairingTimeout ? error.message : describe(error));
    } finally {
      socket.close();
    }
  }

  async connect(deviceID: string, events: ConnectionEvents): Promise<Connection> {
    const store = await this.store();
    const credentials = await store.load(deviceID);
    if (!credentials) throw new ProtocolError('unavailable');
    const connection = new LiveConnection(credentials, store, events);
    await connection.open();
    return connection;
  }
}


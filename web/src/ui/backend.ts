// What the views need from the protocol layer, as one narrow interface: the views
// never see a private key, a token or a pair secret, only names, fingerprints and
// the messages the computer sent. The app wires the real implementation
// (./live.ts); screenshots and layout checks wire a scripted one.
import type { LockOutcome, Message } from '../protocol/message.js';

/** One paired (or half-paired) computer as the list shows it. */
export interface Computer {
  deviceID: string;
  name: string;
  relay: string;
  paired: boolean;
  /** Fingerprint of the computer's public key, as its device-information window shows it. */
  computerFingerprint: string;
  /** Fingerprint of this phone's key for that computer. */
  phoneFingerprint: string;
}

/** A pairing link that was read and checked, not yet claimed. */
export interface PairingOffer {
  deviceID: string;
  name: string;
  relay: string;
  expiresAt: number;
  computerFingerprint: string;
  phoneFingerprint: string;
}

/** Why a link was refused: the message to show and a stable reason for tests. */
export class LinkRefusal extends Error {
  constructor(
    readonly reason: 'invalid' | 'expired' | 'otherRelay' | 'alreadyPaired' | 'insecureRelay',
    readonly userText: string,
  ) {
    super(reason);
  }
}

export interface ConnectionEvents {
  /** The socket opened (`true`) or closed (`false`). */
  connected(up: boolean): void;
  /** A sealed message from the computer that opened and validated. */
  message(message: Message): void;
}

/** One open relay socket to one computer. */
export interface Connection {
  /** A fresh identifier per socket: a gesture started on another socket does not commit. */
  readonly id: string;
  /** Sends a status request; returns its message identifier. */
  requestStatus(): Promise<string>;
  /** Sends a lock command carrying the boot identifier and revision last seen. */
  lock(bootID: string | undefined, revision: string | undefined): Promise<string>;
  close(): void;
}

export interface Backend {
  /** The page's own origin: links for another relay are refused. */
  readonly origin: string;
  computers(): Promise<Computer[]>;
  forget(deviceID: string): Promise<void>;
  /** Parses and checks a link; throws LinkRefusal. Keeps the offer's secrets inside. */
  readLink(text: string): Promise<PairingOffer>;
  /** Claims, opens the socket, sends the hello and waits for `paired`. Throws with a user text. */
  pair(offer: PairingOffer, signal: AbortSignal): Promise<Computer>;
  connect(deviceID: string, events: ConnectionEvents): Promise<Connection>;
}

/** The outcome a lock attempt shows: the computer's answer, or none in time. */
export type ShownOutcome = LockOutcome | 'noAnswer' | 'sending';

// Keys, tokens, hashes and fingerprints of the controller, on the platform's Web
// Crypto only (X25519, HKDF-SHA256, HMAC-SHA256, SHA-256, AES-256-GCM and the
// secure random generator). The controller's private key lives as a non-extractable
// CryptoKey: the page can use it but never read it.
import { base64URL, decodeKey32 } from './base64url.js';
import { ProtocolError } from './message.js';
import { utf8 } from './unicode.js';

export const subtle = (): SubtleCrypto => globalThis.crypto.subtle;

// A view the Web Crypto typings accept wherever bytes go in.
export function buffer(bytes: Uint8Array): Uint8Array<ArrayBuffer> {
  return new Uint8Array(bytes) as Uint8Array<ArrayBuffer>;
}

export function randomBytes(count: number): Uint8Array<ArrayBuffer> {
  return globalThis.crypto.getRandomValues(new Uint8Array(count));
}

/** 32 random bytes as base64url (43 characters): tokens and secrets. */
export function randomSecret(): string {
  return base64URL(randomBytes(32));
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export async function sha256(bytes: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest('SHA-256', buffer(bytes)));
}

/** SHA-256 of the token's UTF-8 bytes exactly as given, as 64 lower-case hexadecimal digits. */
export async function tokenHash(token: string): Promise<string> {
  return hex(await sha256(utf8(token)));
}

/**
 * The grouped upper-case hexadecimal SHA-256 of a public key's 32 raw bytes
 * (71 characters), or undefined when the text is not a valid key.
 */
export async function fingerprint(publicKey: string): Promise<string | undefined> {
  const raw = decodeKey32(publicKey);
  if (!raw) return undefined;
  const digits = hex(await sha256(raw)).toUpperCase();
  return digits.match(/.{8}/g)!.join(' ');
}

export async function hmacSHA256(key: Uint8Array, message: Uint8Array): Promise<Uint8Array> {
  const hmacKey = await subtle().importKey('raw', buffer(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle().sign('HMAC', hmacKey, buffer(message)));
}

/** The controller's X25519 identity: a private key that cannot be exported, and its public key text. */
export interface ControllerIdentity {
  privateKey: CryptoKey;
  publicKey: string;
}

export async function generateIdentity(): Promise<ControllerIdentity> {
  const pair = (await subtle().generateKey({ name: 'X25519' }, false, ['deriveBits', 'deriveKey'])) as CryptoKeyPair;
  const raw = new Uint8Array(await subtle().exportKey('raw', pair.publicKey));
  return { privateKey: pair.privateKey, publicKey: base64URL(raw) };
}

// PKCS #8 wrapping of a raw X25519 private key (RFC 8410): the form Web Crypto imports.
const pkcs8X25519Prefix = Uint8Array.of(0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20);

/**
 * Reads a private key text (base64url of 32 raw bytes) into a non-extractable key
 * with its public key. For records made elsewhere (a desktop controller's export,
 * test vectors); keys made here are generated with generateIdentity.
 */
export async function importIdentity(privateKeyText: string): Promise<ControllerIdentity> {
  const raw = decodeKey32(privateKeyText);
  if (!raw) throw new ProtocolError('invalidKey');
  const pkcs8 = new Uint8Array(pkcs8X25519Prefix.length + 32);
  pkcs8.set(pkcs8X25519Prefix);
  pkcs8.set(raw, pkcs8X25519Prefix.length);
  try {
    // Web Crypto derives the public key only on export, so the key is read once as
    // extractable for that, then imported again as non-extractable for use.
    const readable = await subtle().importKey('pkcs8', pkcs8, { name: 'X25519' }, true, ['deriveBits']);
    const jwk = await subtle().exportKey('jwk', readable);
    const privateKey = await subtle().importKey('pkcs8', pkcs8, { name: 'X25519' }, false, ['deriveBits', 'deriveKey']);
    if (typeof jwk.x !== 'string') throw new ProtocolError('invalidKey');
    return { privateKey, publicKey: jwk.x };
  } finally {
    pkcs8.fill(0);
  }
}

/** Whether a value is an X25519 private key usable for key agreement. */
export function isPrivateX25519(key: unknown): key is CryptoKey {
  return (
    typeof CryptoKey !== 'undefined' &&
    key instanceof CryptoKey &&
    key.type === 'private' &&
    key.algorithm.name === 'X25519' &&
    key.usages.includes('deriveBits')
  );
}

export const DeviceCrypto = { randomSecret, tokenHash, fingerprint, generateIdentity, importIdentity } as const;

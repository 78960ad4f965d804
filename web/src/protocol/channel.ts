// The end-to-end channel between the controller and its agent: one AES-256-GCM key
// and one associated-data text per direction, derived from the X25519 shared secret
// with HKDF-SHA256, and fixed-size sealed frames (a 2048-byte block) so that every
// frame has the same length whatever it says. It keeps no counters: it can be
// rebuilt from the credentials at any time.
import { base64URL, base64URLDecode, decodeKey32 } from './base64url.js';
import { buffer, isPrivateX25519, randomBytes, subtle } from './crypto.js';
import { JSONError, asObject, parseJSON, requiredInteger } from './json.js';
import { ProtocolError, decodeMessage, encodeMessage, type Message } from './message.js';
import { strictUTF8, utf8 } from './unicode.js';

/** Start of the channel prefix (HKDF salt and associated data); the device identifier follows it. */
export const channelLabel = 'brimvale-ch/1:';
export const controllerToAgentLabel = 'controller-to-agent';
export const agentToControllerLabel = 'agent-to-controller';

export type Role = 'agent' | 'controller';

export const blockSize = 2048;
export const maxMessageSize = blockSize - 2;
export const nonceSize = 12;
export const combinedSize = nonceSize + blockSize + 16;
export const ciphertextLength = 2768;
export const maxFrameSize = 8192;

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let offset = 0;
  for (const p of parts) {
    out.set(p, offset);
    offset += p.length;
  }
  return out;
}

export class SecureChannel {
  private constructor(
    private readonly outgoing: CryptoKey,
    private readonly incoming: CryptoKey,
    private readonly outgoingAAD: Uint8Array,
    private readonly incomingAAD: Uint8Array,
    readonly deviceID: string,
  ) {}

  /**
   * Builds one side's channel. Throws ProtocolError('invalidKey') for an unusable
   * own key or peer key text; a peer key the key agreement refuses (such as the
   * all-zero key) fails with the platform's own error.
   */
  static async create(privateKey: CryptoKey, peerPublicKey: string, deviceID: string, role: Role): Promise<SecureChannel> {
    const peer = decodeKey32(peerPublicKey);
    if (!peer) throw new ProtocolError('invalidKey');
    if (!isPrivateX25519(privateKey)) throw new ProtocolError('invalidKey');
    const peerKey = await subtle().importKey('raw', buffer(peer), { name: 'X25519' }, false, []);
    const shared = new Uint8Array(await subtle().deriveBits({ name: 'X25519', public: peerKey }, privateKey, 256));
    let material: CryptoKey;
    try {
      material = await subtle().importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    } finally {
      shared.fill(0);
    }
    const prefix = utf8(channelLabel + deviceID);
    const derive = (label: string) =>
      subtle().deriveKey(
        { name: 'HKDF', hash: 'SHA-256', salt: buffer(prefix), info: buffer(utf8(label)) },
        material,
        { name: 'AES-GCM', length: 256 },
        false,
        ['encrypt', 'decrypt'],
      );
    const toAgent = await derive(controllerToAgentLabel);
    const toController = await derive(agentToControllerLabel);
    const toAgentAAD = concat(prefix, utf8(controllerToAgentLabel));
    const toControllerAAD = concat(prefix, utf8(agentToControllerLabel));
    return role === 'agent'
      ? new SecureChannel(toController, toAgent, toControllerAAD, toAgentAAD, deviceID)
      : new SecureChannel(toAgent, toController, toAgentAAD, toControllerAAD, deviceID);
  }

  /** The envelope JSON text of a message; throws ProtocolError('invalidMessage') or the cipher's error. */
  async seal(message: Message): Promise<string> {
    if (message.deviceID !== this.deviceID) throw new ProtocolError('invalidMessage');
    const json = encodeMessage(message);
    // A lone surrogate has no UTF-8 form: the peer could never read such a message.
    if (/\p{Cs}/u.test(json)) throw new ProtocolError('invalidMessage');
    const bytes = utf8(json);
    if (bytes.length > maxMessageSize) throw new ProtocolError('invalidMessage');
    const block = new Uint8Array(blockSize);
    block[0] = bytes.length >> 8;
    block[1] = bytes.length & 0xff;
    block.set(bytes, 2);
    const nonce = randomBytes(nonceSize);
    const sealed = new Uint8Array(
      await subtle().encrypt({ name: 'AES-GCM', iv: nonce, additionalData: buffer(this.outgoingAAD), tagLength: 128 }, this.outgoing, block),
    );
    const combined = concat(nonce, sealed);
    if (combined.length !== combinedSize) throw new ProtocolError('invalidMessage');
    return JSON.stringify({ version: 1, ciphertext: base64URL(combined) });
  }

  /**
   * The message inside an envelope. Throws ProtocolError('invalidMessage'),
   * JSONError from the decoders, or the cipher's error: a caller rejecting a frame
   * treats every failure alike.
   */
  async open(text: string): Promise<Message> {
    if (utf8(text).length > maxFrameSize) throw new ProtocolError('invalidMessage');
    const box = asObject(parseJSON(text), 'sealed frame');
    const version = requiredInteger(box, 'version');
    const ciphertext = Object.hasOwn(box, 'ciphertext') ? box.ciphertext : undefined;
    if (typeof ciphertext !== 'string') throw new JSONError('JSON member "ciphertext" is missing or not a string');
    if (version !== 1) throw new ProtocolError('invalidMessage');
    const combined = base64URLDecode(ciphertext);
    if (!combined) throw new ProtocolError('invalidMessage');
    if (combined.length < nonceSize + 16) throw new DOMException('The sealed data is too short', 'OperationError');
    const block = new Uint8Array(
      await subtle().decrypt(
        { name: 'AES-GCM', iv: buffer(combined.subarray(0, nonceSize)), additionalData: buffer(this.incomingAAD), tagLength: 128 },
        this.incoming,
        buffer(combined.subarray(nonceSize)),
      ),
    );
    if (block.length !== blockSize) throw new ProtocolError('invalidMessage');
    const length = (block[0]! << 8) | block[1]!;
    if (length < 1 || length > maxMessageSize) throw new ProtocolError('invalidMessage');
    if (block.subarray(2 + length).some((b) => b !== 0)) throw new ProtocolError('invalidMessage');
    let json: string;
    try {
      json = strictUTF8.decode(block.subarray(2, 2 + length));
    } catch {
      throw new JSONError('the message is not UTF-8');
    }
    const message = decodeMessage(json);
    if (message.deviceID !== this.deviceID) throw new ProtocolError('invalidMessage');
    return message;
  }
}

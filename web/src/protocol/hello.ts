// The controller's pairing hello: its public key, the hash of its bearer token and
// a proof that it saw the one-time pair secret, bound to the agent's key as the
// link showed it. The only frame that travels unencrypted.
import { base64URL, decodeKey32 } from './base64url.js';
import { hmacSHA256, isPrivateX25519, tokenHash } from './crypto.js';
import { ProtocolError } from './message.js';
import { asObject, parseJSON, requiredInteger, requiredString, type JSONObject } from './json.js';
import type { ControllerCredentials } from './credentials.js';
import { utf8 } from './unicode.js';

/** First line of the proof transcript; the same bytes on both ends. */
export const pairingLabel = 'brimvale-pair/v1.0';

export interface PairHello {
  type: string;
  version: number;
  deviceID: string;
  id: string;
  controllerPublicKey: string;
  controllerTokenHash: string;
  proof: string;
}

export function pairHelloToJSON(hello: PairHello): JSONObject {
  return {
    type: hello.type,
    version: hello.version,
    deviceID: hello.deviceID,
    id: hello.id,
    controllerPublicKey: hello.controllerPublicKey,
    controllerTokenHash: hello.controllerTokenHash,
    proof: hello.proof,
  };
}

export function encodePairHello(hello: PairHello): string {
  return JSON.stringify(pairHelloToJSON(hello));
}

/** Reads hello JSON text; throws JSONError. */
export function decodePairHello(json: string): PairHello {
  const object = asObject(parseJSON(json), 'pairing hello');
  return {
    type: requiredString(object, 'type'),
    version: requiredInteger(object, 'version'),
    deviceID: requiredString(object, 'deviceID'),
    id: requiredString(object, 'id'),
    controllerPublicKey: requiredString(object, 'controllerPublicKey'),
    controllerTokenHash: requiredString(object, 'controllerTokenHash'),
    proof: requiredString(object, 'proof'),
  };
}

/** label LF deviceID LF id LF controllerPublicKey LF controllerTokenHash */
export function transcript(hello: PairHello): Uint8Array {
  return utf8([pairingLabel, hello.deviceID, hello.id, hello.controllerPublicKey, hello.controllerTokenHash].join('\n'));
}

function proofMessage(hello: PairHello, agentPublicKey: string): Uint8Array {
  const head = transcript(hello);
  const tail = utf8('\n' + agentPublicKey);
  const out = new Uint8Array(head.length + tail.length);
  out.set(head);
  out.set(tail, head.length);
  return out;
}

/**
 * The hello for the offer in `credentials`, identified by `id`. Throws
 * ProtocolError('invalidKey') for an unusable private key or pair secret.
 */
export async function hello(credentials: ControllerCredentials, id: string): Promise<PairHello> {
  if (!isPrivateX25519(credentials.privateKey) || !decodeKey32(credentials.publicKey)) {
    throw new ProtocolError('invalidKey');
  }
  const result: PairHello = {
    type: 'pair',
    version: 1,
    deviceID: credentials.pairing.deviceID,
    id,
    controllerPublicKey: credentials.publicKey,
    controllerTokenHash: await tokenHash(credentials.token),
    proof: '',
  };
  const secret = decodeKey32(credentials.pairing.pairSecret);
  if (!secret) throw new ProtocolError('invalidKey');
  try {
    result.proof = base64URL(await hmacSHA256(secret, proofMessage(result, credentials.pairing.agentPublicKey)));
  } finally {
    secret.fill(0);
  }
  return result;
}

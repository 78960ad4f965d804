// The pairing offer an agent shows as a QR code, and the strict reading of its
// link: a well-formed, current offer for an acceptable relay, or an error.
import { base64URL, base64URLDecode, decodeKey32 } from './base64url.js';
import { validateEndpoint } from './endpoint.js';
import { asObject, parseJSON, requiredInteger, requiredString, type JSONObject } from './json.js';
import { ProtocolError, isUUID } from './message.js';
import { graphemeCount, strictUTF8, trimWhitespaceAndNewlines, utf8, utf8Length } from './unicode.js';

export interface PairingPayload {
  version: number;
  relay: string;
  deviceID: string;
  name: string;
  agentPublicKey: string;
  pairSecret: string;
  pairToken: string;
  routeToken: string;
  expiresAt: number;
}

export const pairingLinkPrefix = 'brimvale://pair#';
const maximumLinkBytes = 4096;
const maximumNameCharacters = 80;
// Five seconds beyond the five-minute lifetime an agent gives its offers, for clock skew.
const maximumExpiryLead = 305000;

export function pairingPayloadToJSON(payload: PairingPayload): JSONObject {
  return {
    version: payload.version,
    relay: payload.relay,
    deviceID: payload.deviceID,
    name: payload.name,
    agentPublicKey: payload.agentPublicKey,
    pairSecret: payload.pairSecret,
    pairToken: payload.pairToken,
    routeToken: payload.routeToken,
    expiresAt: payload.expiresAt,
  };
}

/** Reads the nine members by type only; throws JSONError. */
export function pairingPayloadFromJSON(value: unknown): PairingPayload {
  const object = asObject(value, 'pairing payload');
  return {
    version: requiredInteger(object, 'version'),
    relay: requiredString(object, 'relay'),
    deviceID: requiredString(object, 'deviceID'),
    name: requiredString(object, 'name'),
    agentPublicKey: requiredString(object, 'agentPublicKey'),
    pairSecret: requiredString(object, 'pairSecret'),
    pairToken: requiredString(object, 'pairToken'),
    routeToken: requiredString(object, 'routeToken'),
    expiresAt: requiredInteger(object, 'expiresAt'),
  };
}

/** "brimvale://pair#" + base64url of the payload's JSON. */
export function pairingLink(payload: PairingPayload): string {
  return pairingLinkPrefix + base64URL(utf8(JSON.stringify(pairingPayloadToJSON(payload))));
}

function invalid(): never {
  throw new ProtocolError('invalidPairing');
}

/**
 * Reads a scanned pairing link at time `nowMs`. Throws ProtocolError: invalidPairing
 * for anything malformed, the relay rule's own error for an unacceptable relay, and
 * expiredPairing for an offer outside its time window (checked last).
 */
export function parsePairingLink(scanned: string, nowMs: number): PairingPayload {
  const trimmed = trimWhitespaceAndNewlines(scanned);
  if (utf8Length(trimmed) > maximumLinkBytes) invalid();
  try {
    new URL(trimmed);
  } catch {
    invalid();
  }
  // Scheme "brimvale" and host "pair" as written, no user, password or port, an
  // empty path, no query and a fragment: of all the forms a URI can take, exactly
  // the ones that begin with this prefix (the fragment's characters are left to
  // the base64url decoder, which refuses everything outside its alphabet).
  if (!trimmed.startsWith(pairingLinkPrefix)) invalid();
  const bytes = base64URLDecode(trimmed.slice(pairingLinkPrefix.length));
  if (!bytes) invalid();

  let payload: PairingPayload;
  try {
    payload = pairingPayloadFromJSON(parseJSON(strictUTF8.decode(bytes)));
  } catch {
    invalid();
  }
  if (payload.version !== 1) invalid();
  if (!isUUID(payload.deviceID)) invalid();
  if (payload.deviceID !== payload.deviceID.toLowerCase()) invalid();
  const characters = graphemeCount(payload.name);
  if (characters < 1 || characters > maximumNameCharacters) invalid();
  for (const key of [payload.agentPublicKey, payload.pairSecret, payload.pairToken, payload.routeToken]) {
    if (!decodeKey32(key)) invalid();
  }
  validateEndpoint(payload.relay);
  if (!(nowMs < payload.expiresAt) || payload.expiresAt > nowMs + maximumExpiryLead) {
    throw new ProtocolError('expiredPairing');
  }
  return payload;
}

export const PairingPayload = { link: pairingLink, parse: parsePairingLink } as const;

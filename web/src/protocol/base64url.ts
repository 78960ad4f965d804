// base64url: unpadded URL-safe base64, the only text form of binary values
// (keys, secrets, tokens, proofs, ciphertexts, the pairing link's fragment). The
// platform's standard base64 (btoa/atob) does the coding; this only maps the
// alphabet and the padding, and refuses anything outside the URL-safe alphabet.

const urlSafe = /^[A-Za-z0-9_-]*$/;

export function base64URL(bytes: Uint8Array): string {
  let binary = '';
  // Chunks keep the argument list of fromCharCode short for large frames.
  for (let i = 0; i < bytes.length; i += 0x2000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x2000));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** The bytes of a base64url text, or undefined for anything else (never partial). */
export function base64URLDecode(text: string): Uint8Array | undefined {
  if (!urlSafe.test(text)) return undefined;
  const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  let binary: string;
  try {
    binary = atob(padded);
  } catch {
    return undefined;
  }
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** The key text rule: a key, secret or proof text is valid when it decodes to exactly 32 bytes. */
export function decodeKey32(text: string): Uint8Array | undefined {
  const bytes = base64URLDecode(text);
  return bytes && bytes.length === 32 ? bytes : undefined;
}

// The access lock's authenticator: a platform credential made and asked with user
// verification required. The challenge is random and nothing goes to a server:
// the answer only opens this page's screens, so it is a local gate.
import { base64URL, base64URLDecode } from '../protocol/base64url.js';

function challenge(): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(32));
}

export async function platformAuthenticatorAvailable(): Promise<boolean> {
  return (
    typeof PublicKeyCredential !== 'undefined' &&
    (await PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable().catch(() => false))
  );
}

/** Makes the credential; returns its identifier (base64url). */
export async function createAccessCredential(name: string): Promise<string> {
  const credential = (await navigator.credentials.create({
    publicKey: {
      challenge: challenge(),
      rp: { name: 'Brimvale' },
      user: { id: crypto.getRandomValues(new Uint8Array(16)), name, displayName: name },
      pubKeyCredParams: [
        { type: 'public-key', alg: -7 },
        { type: 'public-key', alg: -257 },
      ],
      authenticatorSelection: { authenticatorAttachment: 'platform', userVerification: 'required', residentKey: 'discouraged' },
      attestation: 'none',
      timeout: 60000,
    },
  })) as PublicKeyCredential | null;
  if (!credential) throw new Error('no credential');
  return base64URL(new Uint8Array(credential.rawId));
}

/** Asks the authenticator; true only when it verified the user. */
export async function verifyAccess(id: string): Promise<boolean> {
  const raw = base64URLDecode(id);
  if (!raw) return false;
  const assertion = (await navigator.credentials.get({
    publicKey: {
      challenge: challenge(),
      allowCredentials: [{ type: 'public-key', id: new Uint8Array(raw) }],
      userVerification: 'required',
      timeout: 60000,
    },
  })) as PublicKeyCredential | null;
  if (!assertion) return false;
  const data = new Uint8Array((assertion.response as AuthenticatorAssertionResponse).authenticatorData);
  // Flags byte after the 32-byte RP ID hash: bit 2 (UV) says the user was verified.
  return data.length > 32 && ((data[32] ?? 0) & 0x04) !== 0;
}

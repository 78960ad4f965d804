import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ProtocolError,
  base64URL,
  endpointURL,
  fingerprint,
  generateIdentity,
  hello,
  importIdentity,
  newController,
  pairingLink,
  parsePairingLink,
  randomSecret,
  tokenHash,
  transcript,
  validateEndpoint,
  type PairingPayload,
} from '../../src/protocol/index.js';

const isKind = (kind: string) => (e: unknown) => e instanceof ProtocolError && e.kind === kind;
const now = 1_750_000_000_000;

function payload(extra: Partial<PairingPayload> = {}): PairingPayload {
  const key = base64URL(new Uint8Array(32).fill(9));
  return {
    version: 1, relay: 'https://relay.example:8443', deviceID: '0f8fad5b-d9cb-469f-a165-70867728950e', name: 'Desk',
    agentPublicKey: key, pairSecret: key, pairToken: key, routeToken: key, expiresAt: now + 300000, ...extra,
  };
}

test('endpoint: origins, paths and the WebSocket scheme', () => {
  for (const ok of ['https://relay.example', 'https://relay.example/', 'https://relay.example:8443']) validateEndpoint(ok);
  for (const bad of ['http://relay.example', 'HTTPS://relay.example', 'https://relay.example/v1', 'https://u@relay.example',
    'https://u:p@relay.example', 'https://relay.example?', 'https://relay.example#', 'https://', '', 'not a url']) {
    assert.throws(() => validateEndpoint(bad), isKind('insecureEndpoint'), bad);
  }
  assert.equal(endpointURL('https://relay.example:8443', '/v1/devices/x/agent', true).href, 'wss://relay.example:8443/v1/devices/x/agent');
  assert.equal(endpointURL('https://relay.example', '/v1/enroll', false).href, 'https://relay.example/v1/enroll');
  assert.throws(() => endpointURL('https://relay.example', 'v1', false), isKind('insecureEndpoint'));
});

test('pairing link: round trip, size limit and time window', () => {
  const p = payload({ name: 'Ana’s "desk" 💻' });
  const link = pairingLink(p);
  assert.match(link, /^brimvale:\/\/pair#[A-Za-z0-9_-]+$/);
  assert.deepEqual(parsePairingLink(`  ${link}\n`, now), p);
  assert.throws(() => parsePairingLink(link + 'A'.repeat(4097 - link.length), now), isKind('invalidPairing'));
  assert.throws(() => parsePairingLink(pairingLink(payload({ expiresAt: now })), now), isKind('expiredPairing'));
  parsePairingLink(pairingLink(payload({ expiresAt: now + 305000 })), now);
  assert.throws(() => parsePairingLink(pairingLink(payload({ expiresAt: now + 305001 })), now), isKind('expiredPairing'));
  assert.throws(() => parsePairingLink(pairingLink(payload({ relay: 'http://x', expiresAt: 0 })), now), isKind('insecureEndpoint'));
  assert.throws(() => parsePairingLink(pairingLink(payload({ routeToken: '' })), now), isKind('invalidPairing'));
});

test('token hash, fingerprint and random secrets', async () => {
  const hash = await tokenHash('token');
  assert.match(hash, /^[0-9a-f]{64}$/);
  assert.equal(await tokenHash('token'), hash);
  assert.notEqual(await tokenHash('Token'), hash);
  const { publicKey } = await generateIdentity();
  const print = (await fingerprint(publicKey))!;
  assert.equal(print.length, 71);
  assert.deepEqual([...print].flatMap((c, i) => (c === ' ' ? [i + 1] : [])), [9, 18, 27, 36, 45, 54, 63]);
  assert.match(print, /^[0-9A-F ]+$/);
  for (const bad of ['', base64URL(new Uint8Array(31)), 'AAAA AAAA', publicKey + '=']) assert.equal(await fingerprint(bad), undefined);
  const a = randomSecret();
  assert.equal(a.length, 43);
  assert.notEqual(randomSecret(), a);
});

test('identities: generated keys cannot be exported; imported keys follow the key text rule', async () => {
  const identity = await generateIdentity();
  assert.equal(identity.privateKey.extractable, false);
  assert.equal(identity.publicKey.length, 43);
  const raw = base64URL(new Uint8Array(32).fill(1));
  const imported = await importIdentity(raw);
  assert.equal(imported.privateKey.extractable, false);
  assert.equal((await importIdentity(raw)).publicKey, imported.publicKey);
  const standard = base64URL(new Uint8Array(32).fill(0xfb)).replace(/-/g, '+').replace(/_/g, '/');
  for (const bad of [raw + '=', standard, base64URL(new Uint8Array(31)), base64URL(new Uint8Array(33))]) {
    await assert.rejects(importIdentity(bad), isKind('invalidKey'), bad);
  }
});

test('hello: transcript layout and key errors', async () => {
  const t = transcript({ type: 'pair', version: 1, deviceID: 'A', id: 'B', controllerPublicKey: 'C', controllerTokenHash: 'D', proof: 'x' });
  assert.equal(new TextDecoder().decode(t), 'brimvale-pair/v1.0\nA\nB\nC\nD');
  assert.equal('brimvale-pair/v1.0'.length, 18);
  const credentials = await newController(payload());
  assert.equal(credentials.paired, false);
  assert.equal(credentials.token.length, 43);
  const h = await hello(credentials, 'any id');
  assert.deepEqual([h.type, h.version, h.deviceID, h.id, h.controllerPublicKey], ['pair', 1, payload().deviceID, 'any id', credentials.publicKey]);
  assert.equal(h.controllerTokenHash, await tokenHash(credentials.token));
  assert.equal(h.proof.length, 43);
  await assert.rejects(hello({ ...credentials, pairing: payload({ pairSecret: '' }) }, 'id'), isKind('invalidKey'));
  await assert.rejects(hello({ ...credentials, privateKey: (await generateIdentity()).privateKey, publicKey: 'bad' }, 'id'), isKind('invalidKey'));
});

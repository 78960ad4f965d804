import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CredentialStoreError, MemoryCredentialStore, base64URL, newController, type PairingPayload } from '../../src/protocol/index.js';
import { setLanguage } from '../../src/l10n/l10n.js';

const key = base64URL(new Uint8Array(32).fill(5));
function pairing(deviceID: string): PairingPayload {
  return { version: 1, relay: 'https://relay.example', deviceID, name: 'Desk', agentPublicKey: key, pairSecret: key, pairToken: key, routeToken: key, expiresAt: 1 };
}

test('store: several computers, replace, delete', async () => {
  const store = new MemoryCredentialStore();
  assert.equal(await store.load('a'), undefined);
  const a = await newController(pairing('a'));
  const b = await newController(pairing('b'));
  assert.equal(a.privateKey.extractable, false);
  assert.notEqual(a.token, b.token);
  await store.save(a);
  await store.save(b);
  assert.deepEqual((await store.list()).map((c) => c.pairing.deviceID).sort(), ['a', 'b']);
  await store.save({ ...a, paired: true, pairing: { ...a.pairing, pairSecret: '', pairToken: '' } });
  const loaded = (await store.load('a'))!;
  assert.equal(loaded.paired, true);
  assert.equal(loaded.pairing.pairSecret, '');
  assert.equal(loaded.privateKey, a.privateKey);
  assert.equal((await store.list()).length, 2);
  await store.delete('a');
  await store.delete('never saved');
  assert.equal(await store.load('a'), undefined);
});

test('store error text names the cause and promises nothing is lost', () => {
  setLanguage('zh');
  assert.equal(new CredentialStoreError('QuotaExceededError').errorDescription(), '浏览器凭据存储访问失败（QuotaExceededError）。不会重置或覆盖已配对的电脑。');
  setLanguage(undefined);
});

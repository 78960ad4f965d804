import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  JSONError,
  ProtocolError,
  SecureChannel,
  base64URL,
  base64URLDecode,
  encodeMessage,
  newMessage,
  type Message,
} from '../../src/protocol/index.js';

const subtle = globalThis.crypto.subtle;
const deviceID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const now = 1_750_000_000_000;
const isKind = (kind: string) => (e: unknown) => e instanceof ProtocolError && e.kind === kind;

async function keyPair() {
  const pair = (await subtle.generateKey({ name: 'X25519' }, false, ['deriveBits', 'deriveKey'])) as CryptoKeyPair;
  return { privateKey: pair.privateKey, publicKey: base64URL(new Uint8Array(await subtle.exportKey('raw', pair.publicKey))) };
}

async function pair(id = deviceID) {
  const agent = await keyPair();
  const controller = await keyPair();
  return {
    agent,
    controller,
    agentSide: await SecureChannel.create(agent.privateKey, controller.publicKey, id, 'agent'),
    controllerSide: await SecureChannel.create(controller.privateKey, agent.publicKey, id, 'controller'),
  };
}

function sized(bytes: number): Message {
  const m = newMessage(deviceID, 'status', now);
  m.revision = '';
  m.revision = 'r'.repeat(bytes - encodeMessage(m).length);
  assert.equal(new TextEncoder().encode(encodeMessage(m)).length, bytes);
  return m;
}

test('both directions open on the other side only', async () => {
  const { agentSide, controllerSide } = await pair();
  const request = newMessage(deviceID, 'statusRequest', now);
  const reply = newMessage(deviceID, 'status', now, request.id);
  assert.deepEqual(await agentSide.open(await controllerSide.seal(request)), request);
  const sealed = await agentSide.seal(reply);
  assert.deepEqual(await controllerSide.open(sealed), reply);
  await assert.rejects(agentSide.open(sealed), 'the agent cannot open its own frame');
  const again = await agentSide.seal(reply);
  assert.notEqual(again, sealed, 'a fresh nonce every time');
  assert.deepEqual(await controllerSide.open(again), reply);
  const box = JSON.parse(sealed);
  assert.deepEqual(Object.keys(box), ['version', 'ciphertext']);
  assert.equal(box.ciphertext.length, 2768);
});

test('another device identifier from the same keys cannot open', async () => {
  const { agent, controller, agentSide } = await pair();
  const other = '1f8fad5b-d9cb-469f-a165-70867728950e';
  const otherController = await SecureChannel.create(controller.privateKey, agent.publicKey, other, 'controller');
  await assert.rejects(otherController.open(await agentSide.seal(newMessage(deviceID, 'status', now))));
  await assert.rejects(agentSide.seal(newMessage(other, 'status', now)), isKind('invalidMessage'));
});

test('block size: 2046 bytes of JSON seal, 2047 do not', async () => {
  const { agentSide, controllerSide } = await pair();
  const largest = sized(2046);
  assert.deepEqual(await controllerSide.open(await agentSide.seal(largest)), largest);
  await assert.rejects(agentSide.seal(sized(2047)), isKind('invalidMessage'));
});

test('keys: padded peer key and the all-zero key', async () => {
  const { agent, controller } = await pair();
  await assert.rejects(SecureChannel.create(agent.privateKey, controller.publicKey + '=', deviceID, 'agent'), isKind('invalidKey'));
  const zero = base64URL(new Uint8Array(32));
  await assert.rejects(SecureChannel.create(agent.privateKey, zero, deviceID, 'agent'), (e: unknown) => !(e instanceof ProtocolError));
  await assert.rejects(SecureChannel.create(undefined as unknown as CryptoKey, controller.publicKey, deviceID, 'agent'), isKind('invalidKey'));
});

test('malformed envelopes', async () => {
  const { agentSide, controllerSide } = await pair();
  const sealed = JSON.parse(await agentSide.seal(newMessage(deviceID, 'status', now)));
  await assert.rejects(controllerSide.open(' '.repeat(8193)), isKind('invalidMessage'));
  await assert.rejects(controllerSide.open(JSON.stringify({ ...sealed, version: 2 })), isKind('invalidMessage'));
  await assert.rejects(controllerSide.open(JSON.stringify({ ...sealed, ciphertext: sealed.ciphertext + '=' })), isKind('invalidMessage'));
  await assert.rejects(controllerSide.open(JSON.stringify({ ...sealed, ciphertext: '+' + sealed.ciphertext.slice(1) })), isKind('invalidMessage'));
  await assert.rejects(controllerSide.open(JSON.stringify({ version: 1 })), JSONError);
  await assert.rejects(controllerSide.open('not json'), JSONError);
  await assert.rejects(controllerSide.open(JSON.stringify({ version: 1, ciphertext: 'AAAA' })), (e: unknown) => !(e instanceof ProtocolError));
});

// Seals a hand-made block under the agent-to-controller key, derived here from the
// shared secret as the channel derives it, to reach the checks behind the cipher.
async function sealBlock(block: Uint8Array) {
  const agent = (await subtle.generateKey({ name: 'X25519' }, true, ['deriveBits'])) as CryptoKeyPair;
  const controller = (await subtle.generateKey({ name: 'X25519' }, false, ['deriveBits', 'deriveKey'])) as CryptoKeyPair;
  const shared = await subtle.deriveBits({ name: 'X25519', public: controller.publicKey }, agent.privateKey, 256);
  const prefix = new TextEncoder().encode('brimvale-ch/1:' + deviceID);
  const material = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const label = new TextEncoder().encode('agent-to-controller');
  const key = await subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: prefix, info: label }, material, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const aad = new Uint8Array([...prefix, ...label]);
  const nonce = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad }, key, block as Uint8Array<ArrayBuffer>));
  const agentPublic = base64URL(new Uint8Array(await subtle.exportKey('raw', agent.publicKey)));
  const channel = await SecureChannel.create(controller.privateKey, agentPublic, deviceID, 'controller');
  return { channel, envelope: JSON.stringify({ version: 1, ciphertext: base64URL(new Uint8Array([...nonce, ...sealed])) }) };
}

test('authenticated blocks with a bad length field or filler are refused', async () => {
  const json = new TextEncoder().encode(encodeMessage(newMessage(deviceID, 'status', now)));
  const block = (length: number, filler = 0) => {
    const b = new Uint8Array(2048);
    b[0] = length >> 8;
    b[1] = length & 0xff;
    b.set(json, 2);
    if (filler) b[2047] = filler;
    return b;
  };
  const good = await sealBlock(block(json.length));
  assert.equal((await good.channel.open(good.envelope)).deviceID, deviceID, 'the hand-made block itself is right');
  for (const [name, b] of [['length 0', block(0)], ['length 2047', block(2047)], ['non-zero filler', block(json.length, 1)], ['short block', block(json.length).subarray(0, 2047)]] as const) {
    const { channel, envelope } = await sealBlock(b);
    await assert.rejects(channel.open(envelope), isKind('invalidMessage'), name);
  }
  const bytes = base64URLDecode(JSON.parse(good.envelope).ciphertext)!;
  bytes[20] = bytes[20]! ^ 1;
  await assert.rejects(good.channel.open(JSON.stringify({ version: 1, ciphertext: base64URL(bytes) })));
});

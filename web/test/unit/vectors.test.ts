// Reproduces what the C++ core wrote (BRIMVALE_WEB_VECTORS) and writes what this
// code seals (BRIMVALE_WEB_SEALED) for the core to open. CTest runs the three steps
// in order (`ctest -L web`); run alone, without the file, this test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import {
  ProtocolError,
  SecureChannel,
  bounded,
  decodeMessage,
  encodeMessage,
  encodePairHello,
  endpointURL,
  fingerprint,
  hello,
  importIdentity,
  newController,
  newUUID,
  pairingLink,
  pairingPayloadFromJSON,
  parsePairingLink,
  tokenHash,
  validate,
  type ControllerCredentials,
  type PairingPayload,
} from '../../src/protocol/index.js';

const vectorsPath = process.env.BRIMVALE_WEB_VECTORS;
const sealedPath = process.env.BRIMVALE_WEB_SEALED;
const skip = vectorsPath ? false : 'BRIMVALE_WEB_VECTORS is not set (ctest -L web sets it)';

/* eslint-disable @typescript-eslint/no-explicit-any */
const v: any = vectorsPath ? JSON.parse(readFileSync(vectorsPath, 'utf8')) : {};
const now: number = v.now;

function outcome(run: () => unknown): string {
  try {
    run();
    return 'ok';
  } catch (e) {
    return e instanceof ProtocolError ? e.kind : 'other';
  }
}

async function controllerFromVectors(pairing: PairingPayload = pairingPayloadFromJSON(v.controller.pairing)): Promise<ControllerCredentials> {
  const identity = await importIdentity(v.controller.privateKey);
  return { pairing, privateKey: identity.privateKey, publicKey: identity.publicKey, token: v.controller.token, paired: false };
}

test('pairing links: every check gives the core\'s result', { skip }, () => {
  for (const vector of v.links) {
    assert.equal(outcome(() => parsePairingLink(vector.link, vector.now)), vector.result, vector.name);
    if (vector.result === 'ok') assert.deepEqual(parsePairingLink(vector.link, vector.now), pairingPayloadFromJSON(vector.payload), vector.name);
  }
});

test('relay origins: accepted and refused alike, same WebSocket URL', { skip }, () => {
  const path = '/v1/devices/0f8fad5b-d9cb-469f-a165-70867728950e/controller';
  for (const vector of v.endpoints) {
    assert.equal(outcome(() => endpointURL(vector.relay, path, true)) === 'ok', vector.accepted, JSON.stringify(vector.relay));
    if (vector.accepted) assert.equal(endpointURL(vector.relay, path, true).href, new URL(vector.websocketURL).href);
  }
});

test('token hashes and fingerprints are byte-exact', { skip }, async () => {
  for (const { token, hash } of v.tokenHashes) assert.equal(await tokenHash(token), hash, token);
  for (const vector of v.fingerprints) assert.equal(await fingerprint(vector.publicKey), vector.fingerprint ?? undefined, vector.publicKey);
});

test('pairing hellos are byte-exact', { skip }, async () => {
  const own = await controllerFromVectors();
  assert.equal(own.publicKey, v.controllerPublicKey);
  for (const vector of v.hellos) {
    const credentials = vector.alteredAgentKey
      ? await controllerFromVectors({ ...own.pairing, agentPublicKey: v.controllerPublicKey })
      : own;
    assert.equal(encodePairHello(await hello(credentials, vector.id)), vector.json);
  }
});

test('messages: validation accepts and refuses what the core does; encodings are byte-exact', { skip }, () => {
  for (const vector of v.messages) {
    const accepted = outcome(() => validate(decodeMessage(vector.json), vector.deviceID, vector.now)) === 'ok';
    assert.equal(accepted, vector.accepted, vector.name);
  }
  for (const text of v.encodings) assert.equal(encodeMessage(decodeMessage(text)), text);
  for (const b of v.bounded) assert.equal(bounded(b.value, b.limit, b.fallback), b.result, JSON.stringify(b.value));
});

test('frames sealed by the core open here, in both directions', { skip }, async () => {
  const deviceID: string = v.agent.pairing.deviceID;
  const controller = await importIdentity(v.controller.privateKey);
  const agent = await importIdentity(v.agent.privateKey);
  const controllerSide = await SecureChannel.create(controller.privateKey, v.agent.pairing.agentPublicKey, deviceID, 'controller');
  const agentSide = await SecureChannel.create(agent.privateKey, controller.publicKey, deviceID, 'agent');
  for (const [channel, frames] of [[controllerSide, v.framesToController], [agentSide, v.framesToAgent]] as const) {
    assert.ok(frames.length > 0);
    for (const { envelope, message } of frames) {
      assert.equal(encodeMessage(await channel.open(envelope)), message);
      // Any changed character of the ciphertext fails authentication or decoding.
      const at = 40 + (envelope.length % 2000);
      const changed = envelope.slice(0, at) + (envelope[at] === 'A' ? 'B' : 'A') + envelope.slice(at + 1);
      await assert.rejects(channel.open(changed));
    }
  }
  for (const envelope of v.foreignFrames) await assert.rejects(controllerSide.open(envelope));
});

test('what this code seals, for the core to open', { skip }, async () => {
  const payload = parsePairingLink(v.links.find((l: any) => l.name === 'valid').link, now);
  const fresh = await newController(payload);
  const pairHello = await hello(fresh, newUUID());
  const deviceID = payload.deviceID;
  const toAgent = await SecureChannel.create(fresh.privateKey, payload.agentPublicKey, deviceID, 'controller');
  const agent = await importIdentity(v.agent.privateKey);
  const asAgent = await SecureChannel.create(agent.privateKey, v.controllerPublicKey, deviceID, 'agent');
  const messages = v.encodings.map((t: string) => decodeMessage(t));
  const seal = async (channel: SecureChannel, list: any[]) =>
    Promise.all(list.map(async (m) => ({ envelope: await channel.seal(m), message: encodeMessage(m) })));
  const links = v.links
    .filter((l: any) => l.result === 'ok')
    .map((l: any) => {
      const p = pairingPayloadFromJSON(l.payload);
      return { link: pairingLink(p), payload: l.payload };
    });
  for (const { link, payload: p } of links) assert.deepEqual(parsePairingLink(link, now), pairingPayloadFromJSON(p));
  const sealed = {
    hello: encodePairHello(pairHello),
    framesToAgent: await seal(toAgent, messages),
    framesToController: await seal(asAgent, messages),
    links,
  };
  if (sealedPath) writeFileSync(sealedPath, JSON.stringify(sealed));
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ProtocolError,
  bounded,
  decodeMessage,
  encodeMessage,
  newMessage,
  parseLockOutcome,
  parseLockState,
  parseMessageKind,
  validate,
  validateDeviceInformation,
  type DeviceInformation,
  type Message,
} from '../../src/protocol/index.js';
import { base64URL, base64URLDecode } from '../../src/protocol/base64url.js';
import { setLanguage } from '../../src/l10n/l10n.js';

const device = '0f8fad5b-d9cb-469f-a165-70867728950e';
const n = 1_750_000_000_000;

function message(issuedAt: number, expiresAt: number, extra: Partial<Message> = {}): Message {
  return { version: 1, deviceID: device, id: 'c9bf9e57-1685-4c89-bafb-ff5af830be8a', kind: 'statusRequest', issuedAt, expiresAt, ...extra };
}

function refused(m: Message, now = n): boolean {
  try {
    validate(m, device, now);
    return false;
  } catch (e) {
    assert.ok(e instanceof ProtocolError && e.kind === 'invalidMessage');
    return true;
  }
}

test('raw values are exact and case-sensitive', () => {
  assert.equal(parseLockOutcome('confirmed'), 'confirmed');
  assert.equal(parseLockOutcome('Confirmed'), undefined);
  assert.equal(parseLockState('unknown'), 'unknown');
  assert.equal(parseLockState(1), undefined);
  assert.equal(parseMessageKind('lockResult'), 'lockResult');
  assert.equal(parseMessageKind('status '), undefined);
});

test('error descriptions: invalidKey and invalidProof share one text, English from the table', () => {
  setLanguage('zh-CN');
  assert.equal(new ProtocolError('invalidKey').errorDescription(), new ProtocolError('invalidProof').errorDescription());
  assert.equal(new ProtocolError('unavailable').errorDescription(), '设备未响应，无法确认当前状态。');
  setLanguage('en-US');
  assert.equal(new ProtocolError('unavailable').errorDescription(), 'The device did not respond; its current state cannot be confirmed.');
  setLanguage(undefined);
});

test('base64url mapping', () => {
  const ordered = Uint8Array.from({ length: 32 }, (_, i) => i);
  const text = base64URL(ordered);
  assert.equal(text.length, 43);
  assert.deepEqual(base64URLDecode(text), ordered);
  assert.equal(base64URL(Uint8Array.of(0xfb, 0xff)), '-_8');
  assert.deepEqual(base64URLDecode('-_8'), Uint8Array.of(0xfb, 0xff));
  for (const bad of ['+/8=', '-_8=', 'A', 'AQ ', 'AQ\n', 'AQé']) assert.equal(base64URLDecode(bad), undefined, bad);
  assert.deepEqual(base64URLDecode(''), new Uint8Array());
  assert.deepEqual(base64URLDecode('AQ'), Uint8Array.of(1));
  assert.equal(base64URLDecode('AQI')?.length, 2);
});

test('validate: the time window at its edges', () => {
  const cases: Array<[string, number, number, boolean]> = [
    ['oldest accepted', n - 19999, n + 1, true],
    ['from the future by 5 s, lifetime 20 s', n + 5000, n + 25000, true],
    ['expiry 1 ms too far ahead', n + 5000, n + 25001, false],
    ['more than 5 s in the future', n + 5001, n + 6000, false],
    ['expired exactly now', n - 1000, n, false],
    ['expiry equals issue', n, n, false],
    ['lifetime 20 s + 1 ms', n - 10000, n + 10001, false],
    ['too old', n - 20001, n + 1, false],
  ];
  for (const [name, issued, expires, accepted] of cases) {
    assert.equal(!refused(message(issued, expires)), accepted, name);
  }
  const t = n;
  const made = newMessage(device, 'lock', t);
  assert.equal(made.expiresAt - made.issuedAt, 15000);
  assert.match(made.id, /^[0-9a-f-]{36}$/);
  assert.equal(refused(made, t - 5000), false);
  assert.equal(refused(made, t + 14999), false);
  assert.equal(refused(made, t - 5001), true);
  assert.equal(refused(made, t + 15000), true);
});

test('validate: version, device, id and device description', () => {
  const ok = message(n, n + 15000);
  assert.equal(refused({ ...ok, version: 2 }), true);
  assert.equal(refused({ ...ok, deviceID: device.toUpperCase() }), true);
  assert.equal(refused({ ...ok, id: ok.id.toUpperCase() }), false);
  assert.equal(refused({ ...ok, id: ok.id.replace(/-/g, '') }), true);
  assert.equal(refused({ ...ok, id: `{${ok.id}}` }), true);
  const info: DeviceInformation = { name: 'Desk', model: 'PC', system: 'Linux', appVersion: '1.0' };
  assert.equal(refused({ ...ok, deviceInfo: info }), false);
  assert.equal(refused({ ...ok, deviceInfo: { ...info, system: ' ' } }), true);
});

test('DeviceInformation limits and forbidden scalars', () => {
  const info: DeviceInformation = { name: 'a'.repeat(160), model: 'm', system: 's', appVersion: 'v' };
  validateDeviceInformation(info);
  const refusedNames = ['a'.repeat(161), '   ', 'a\nb', 'a\tb', 'a\u200bb', 'a\u2028b', 'é'.repeat(81)];
  for (const name of refusedNames) {
    assert.throws(() => validateDeviceInformation({ ...info, name }), (e: unknown) => e instanceof ProtocolError && e.kind === 'invalidMessage', JSON.stringify(name));
  }
  assert.equal(bounded('a'.repeat(200), 160, 'x'), 'a'.repeat(160));
  assert.equal(bounded('中'.repeat(60), 160, 'x'), '中'.repeat(53));
  assert.equal(bounded('  \u0001\t ', 10, 'fallback'), 'fallback');
  assert.equal(bounded('  A\tB ', 64, 'x'), 'AB');
  assert.equal(bounded('x👨‍👩‍👧', 10, 'f'), 'x', 'an 18-byte cluster is never split');
});

test('encode omits absent members; decode is strict about types and raw values', () => {
  const m = message(n, n + 15000);
  assert.deepEqual(Object.keys(JSON.parse(encodeMessage(m))), ['version', 'deviceID', 'id', 'kind', 'issuedAt', 'expiresAt']);
  assert.deepEqual(decodeMessage(encodeMessage(m)), m);
  const full = message(n, n + 15000, {
    replyTo: 'r', bootID: 'b', revision: 'v', state: 'locked', observedAt: n, calibrated: true,
    accessibilityGranted: false, outcome: 'duplicate', deviceInfo: { name: 'n', model: 'm', system: 's', appVersion: 'a' },
  });
  assert.deepEqual(decodeMessage(encodeMessage(full)), full);
  const base = JSON.parse(encodeMessage(m));
  assert.equal(decodeMessage(JSON.stringify({ ...base, state: null, extra: [1] })).state, undefined);
  const failing: Array<[string, unknown]> = [
    ['unknown state', { ...base, state: 'Locked' }],
    ['unknown kind', { ...base, kind: 'ping' }],
    ['version as text', { ...base, version: '1' }],
    ['issuedAt not an integer', { ...base, issuedAt: 1.5 }],
    ['issuedAt beyond exact integers', { ...base, issuedAt: 2 ** 60 }],
    ['calibrated as a number', { ...base, calibrated: 1 }],
    ['deviceInfo missing a member', { ...base, deviceInfo: { name: 'n', model: 'm', system: 's' } }],
    ['array', [base]],
  ];
  for (const [name, value] of failing) assert.throws(() => decodeMessage(JSON.stringify(value)), name);
  const { id: _id, ...noID } = base;
  assert.throws(() => decodeMessage(JSON.stringify(noID)));
  assert.throws(() => decodeMessage('{'));
});

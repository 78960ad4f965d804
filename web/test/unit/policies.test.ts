import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AppAccessPolicy,
  ControllerLockPolicy,
  ControllerScenePolicy,
  LockInteractionContext,
  ResponseWindow,
  SlideLockPolicy,
  parseHostScene,
  type Message,
} from '../../src/protocol/index.js';

function snapshot(extra: Partial<Message>): Message {
  return { version: 1, deviceID: 'd', id: 'i', kind: 'status', issuedAt: 0, expiresAt: 1, ...extra };
}

test('HostScene raw values', () => {
  assert.equal(parseHostScene('background'), 'background');
  assert.equal(parseHostScene('Active'), undefined);
});

test('access policy: foreground periods and authentication', () => {
  for (const enabled of [true, false]) {
    const p = new AppAccessPolicy(enabled);
    assert.equal(p.allowsAccess, false, 'a new policy denies access');
    p.transition('active');
    assert.equal(p.allowsAccess, !enabled);
    assert.equal(p.shouldAutomaticallyAuthenticate, enabled);
  }
  const p = new AppAccessPolicy(true);
  p.transition('active');
  const id = p.beginAuthentication();
  assert.ok(id);
  assert.equal(p.beginAuthentication(), undefined, 'one authentication at a time');
  assert.equal(p.shouldAutomaticallyAuthenticate, false);
  assert.equal(p.finishAuthentication('another', true), false);
  assert.equal(p.finishAuthentication(id, true), true);
  assert.equal(p.allowsAccess, true);
  p.transition('inactive');
  assert.equal(p.allowsAccess, true, 'inactive keeps authorization and foreground');
  p.transition('background');
  assert.deepEqual([p.allowsAccess, p.authorized, p.foreground, p.attempted, p.pending], [false, false, false, false, undefined]);
  p.transition('active');
  assert.equal(p.allowsAccess, false, 'the next foreground needs authentication again');
  assert.equal(p.shouldAutomaticallyAuthenticate, true);
});

test('access policy: late, foreign and failed results', () => {
  const p = new AppAccessPolicy(true);
  p.transition('active');
  const stale = p.beginAuthentication()!;
  p.transition('background');
  p.transition('active');
  assert.equal(p.finishAuthentication(stale, true), false, 'a result from before the background is void');
  assert.equal(p.authorized, false);

  const id = p.beginAuthentication()!;
  p.transition('background');
  // The background cleared the pending identifier, so nothing is applied.
  assert.equal(p.finishAuthentication(id, true), false);

  p.transition('active');
  const off = p.beginAuthentication()!;
  p.setEnabled(false);
  assert.equal(p.finishAuthentication(off, true), false, 'disabling cleared the pending authentication');
  assert.equal(p.allowsAccess, true);

  p.setEnabled(true);
  const failed = p.beginAuthentication()!;
  assert.equal(p.finishAuthentication(failed, false), true);
  assert.deepEqual([p.authorized, p.attempted, p.pending, p.shouldAutomaticallyAuthenticate], [false, true, undefined, false]);
  assert.ok(p.beginAuthentication(), 'the user may still retry by hand');
  const q = new AppAccessPolicy(true);
  assert.equal(q.beginAuthentication(), undefined, 'not while inactive');
  q.setEnabled(true);
  assert.equal(q.enabled, true);
});

test('access policy: finishing while pending but in the background keeps the pending id', () => {
  const p = new AppAccessPolicy(true);
  p.transition('active');
  const id = p.beginAuthentication()!;
  p.scene = 'background'; // as if the host reported the scene without the transition rules
  assert.equal(p.finishAuthentication(id, true), false);
  assert.equal(p.pending, id);
});

test('scene policy table', () => {
  const cases: Array<[Parameters<typeof ControllerScenePolicy.apply>[0], boolean, [boolean, boolean, boolean]]> = [
    ['active', false, [false, false, false]],
    ['active', true, [false, true, false]],
    ['inactive', false, [false, false, false]],
    ['inactive', true, [false, false, true]],
    ['background', false, [true, false, true]],
    ['background', true, [true, false, true]],
  ];
  for (const [scene, stopped, [stop, start, next]] of cases) {
    assert.deepEqual(ControllerScenePolicy.apply(scene, stopped), { stop, start, stoppedForBackground: next }, `${scene} ${stopped}`);
  }
  assert.equal(ControllerScenePolicy.allowAutoStart(false, false), true);
  assert.equal(ControllerScenePolicy.allowAutoStart(true, false), false);
  assert.equal(ControllerScenePolicy.allowAutoStart(false, true), false);
});

test('response window', () => {
  const w = new ResponseWindow('req', 100);
  const accepts: Array<[string | undefined, number, boolean]> = [
    ['req', 100, true], ['req', 111.999, true], ['req', 112, false], ['req', 99.9, false],
    ['other', 101, false], [undefined, 101, false],
  ];
  for (const [reply, now, expected] of accepts) assert.equal(w.accepts(reply, now), expected, `${reply} ${now}`);
  const fresh: Array<[boolean, number, boolean]> = [[true, 114.999, true], [true, 115, false], [true, 99, false], [false, 101, false]];
  for (const [connected, now, expected] of fresh) assert.equal(w.isFresh(connected, now), expected, `${connected} ${now}`);
});

test('lock request rule', () => {
  const good = snapshot({ calibrated: true, state: 'unlocked' });
  const cases: Array<[string, boolean, boolean, boolean, Message | undefined, boolean]> = [
    ['all good, unlocked', true, true, false, good, true],
    ['all good, locked', true, true, false, { ...good, state: 'locked' }, true],
    ['not authenticated', false, true, false, good, false],
    ['stale', true, false, false, good, false],
    ['already locking', true, true, true, good, false],
    ['no snapshot', true, true, false, undefined, false],
    ['calibrated absent', true, true, false, snapshot({ state: 'unlocked' }), false],
    ['not calibrated', true, true, false, { ...good, calibrated: false }, false],
    ['state unknown', true, true, false, { ...good, state: 'unknown' }, false],
    ['state absent', true, true, false, snapshot({ calibrated: true }), false],
  ];
  for (const [name, a, f, l, s, expected] of cases) assert.equal(ControllerLockPolicy.mayRequest(a, f, l, s), expected, name);
});

test('slide progress and commit', () => {
  const progress: Array<[number, number, number]> = [
    [50, 0, 0], [-5, 100, 0], [150, 100, 1], [47, 100, 0.47], [NaN, 100, 0], [Infinity, 100, 0],
    [50, -1, 0], [50, Infinity, 0], [50, NaN, 0],
  ];
  for (const [d, t, expected] of progress) assert.equal(SlideLockPolicy.progress(d, t), expected, `${d}/${t}`);
  assert.equal(SlideLockPolicy.completionThreshold, 0.94);
  const commit: Array<[string, number, number, number, boolean, boolean, boolean]> = [
    ['just below', 0.9399, 0, 40, true, true, false],
    ['threshold', 0.94, 0, 40, true, true, true],
    ['full', 1, 0, 40, true, true, true],
    ['beyond 1', 1.0001, 0, 40, true, true, false],
    ['NaN progress', NaN, 0, 40, true, true, false],
    ['offset at the height', 1, -40, 40, true, true, true],
    ['offset beyond the height', 1, 40.5, 40, true, true, false],
    ['infinite offset', 1, Infinity, 40, true, true, false],
    ['zero height', 1, 0, 0, true, true, false],
    ['infinite height', 1, 0, Infinity, true, true, false],
    ['disabled', 1, 0, 40, false, true, false],
    ['context changed', 1, 0, 40, true, false, false],
  ];
  for (const [name, p, v, h, e, s, expected] of commit) assert.equal(SlideLockPolicy.mayCommit(p, v, h, e, s), expected, name);
});

test('lock interaction context compares all three members', () => {
  const a = new LockInteractionContext('c', 'b', 'r');
  assert.equal(a.equals(new LockInteractionContext('c', 'b', 'r')), true);
  assert.equal(a.equals(new LockInteractionContext('x', 'b', 'r')), false);
  assert.equal(a.equals(new LockInteractionContext('c', 'x', 'r')), false);
  assert.equal(a.equals(new LockInteractionContext('c', 'b', 'x')), false);
  assert.equal(a.equals(undefined), false);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ProtocolError,
  RelayError,
  RelaySocket,
  RelayTransportError,
  base64URL,
  claim,
  isNotice,
  newController,
  tokenHash,
  type PairingPayload,
  type WebSocketLike,
} from '../../src/protocol/index.js';
import { setLanguage } from '../../src/l10n/l10n.js';

const deviceID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const key = base64URL(new Uint8Array(32).fill(3));
const isKind = (kind: string) => (e: unknown) => e instanceof ProtocolError && e.kind === kind;
const pairing: PairingPayload = {
  version: 1, relay: 'https://relay.example:8443', deviceID, name: 'Desk', agentPublicKey: key, pairSecret: key,
  pairToken: 'PAIRTOKEN', routeToken: 'ROUTE', expiresAt: 0,
};

test('claim: request shape and relay statuses', async () => {
  const credentials = await newController(pairing);
  const seen: Array<[string, RequestInit]> = [];
  let status = 204;
  const fakeFetch = async (url: string, init: RequestInit) => {
    seen.push([url, init]);
    return new Response(status === 204 ? null : 'body', { status });
  };
  await claim(credentials, fakeFetch);
  const [url, init] = seen[0]!;
  assert.equal(url, `https://relay.example:8443/v1/devices/${deviceID}/claim`);
  assert.equal(init.method, 'POST');
  assert.deepEqual(init.headers, { Authorization: 'Bearer PAIRTOKEN', 'X-Brimvale-Route': 'ROUTE', 'Content-Type': 'application/json' });
  assert.equal(init.body, JSON.stringify({ controllerTokenHash: await tokenHash(credentials.token) }));
  assert.deepEqual([init.redirect, init.cache, init.credentials], ['error', 'no-store', 'omit']);
  assert.ok(init.signal instanceof AbortSignal);
  status = 200;
  await claim(credentials, fakeFetch);
  for (const code of [401, 409, 410, 302, 500]) {
    status = code;
    await assert.rejects(claim(credentials, fakeFetch), (e: unknown) => e instanceof RelayError && e.code === code);
  }
  await assert.rejects(claim({ ...credentials, pairing: { ...pairing, relay: 'http://relay.example' } }, fakeFetch), isKind('insecureEndpoint'));
});

test('relay error texts', () => {
  setLanguage('zh');
  assert.equal(new RelayError(401).errorDescription(), new RelayError(403).errorDescription());
  assert.equal(new RelayError(401).errorDescription(), '服务器凭据无效或设备访问已撤销。');
  assert.equal(new RelayError(302).errorDescription(), '服务器请求失败（HTTP 302）。');
  assert.equal(new RelayError(429).errorDescription(), '请求过于频繁，请稍后重试。');
  setLanguage('en');
  assert.equal(new RelayError(502).errorDescription(), 'The server request failed (HTTP 502).');
  assert.equal(new RelayError(409).errorDescription(), 'The device is already paired with another controller. Revoke access on the computer and pair again.');
  setLanguage(undefined);
});

test('notices: objects of text members with a "relay" member', () => {
  const cases: Array<[string, boolean]> = [
    ['{"relay":"peer-joined"}', true],
    ['{"relay":"peer-left","role":"agent"}', true],
    ['{"relay":"x","count":1}', false],
    ['{"role":"agent"}', false],
    ['[{"relay":"x"}]', false],
    ['"relay"', false],
    ['not json', false],
    ['{"version":1,"ciphertext":"AAAA"}', false],
  ];
  for (const [frame, notice] of cases) assert.equal(isNotice(frame), notice, frame);
});

class FakeSocket implements WebSocketLike {
  static last: FakeSocket;
  readyState = 0;
  protocol = '';
  bufferedAmount = 0;
  binaryType: BinaryType = 'blob';
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  sent: string[] = [];
  closed: number | undefined;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.last = this;
  }
  send(data: string) {
    this.sent.push(data);
  }
  close(code?: number) {
    this.closed = code;
    this.readyState = 3;
  }
  open(protocol = 'brimvale.v1') {
    this.readyState = 1;
    this.protocol = protocol;
    this.onopen?.(new Event('open'));
  }
  deliver(data: unknown) {
    this.onmessage?.({ data } as MessageEvent);
  }
  drop(code: number) {
    this.readyState = 3;
    this.onclose?.({ code } as CloseEvent);
  }
}

test('socket: URL and subprotocol credentials', () => {
  const socket = new RelaySocket(FakeSocket);
  socket.connect('https://relay.example:8443', deviceID, 'controller', 'TOKEN', 'ROUTE');
  assert.equal(FakeSocket.last.url, `wss://relay.example:8443/v1/devices/${deviceID}/controller`);
  assert.deepEqual(FakeSocket.last.protocols, ['brimvale.v1', 'brimvale.bearer.TOKEN', 'brimvale.route.ROUTE']);
  assert.throws(() => socket.connect('https://relay.example', deviceID, 'Agent' as 'agent', 't', 'r'), isKind('invalidMessage'));
  assert.throws(() => socket.connect('https://relay.example', 'not-a-uuid', 'controller', 't', 'r'), isKind('invalidMessage'));
  assert.throws(() => socket.connect('http://relay.example', deviceID, 'controller', 't', 'r'), isKind('insecureEndpoint'));
});

test('socket: frames, limits and failures', async () => {
  const socket = new RelaySocket(FakeSocket);
  await assert.rejects(socket.receive(), isKind('unavailable'));
  await assert.rejects(socket.send('x'), isKind('unavailable'));
  socket.connect('https://relay.example', deviceID, 'controller', 't', 'r');
  const fake = FakeSocket.last;
  const sending = socket.send('hello');
  fake.open();
  await sending;
  assert.deepEqual(fake.sent, ['hello']);
  await assert.rejects(socket.send('é'.repeat(4096) + 'x'), isKind('unavailable'));
  await socket.send('x'.repeat(8192));
  assert.equal(fake.sent.length, 2);

  const first = socket.receive();
  fake.deliver('one');
  assert.equal(await first, 'one');
  fake.deliver(new ArrayBuffer(4));
  fake.deliver('x'.repeat(8193));
  fake.deliver('y'.repeat(8192));
  await assert.rejects(socket.receive(), isKind('invalidMessage'));
  await assert.rejects(socket.receive(), isKind('invalidMessage'));
  assert.equal((await socket.receive()).length, 8192, 'the connection stays after a refused frame');

  const waiting = socket.receive();
  fake.drop(1006);
  await assert.rejects(waiting, (e: unknown) => e instanceof RelayTransportError && e.code === 1006);
  await assert.rejects(socket.send('x'), RelayTransportError);
  socket.close();
  await assert.rejects(socket.receive(), isKind('unavailable'));
});

test('socket: a relay that does not answer brimvale.v1 is refused', async () => {
  const socket = new RelaySocket(FakeSocket);
  socket.connect('https://relay.example', deviceID, 'controller', 't', 'r');
  const waiting = socket.receive();
  FakeSocket.last.open('');
  await assert.rejects(waiting, RelayTransportError);
  assert.equal(FakeSocket.last.closed, 1000);
});

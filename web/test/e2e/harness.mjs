// The pieces of a real web-controller run, shared by the end-to-end test and
// scripts/bench-web: a brimvale-relay on loopback with a development CA and a
// certificate for a test host name, the agent on the simulated session (inside
// the private Secret Service of scripts/with-secret-service), its real pairing
// link as a QR video for Chromium's fake camera, and Chromium trusting the CA
// through an NSS database in a temporary HOME, with the test host name mapped
// to loopback, so the page runs on a real secure origin.
//
// The agent reaches the relay by the same host name as the browser: the name is
// in the pairing link, and the page talks only to its own origin. It runs in a
// private mount namespace whose /etc/hosts holds the name (scripts/demo and the
// C++ end-to-end tests use 127.0.0.1, which a WebAuthn relying party cannot be).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

export const TEST_HOST = 'relay.brimvale.test';
const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.BRIMVALE_SOURCE_DIR ?? path.resolve(here, '../../..');

// Polls `probe` until it returns a truthy value; the timeout is generous because
// the machines that run this are shared and slow, and nothing here is timed.
export async function waitFor(probe, what, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? ` (last error: ${lastError.message})` : ''}`);
    }
    await sleep(100);
  }
}

function readIfExists(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

// Runs a short command to its end; throws with its output when it fails.
function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}: ${result.stderr}${result.stdout}`);
  }
  return result.stdout;
}

export class Harness {
  constructor({ binaryDir, webRoot, log = () => {} }) {
    if (!binaryDir) throw new Error('no build folder: set BRIMVALE_BINARY_DIR');
    this.relayProgram = path.join(binaryDir, 'cmd/relay/brimvale-relay');
    this.agentProgram = path.join(binaryDir, 'cmd/agent/brimvale-agent');
    this.ctlProgram = path.join(binaryDir, 'cmd/ctl/brimvale-ctl');
    this.webRoot = webRoot;
    this.log = log;
    this.folder = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'brimvale-web-e2e.'));
    fs.chmodSync(this.folder, 0o700);
    this.children = [];
    this.browser = undefined;
  }

  file(name) {
    return path.join(this.folder, name);
  }

  // A long-running child with its standard output and error in FILE.log.
  spawnLogged(name, command, args, env = {}) {
    const out = fs.openSync(this.file(`${name}.log`), 'a');
    const child = spawn(command, args, {
      env: { ...process.env, ...env },
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    child.name = name;
    child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    this.children.push(child);
    return child;
  }

  logOf(name) {
    return readIfExists(this.file(`${name}.log`));
  }

  // ---- relay -----------------------------------------------------------------

  async startRelay(extraArgs = []) {
    run(this.relayProgram, ['dev-cert', '--out', this.file('tls'), '--host', TEST_HOST]);
    this.caFile = this.file('tls/ca.pem');
    const args = ['serve', '--listen', '127.0.0.1:0', '--tls-cert', this.file('tls/cert.pem'), '--tls-key',
      this.file('tls/key.pem'), '--data', this.file('relay-data'), '--rate-limit', '0', ...extraArgs];
    if (this.webRoot) args.push('--web-root', this.webRoot);
    // The relay prints its address on standard output and logs on standard error;
    // both go to relay.log, which the secret scan reads.
    this.relay = this.spawnLogged('relay', this.relayProgram, args);
    const line = await waitFor(() => {
      if (this.relay.exitCode !== null) throw new Error(`the relay exited:\n${this.logOf('relay')}`);
      return this.logOf('relay').match(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
    }, 'the relay to listen', 30_000);
    this.port = Number(line[1]);
    this.origin = `https://${TEST_HOST}:${this.port}`;
    fs.writeFileSync(this.file('hosts'), `${readIfExists('/etc/hosts')}\n127.0.0.1 ${TEST_HOST}\n`);
    return this.origin;
  }

  // ---- agent -----------------------------------------------------------------

  agentEnvironment(extra = {}) {
    return {
      LANGUAGE: 'en',
      BRIMVALE_SESSION: 'simulated',
      BRIMVALE_SIMULATED_CONTROL: this.file('session-control'),
      SSL_CERT_FILE: this.caFile,
      ...extra,
    };
  }

  // A command line that runs PROGRAM with the test host name in /etc/hosts. As
  // root a mount namespace is enough; an ordinary user first becomes root of a
  // user namespace to mount, then maps back to its own user, because the session
  // bus and the keyring check the caller's user.
  withTestHost(program, args) {
    const hosts = this.file('hosts');
    const inner = process.getuid() === 0
      ? [program, ...args]
      : ['unshare', '--user', `--map-user=${process.getuid()}`, `--map-group=${process.getgid()}`, program, ...args];
    const prefix = process.getuid() === 0
      ? ['unshare', '--mount', '--propagation', 'private']
      : ['unshare', '--user', '--map-root-user', '--mount', '--propagation', 'private'];
    return [prefix[0], [...prefix.slice(1), '--', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec "$@"', hosts, ...inner]];
  }

  calibrate() {
    run(this.agentProgram, ['calibrate'], {
      env: { ...process.env, ...this.agentEnvironment({ BRIMVALE_SIMULATED_UNLOCK_AFTER: '0.5' }) },
    });
  }

  // Starts `brimvale-agent pair`, which enrolls, offers its pairing link and then
  // keeps running as the agent; returns the link.
  async startAgentPairing() {
    fs.rmSync(this.file('link'), { force: true });
    // An enrollment token enrolls once.
    const token = run(this.relayProgram, ['issue-token', '--data', this.file('relay-data')]);
    fs.writeFileSync(this.file('enrollment-token'), token, { mode: 0o600 });
    const [command, args] = this.withTestHost(this.agentProgram, ['pair', '--relay', this.origin,
      '--enrollment-token-file', this.file('enrollment-token'), '--link-file', this.file('link')]);
    this.agent = this.spawnLogged('agent', command, args, this.agentEnvironment());
    this.link = await waitFor(() => {
      if (this.agent.exitCode !== null) throw new Error(`the agent exited:\n${this.logOf('agent')}`);
      return readIfExists(this.file('link')).trim();
    }, 'the agent\'s pairing link', 60_000);
    const payload = JSON.parse(Buffer.from(this.link.slice(this.link.indexOf('#') + 1), 'base64url').toString());
    this.offer = payload;
    return this.link;
  }

  // Stops the running agent and revokes its pairing, so that the next
  // startAgentPairing makes a new offer (an agent pairs with one controller).
  async revokeAgent() {
    this.agent.kill('SIGTERM');
    await this.agent.exited;
    const [command, args] = this.withTestHost(this.agentProgram, ['revoke']);
    run(command, args, { env: { ...process.env, ...this.agentEnvironment() } });
  }

  // One word to the simulated session (lock, unlock, sleep, wake, ...).
  session(word) {
    const fd = fs.openSync(this.file('session-control'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    try {
      fs.writeSync(fd, `${word}\n`);
    } finally {
      fs.closeSync(fd);
    }
  }

  // ---- camera ----------------------------------------------------------------

  // The pairing link as a QR code (qrencode reads it from standard input, never
  // from its command line), then as a Y4M video.
  cameraVideo() {
    const png = this.file('pairing-code.png');
    run('qrencode', ['-t', 'PNG', '-s', '4', '-m', '4', '-o', png], { input: this.link });
    const video = this.file('pairing-code.y4m');
    run('/usr/bin/python3', [path.join(here, 'qr-video.py'), png, video]);
    return video;
  }

  // ---- browser ---------------------------------------------------------------

  // A HOME whose NSS database trusts the development CA: Chromium on Linux takes
  // its trust anchors from there, so the relay's certificate verifies normally.
  browserHome() {
    const home = this.file('browser-home');
    const db = path.join(home, '.pki/nssdb');
    fs.mkdirSync(db, { recursive: true, mode: 0o700 });
    run('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
    run('certutil', ['-A', '-d', `sql:${db}`, '-t', 'C,,', '-n', 'brimvale-dev', '-i', this.caFile]);
    return home;
  }

  async launchBrowser({ camera } = {}) {
    const home = this.browserHome();
    const args = [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--enable-logging=stderr', '--v=0',
      `--host-resolver-rules=MAP ${TEST_HOST} 127.0.0.1`,
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    ];
    if (camera) args.push(`--use-file-for-fake-video-capture=${camera}`);
    this.browser = await puppeteer.launch({
      executablePath: process.env.BRIMVALE_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args,
      userDataDir: this.file('browser-profile'),
      env: { ...process.env, HOME: home },
      defaultViewport: { width: 390, height: 844, deviceScaleFactor: 3, isMobile: true, hasTouch: true },
      protocolTimeout: 120_000,
      handleSIGINT: false,
      handleSIGTERM: false,
      handleSIGHUP: false,
    });
    const stderr = fs.createWriteStream(this.file('chromium.log'));
    this.browser.process()?.stderr?.on('data', (chunk) => stderr.write(chunk));
    return this.browser;
  }

  // ---- teardown --------------------------------------------------------------

  async stop() {
    if (this.browser) {
      const browserProcess = this.browser.process();
      await Promise.race([this.browser.close().catch(() => {}), sleep(10_000)]);
      if (browserProcess && browserProcess.exitCode === null) browserProcess.kill('SIGKILL');
      this.browser = undefined;
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      child.kill('SIGTERM');
      const done = await Promise.race([child.exited, sleep(10_000).then(() => undefined)]);
      if (!done) {
        child.kill('SIGKILL');
        await child.exited;
      }
    }
    this.children = [];
    if (!process.env.BRIMVALE_KEEP_WEB_E2E) fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// Collects everything the page sent and printed, then says where a secret
// appears outside the places it is meant to go (a credential header to the
// relay). Findings name the secret and the place, never the secret itself.
export class SecretScan {
  constructor() {
    this.items = []; // { where, text, kind, header, url, requestId }
    this.urls = new Map(); // request id -> URL
  }

  // The URL an item was sent to, where known.
  urlOf(item) {
    return item.url ?? this.urls.get(item.requestId) ?? '';
  }

  add(where, text, extra = {}) {
    if (text) this.items.push({ where, text: String(text), ...extra });
  }

  // Follows every page and service worker of the browser: request URLs, headers
  // and bodies, WebSocket handshakes and frames sent, console output.
  async watch(browser) {
    const attach = async (target) => {
      const type = target.type();
      if (type !== 'page' && type !== 'service_worker' && type !== 'other') return;
      let session;
      try {
        session = await target.createCDPSession();
        session.on('Network.requestWillBeSent', ({ requestId, request }) => {
          this.urls.set(requestId, request.url);
          this.add(`request URL ${request.url}`, request.url, { kind: 'url' });
          for (const [name, value] of Object.entries(request.headers ?? {})) {
            this.add(`request header ${name} (${request.method} ${request.url})`, value, { kind: 'header', header: name.toLowerCase(), url: request.url });
          }
          if (request.postData) this.add(`request body (${request.method} ${request.url})`, request.postData, { kind: 'body', url: request.url });
          for (const entry of request.postDataEntries ?? []) {
            if (entry.bytes) this.add(`request body (${request.url})`, Buffer.from(entry.bytes, 'base64').toString(), { kind: 'body', url: request.url });
          }
        });
        session.on('Network.requestWillBeSentExtraInfo', ({ requestId, headers }) => {
          for (const [name, value] of Object.entries(headers ?? {})) {
            this.add(`request header ${name} (as sent)`, value, { kind: 'header', header: name.toLowerCase(), requestId });
          }
        });
        session.on('Network.webSocketCreated', ({ requestId, url }) => {
          this.urls.set(requestId, url);
          this.add(`WebSocket URL ${url}`, url, { kind: 'url' });
        });
        session.on('Network.webSocketWillSendHandshakeRequest', ({ requestId, request }) => {
          for (const [name, value] of Object.entries(request.headers ?? {})) {
            this.add(`WebSocket handshake header ${name}`, value, { kind: 'header', header: name.toLowerCase(), requestId });
          }
        });
        session.on('Network.webSocketFrameSent', ({ response }) => this.add('WebSocket frame sent', response.payloadData, { kind: 'frame' }));
        session.on('Runtime.consoleAPICalled', ({ args }) => {
          this.add('console', args.map((arg) => arg.value ?? arg.description ?? '').join(' '), { kind: 'console' });
        });
        session.on('Runtime.exceptionThrown', ({ exceptionDetails }) => {
          this.add('uncaught exception', JSON.stringify(exceptionDetails), { kind: 'console' });
        });
        session.on('Log.entryAdded', ({ entry }) => this.add('browser log', `${entry.text} ${entry.url ?? ''}`, { kind: 'console' }));
        await session.send('Network.enable');
        await session.send('Runtime.enable');
        await session.send('Log.enable');
        if (type === 'service_worker' || type === 'other') await session.send('Runtime.runIfWaitingForDebugger').catch(() => {});
      } catch {
        // A target that closed while we attached has nothing more to say.
      }
    };
    browser.on('targetcreated', attach);
    await Promise.all(browser.targets().map(attach));
  }

  // secrets: { name: { value, allowed(item) → Bool } }; extra texts (logs) are
  // scanned without exceptions.
  findings(secrets, logs = {}) {
    const found = [];
    for (const [name, { value, allowed }] of Object.entries(secrets)) {
      if (!value) continue;
      for (const item of this.items) {
        if (item.text.includes(value) && !(allowed && allowed(item))) found.push(`${name} in ${item.where}`);
      }
      for (const [where, text] of Object.entries(logs)) {
        if (text.includes(value)) found.push(`${name} in ${where}`);
      }
    }
    return [...new Set(found)];
  }
}

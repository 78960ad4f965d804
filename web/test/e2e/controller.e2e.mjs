// The web controller end to end, in a real browser: Chromium (phone viewport,
// touch) on the relay's own secure origin pairs with a real agent by scanning
// its QR code with the fake camera, reads the status, locks by sliding, guards
// itself with a platform authenticator, drops and restores its socket with the
// page's visibility, opens offline from its service worker, and leaks no secret.
//
// Runs inside scripts/with-secret-service (CTest label "web"):
//   BRIMVALE_BINARY_DIR=build/test scripts/with-secret-service node web/test/e2e/controller.e2e.mjs
// BRIMVALE_WEB_ROOT names the built page (default web/dist); BRIMVALE_KEEP_WEB_E2E=1
// keeps the temporary folder (logs, profile) for a look after a failure.

import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Harness, SecretScan, sourceDir, waitFor } from './harness.mjs';

const byId = (id) => `[data-testid="${id}"]`;
const started = Date.now();
let currentStep = 'setting up';

function note(text) {
  process.stdout.write(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}\n`);
}

async function step(name, body) {
  currentStep = name;
  note(`step: ${name}`);
  await body();
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const harness = new Harness({
  binaryDir: process.env.BRIMVALE_BINARY_DIR,
  webRoot: process.env.BRIMVALE_WEB_ROOT ?? path.join(sourceDir, 'web/dist'),
});
const scan = new SecretScan();

// Stop everything on a test runner's timeout too.
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.once(signal, () => {
    harness.stop().finally(() => process.exit(128 + (signal === 'SIGTERM' ? 15 : 2)));
  });
}

async function attribute(page, id, name) {
  return page.$eval(byId(id), (element, attribute) => element.getAttribute(attribute), name).catch(() => null);
}

async function waitForAttribute(page, id, name, wanted, what, timeoutMs = 60_000) {
  let last = null;
  try {
    await waitFor(async () => {
      last = await attribute(page, id, name);
      return Array.isArray(wanted) ? wanted.includes(last) : last === wanted;
    }, what, timeoutMs);
  } catch {
    throw new Error(`timed out waiting for ${what}: ${id} has ${name}="${last}", expected ${JSON.stringify(wanted)}`);
  }
  return last;
}

async function visible(page, id) {
  return page.$eval(byId(id), (element) => {
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden';
  }).catch(() => false);
}

async function click(page, id, what = id) {
  const element = await page.waitForSelector(byId(id), { visible: true, timeout: 60_000 }).catch(() => null);
  check(element, `no visible ${what} (${byId(id)})`);
  await element.tap();
}

// Drags the slide-to-lock handle across its track with a finger (touch events,
// which Chromium also delivers as pointer events), past the commit threshold.
async function slideToLock(page) {
  const track = await page.waitForSelector(byId('slide-track'), { visible: true, timeout: 60_000 });
  await waitFor(async () => (await track.evaluate((element) => element.getAttribute('aria-disabled'))) !== 'true',
    'the slider to be enabled');
  const thumb = await page.waitForSelector(byId('slide-thumb'), { visible: true });
  const trackBox = await track.boundingBox();
  const thumbBox = await thumb.boundingBox();
  const y = thumbBox.y + thumbBox.height / 2;
  const from = thumbBox.x + thumbBox.width / 2;
  const to = trackBox.x + trackBox.width - 1;
  await page.touchscreen.touchStart(from, y);
  for (let i = 1; i <= 20; ++i) {
    await page.touchscreen.touchMove(from + ((to - from) * i) / 20, y);
    await sleep(15);
  }
  await page.touchscreen.touchEnd();
}

// Hides the page behind another tab and brings it back, as a phone does when
// its user switches apps: the page sees visibilitychange hidden, then visible.
async function toBackgroundAndBack(browser, page, whileHidden = async () => {}) {
  const other = await browser.newPage();
  await other.bringToFront();
  await waitFor(() => page.evaluate(() => document.visibilityState === 'hidden'), 'the page to be hidden');
  await whileHidden();
  await page.bringToFront();
  await waitFor(() => page.evaluate(() => document.visibilityState === 'visible'), 'the page to be visible');
  await other.close();
}

async function main() {
  let page;
  let browser;
  const sockets = { opened: 0, closed: 0, open: new Set(), frames: 0 };

  // Asks for the status and waits for the next frame from the agent.
  const refreshStatus = async () => {
    const before = sockets.frames;
    await click(page, 'status-refresh');
    await waitFor(() => sockets.frames > before, 'a frame from the agent after asking for the status');
    await waitForAttribute(page, 'status-freshness', 'data-fresh', 'true', 'a fresh status');
  };

  await step('relay, agent and pairing code', async () => {
    check(fs.existsSync(path.join(harness.webRoot, 'index.html')),
      `no built page at ${harness.webRoot} (npm run build in web/)`);
    await harness.startRelay();
    harness.calibrate();
    await harness.startAgentPairing();
    note(`relay ${harness.origin}, pairing offer for "${harness.offer.name}"`);
  });

  await step('browser on the relay\'s origin', async () => {
    browser = await harness.launchBrowser({ camera: harness.cameraVideo() });
    await scan.watch(browser);
    page = await browser.newPage();
    const client = await page.createCDPSession();
    await client.send('Network.enable');
    client.on('Network.webSocketHandshakeResponseReceived', ({ requestId, response }) => {
      if (response.status === 101) {
        sockets.opened += 1;
        sockets.open.add(requestId);
      }
    });
    client.on('Network.webSocketFrameReceived', () => {
      sockets.frames += 1;
    });
    client.on('Network.webSocketClosed', ({ requestId }) => {
      if (sockets.open.delete(requestId)) sockets.closed += 1;
    });
    const response = await page.goto(`${harness.origin}/`, { waitUntil: 'load', timeout: 60_000 });
    check(response && response.ok(), `the page did not load: HTTP ${response?.status()}`);
    check(response.securityDetails() !== null, 'the page was not loaded over TLS');
    check(await page.evaluate(() => window.isSecureContext), 'the origin is not a secure context');
    await page.waitForSelector(byId('screen-computers'), { timeout: 60_000 });
    check(await page.$(byId('computers-empty')), 'a fresh browser shows no "nothing paired" text');
  });

  await step('add a computer by scanning its QR code', async () => {
    await click(page, 'add-computer');
    await page.waitForSelector(byId('screen-pair'), { timeout: 60_000 });
    await click(page, 'pair-scan-start');
    await page.waitForSelector(byId('pair-preview'), { visible: true, timeout: 60_000 })
      .catch(async () => {
        throw new Error(`the camera did not read the code; camera message: ` +
          `"${await page.$eval(byId('pair-camera-message'), (e) => e.textContent).catch(() => '')}", error: ` +
          `"${await page.$eval(byId('pair-error'), (e) => e.textContent).catch(() => '')}"`);
      });
    const name = await page.$eval(byId('pair-computer-name'), (element) => element.textContent);
    check(name.includes(harness.offer.name), `the preview names "${name}", the agent is "${harness.offer.name}"`);
    await click(page, 'pair-confirm');
    await page.waitForSelector(byId('pair-done'), { visible: true, timeout: 90_000 });
    await waitFor(() => harness.logOf('agent').includes('Paired with the controller'), 'the agent to confirm the pairing');
    // Both ends show the same fingerprints: the agent prints them in its log.
    const phone = await page.$eval(byId('pair-fingerprint-phone'), (element) => element.textContent.trim()).catch(() => '');
    if (phone) {
      const compact = (text) => text.replace(/[^0-9a-f]/gi, '').toUpperCase();
      check(compact(harness.logOf('agent')).includes(compact(phone)),
        'the phone\'s fingerprint on the page is not the one the agent shows');
    }
  });

  await step('status: unlocked and fresh', async () => {
    await click(page, 'pair-open-status');
    await page.waitForSelector(byId('screen-status'), { timeout: 60_000 });
    await waitForAttribute(page, 'status-state', 'data-state', 'unlocked', 'the status to read unlocked');
    await waitForAttribute(page, 'status-freshness', 'data-fresh', 'true', 'the status to be fresh');
    check(sockets.opened >= 1, 'no WebSocket was opened to the relay');
  });

  await step('slide to lock: confirmed', async () => {
    await slideToLock(page);
    await waitForAttribute(page, 'lock-outcome', 'data-outcome', 'confirmed', 'the first lock\'s outcome', 90_000);
    await waitForAttribute(page, 'status-state', 'data-state', 'locked', 'the status to read locked');
  });

  await step('slide again: alreadyLocked', async () => {
    // The lock result's revision is not the agent's latest once it has seen the
    // lock happen; the status a user sees before sliding again is.
    await refreshStatus();
    await slideToLock(page);
    await waitForAttribute(page, 'lock-outcome', 'data-outcome', 'alreadyLocked', 'the second lock\'s outcome', 90_000);
    harness.session('unlock');
    await refreshStatus();
    await waitForAttribute(page, 'status-state', 'data-state', 'unlocked', 'the status after the simulated user unlocked');
  });

  await step('background closes the socket, foreground reopens it', async () => {
    const openedBefore = sockets.opened;
    const closedBefore = sockets.closed;
    check(sockets.open.size === 1, `expected one open socket, found ${sockets.open.size}`);
    await toBackgroundAndBack(browser, page, async () => {
      await waitFor(() => sockets.closed > closedBefore && sockets.open.size === 0,
        'the socket to close while the page is hidden');
    });
    await waitFor(() => sockets.opened > openedBefore && sockets.open.size === 1,
      'a new socket after the page came back');
    await waitForAttribute(page, 'status-freshness', 'data-fresh', 'true', 'a fresh status after coming back');
    await waitForAttribute(page, 'status-state', 'data-state', 'unlocked', 'the status after coming back');
  });

  await step('access lock with a platform authenticator', async () => {
    const client = await page.createCDPSession();
    await client.send('WebAuthn.enable', { enableUI: false });
    const { authenticatorId } = await client.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true,
      },
    });
    const signCount = async () => {
      const { credentials } = await client.send('WebAuthn.getCredentials', { authenticatorId });
      return credentials.reduce((sum, credential) => sum + credential.signCount, 0);
    };
    await click(page, 'nav-settings');
    await page.waitForSelector(byId('screen-settings'), { timeout: 60_000 });
    await click(page, 'settings-access-lock');
    // The box is ticked at once; the credential is made after it.
    await waitFor(async () => (await client.send('WebAuthn.getCredentials', { authenticatorId })).credentials.length === 1,
      'switching the access lock on to register one credential').catch(async (error) => {
      const message = await page.$eval(byId('settings-access-message'), (element) => element.textContent).catch(() => '');
      throw new Error(`${error.message}; the page says "${message}"`);
    });
    await waitFor(() => page.$eval(byId('settings-access-lock'), (element) => element.checked), 'the access lock to stay on');
    // The page keeps "the access lock is on" in localStorage (its only other entry
    // is a chosen language, none here) once the credential is made.
    await waitFor(() => page.evaluate(() => localStorage.length > 0), 'the page to remember the access lock');

    // Verified user: back from the background, the page asks and opens.
    let before = await signCount();
    await toBackgroundAndBack(browser, page);
    await waitFor(async () => (await signCount()) > before, 'the page to ask the authenticator on return');
    await waitFor(async () => !(await page.$(byId('screen-access'))), 'access to be granted');

    // Not verified: the page stays closed, also when asked again.
    await client.send('WebAuthn.setUserVerified', { authenticatorId, isUserVerified: false });
    before = await signCount();
    await toBackgroundAndBack(browser, page);
    await page.waitForSelector(byId('screen-access'), { timeout: 60_000 });
    await waitFor(() => visible(page, 'access-message'), 'the reason access is closed');
    await sleep(1000);
    check(await page.$(byId('screen-access')), 'access opened without user verification');
    await click(page, 'access-unlock');
    await sleep(1000);
    check(await page.$(byId('screen-access')), 'access opened after a second attempt without user verification');
    check(!(await page.$(byId('slide-track'))), 'the slider is reachable while access is closed');

    // Verified again: the user's own retry opens it.
    await client.send('WebAuthn.setUserVerified', { authenticatorId, isUserVerified: true });
    await click(page, 'access-unlock');
    await waitFor(async () => !(await page.$(byId('screen-access'))), 'access after a verified retry');
  });

  await step('offline: the shell from the service worker', async () => {
    await waitFor(() => page.evaluate(() => navigator.serviceWorker?.controller !== null),
      'the service worker to control the page', 60_000).catch(async () => {
      // A worker that does not claim open pages controls them from the next load.
      await page.reload({ waitUntil: 'load' });
      await waitFor(() => page.evaluate(() => navigator.serviceWorker?.controller !== null),
        'the service worker to control the page after a reload');
    });
    await page.setOfflineMode(true);
    for (const target of browser.targets().filter((t) => t.type() === 'service_worker')) {
      const worker = await target.createCDPSession();
      await worker.send('Network.enable');
      await worker.send('Network.emulateNetworkConditions',
        { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    }
    const response = await page.reload({ waitUntil: 'load', timeout: 60_000 });
    check(response === null || response.fromServiceWorker(), 'the offline page did not come from the service worker');
    // Navigations go to the network first; without one the worker answers with
    // its cached offline page.
    await page.waitForSelector(byId('screen-offline'), { timeout: 60_000 });
    await page.setOfflineMode(false);
  });

  await step('no secret in the console, the relay log or any request', async () => {
    const token = scan.items
      .filter((item) => item.header === 'sec-websocket-protocol')
      .map((item) => item.text.split(',').map((part) => part.trim()).find((part) => part.startsWith('brimvale.bearer.')))
      .find(Boolean)?.slice('brimvale.bearer.'.length);
    check(token, 'the socket\'s handshake carried no bearer token');
    const storage = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    const isClaim = (item) => scan.urlOf(item).includes('/claim');
    const secrets = {
      'the pair secret': { value: harness.offer.pairSecret },
      'the pair token': { value: harness.offer.pairToken, allowed: (item) => item.header === 'authorization' && isClaim(item) },
      'the route token': {
        value: harness.offer.routeToken,
        allowed: (item) => (item.header === 'x-brimvale-route' && isClaim(item)) || item.header === 'sec-websocket-protocol',
      },
      'the controller\'s token': { value: token, allowed: (item) => item.header === 'sec-websocket-protocol' },
      'the pairing link': { value: harness.link.slice(harness.link.indexOf('#') + 1) },
    };
    const findings = scan.findings(secrets, {
      'the relay log': harness.logOf('relay'),
      'Chromium\'s log': harness.logOf('chromium'),
      localStorage: storage,
    });
    check(findings.length === 0, `secrets found: ${findings.join('; ')}`);
    // The watch saw the credentials where they belong, so it would see them elsewhere.
    check(scan.items.some((item) => item.header === 'authorization' && isClaim(item) && item.text.includes(harness.offer.pairToken)),
      'the claim\'s Authorization header was not recorded (the network watch is broken)');
    check(scan.items.some((item) => item.kind === 'frame'), 'no WebSocket frame was recorded');
  });
}

let status = 0;
try {
  await main();
  note(`passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} catch (error) {
  status = 1;
  process.stderr.write(`web controller end-to-end test failed at step "${currentStep}": ${error.message}\n`);
  // The logs are shown with every secret the test knows blanked out.
  const secrets = [harness.link, harness.offer?.pairSecret, harness.offer?.pairToken, harness.offer?.routeToken]
    .filter(Boolean);
  const redact = (text) => secrets.reduce((out, secret) => out.split(secret).join('<secret>'), text);
  for (const name of ['relay', 'agent', 'chromium']) {
    const log = redact(harness.logOf(name)).split('\n').filter((line) => !line.includes('brimvale://pair#') && !/[█▀▄]/.test(line));
    process.stderr.write(`--- last lines of ${name}.log\n${log.slice(-25).join('\n')}\n`);
  }
} finally {
  await harness.stop();
}
process.exit(status);

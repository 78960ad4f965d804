// Measures the browser controller against the command-line controller in the
// same run (scripts/bench-web builds what it needs and starts it):
//   - the status round trip through the real relay and agent: the page's request
//     frame sent to its reply received (Chromium's own network timestamps), next
//     to agent_status_round_trip's send to opened reply; goal: p50 ratio <= 1.5
//     for a tap on the refresh button against brimvale-ctl's requests sent back to
//     back;
//   - where that time goes, as two more figures: the page's own request (the
//     status poll's path, no input event), and brimvale-ctl's requests spaced 50 ms
//     apart like the page's. After a tap or click, Chromium runs the page's other
//     tasks, the socket's incoming message among them, only once the next frame
//     is drawn (its DeferRendererTasksAfterInput feature), so a reply that comes
//     back within a frame waits for it; and a request after a pause wakes every
//     process on the way from idle;
//   - the page's time to interactive on the loopback relay, in the browser
//     (performance.now() when the first screen is in the DOM, after a cold and a
//     warm load); goal < 1 s.
//
//   node web/test/e2e/bench-web.mjs BUILD_FOLDER [RUNS] [ROUNDS]
//
// Each run is a fresh system: its own relay, and its own private Secret Service
// (scripts/with-secret-service runs this file again with --one-run), because
// the agent keeps its pairing in the keyring.

import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { Harness, sourceDir, waitFor } from './harness.mjs';

const oneRunOnly = process.argv[2] === '--one-run';
const argv = oneRunOnly ? process.argv.slice(1) : process.argv;
const binaryDir = path.resolve(argv[2] ?? 'build/bench-web');
const runs = Number(argv[3] ?? 3);
const rounds = Number(argv[4] ?? 50);
const byId = (id) => `[data-testid="${id}"]`;
// The page waits this long between its rounds; the paced reference does too.
const pauseMs = 50;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

// The command-line controller's round trip, paired with the agent's current link;
// requests back to back, or `pause` ms apart.
function referenceRoundTrip(harness, pause = 0) {
  const [command, args] = harness.withTestHost(path.join(binaryDir, 'bench/agent/agent_status_round_trip'),
    [harness.file('link'), String(rounds), String(pause)]);
  const result = spawnSync(command, args, {
    encoding: 'utf8',
    env: { ...process.env, SSL_CERT_FILE: harness.caFile },
    timeout: 300_000,
  });
  if (result.status !== 0) throw new Error(`agent_status_round_trip failed: ${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

// Time to interactive in the page: when the first screen is in the DOM, on the
// page's own clock (0 = the navigation's start).
const markReady = () => {
  const mark = () => {
    if (!window.__brimvaleReady && document.querySelector('[data-testid^="screen-"]')) {
      window.__brimvaleReady = performance.now();
      return true;
    }
    return false;
  };
  if (!mark()) new MutationObserver((_, observer) => mark() && observer.disconnect())
    .observe(document, { childList: true, subtree: true });
};

async function timeToInteractive(page, load) {
  await load();
  return waitFor(() => page.evaluate(() => window.__brimvaleReady), 'the first screen', 60_000);
}

async function oneRun(number) {
  const harness = new Harness({ binaryDir, webRoot: process.env.BRIMVALE_WEB_ROOT ?? path.join(sourceDir, 'web/dist') });
  try {
    await harness.startRelay(['--frame-rate', '100000', '--frame-burst', '100000']);
    harness.calibrate();
    await harness.startAgentPairing();
    const reference = referenceRoundTrip(harness);
    // A new offer for each controller: the agent pairs with one at a time.
    await harness.revokeAgent();
    await harness.startAgentPairing();
    const paced = referenceRoundTrip(harness, pauseMs);
    await harness.revokeAgent();
    await harness.startAgentPairing();

    const browser = await harness.launchBrowser();
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(markReady);
    const cold = await timeToInteractive(page, () => page.goto(`${harness.origin}/`, { waitUntil: 'load' }));
    await waitFor(() => page.evaluate(() => navigator.serviceWorker?.controller !== null), 'the service worker', 60_000)
      .catch(() => {});
    const warm = await timeToInteractive(page, () => page.reload({ waitUntil: 'load' }));

    // Pair by pasting the link, as the test does by scanning it.
    await page.tap(byId('add-computer'));
    await page.waitForSelector(byId('pair-link-input'), { visible: true, timeout: 60_000 });
    await page.$eval(byId('pair-link-input'), (input, link) => {
      input.value = link;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, harness.link);
    await page.tap(byId('pair-link-submit'));
    await page.waitForSelector(byId('pair-confirm'), { visible: true, timeout: 60_000 });
    await page.tap(byId('pair-confirm'));
    await page.waitForSelector(byId('pair-open-status'), { visible: true, timeout: 90_000 });
    await page.tap(byId('pair-open-status'));
    await waitFor(async () => (await page.$eval(byId('status-freshness'), (e) => e.dataset.fresh).catch(() => '')) === 'true',
      'a fresh status');

    const client = await page.createCDPSession();
    const sent = [];
    const received = [];
    client.on('Network.webSocketFrameSent', ({ timestamp }) => sent.push(timestamp));
    client.on('Network.webSocketFrameReceived', ({ timestamp }) => received.push(timestamp));
    await client.send('Network.enable');
    // `ask` makes the page send one status request.
    const measure = async (ask) => {
      const samples = [];
      for (let round = 0; round < rounds; ++round) {
        const before = sent.length;
        await ask();
        const request = await waitFor(() => sent[before], 'the status request frame', 30_000);
        const reply = await waitFor(() => received.find((time) => time >= request), 'the status reply frame', 30_000);
        samples.push((reply - request) * 1000);
        await sleep(pauseMs);
      }
      return samples;
    };
    const tapped = await measure(() => page.tap(byId('status-refresh')));
    // The same handler, run by the page itself: no input event, as for its status poll.
    const unprompted = await measure(() => page.$eval(byId('status-refresh'), (button) => button.click()));
    return {
      number,
      reference: reference.p50,
      paced: paced.p50,
      browser: percentile(tapped, 0.5),
      browserP99: percentile(tapped, 0.99),
      unprompted: percentile(unprompted, 0.5),
      cold,
      warm,
    };
  } finally {
    await harness.stop();
  }
}

if (oneRunOnly) {
  console.log(JSON.stringify(await oneRun(1)));
  process.exit(0);
}
const results = [];
for (let run = 1; run <= runs; ++run) {
  const child = spawnSync(path.join(sourceDir, 'scripts/with-secret-service'),
    [process.execPath, fileURLToPath(import.meta.url), '--one-run', binaryDir, '1', String(rounds)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 600_000 });
  if (child.status !== 0) throw new Error(`run ${run} failed (exit ${child.status})`);
  const result = JSON.parse(child.stdout.trim().split('\n').pop());
  results.push(result);
  const ratio = result.browser / result.reference;
  console.log(`run ${run}: status round trip p50 browser ${result.browser.toFixed(2)} ms (p99 ${result.browserP99.toFixed(2)}), ` +
    `brimvale-ctl ${result.reference.toFixed(2)} ms, ratio ${ratio.toFixed(2)} (goal <= 1.5: ${ratio <= 1.5 ? 'met' : 'missed'}); ` +
    `without input ${result.unprompted.toFixed(2)} ms, brimvale-ctl paced ${result.paced.toFixed(2)} ms, ` +
    `ratio ${(result.unprompted / result.paced).toFixed(2)}; ` +
    `time to interactive cold ${result.cold.toFixed(0)} ms, warm ${result.warm.toFixed(0)} ms (goal < 1000: ${result.cold < 1000 ? 'met' : 'missed'})`);
}
const ratios = results.map((r) => r.browser / r.reference);
const pacedRatios = results.map((r) => r.unprompted / r.paced);
const worstTTI = Math.max(...results.map((r) => r.cold));
console.log(`status round trip ratio over ${runs} runs: ${ratios.map((r) => r.toFixed(2)).join(', ')} -> ` +
  `${ratios.every((r) => r <= 1.5) ? 'met' : 'missed'}`);
console.log(`without input, against brimvale-ctl paced like the page, ratio over ${runs} runs: ` +
  `${pacedRatios.map((r) => r.toFixed(2)).join(', ')}`);
console.log(`time to interactive (cold) over ${runs} runs: ${results.map((r) => r.cold.toFixed(0)).join(', ')} ms -> ` +
  `${worstTTI < 1000 ? 'met' : 'missed'}`);

// Screenshots of the web controller's screens, to look at and for the README.
// Builds the scripted preview (src/ui/preview.ts) with the real shell and style,
// serves it on localhost and photographs each screen with Debian's chromium at
// phone size (390 × 844), light and dark, Chinese and English, at device scale 1
// and 2. The slide and the lock outcome are produced by dragging the real slider.
//   node scripts/screenshots.mjs [--out DIR] [--scale 1,2]
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && args[i + 1] ? args[i + 1] : fallback;
};
const out = option('--out', join(web, '.build', 'screenshots'));
const scales = option('--scale', '1,2').split(',').map(Number);
const only = option('--only', '');
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
if (!existsSync(browserPath)) {
  console.error(`screenshots: ${browserPath} is missing (apt-get install chromium)`);
  process.exit(1);
}

const site = mkdtempSync(join(tmpdir(), 'brimvale-preview-'));
const built = spawnSync(process.execPath, [join(web, 'scripts', 'build.mjs'), '--out', site, '--entry', join(web, 'src', 'ui', 'preview.ts')], {
  stdio: 'inherit',
});
if (built.status !== 0) process.exit(built.status ?? 1);

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.webmanifest': 'application/manifest+json' };
const server = createServer((request, response) => {
  const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
  const file = join(site, path === '/' ? 'index.html' : path);
  try {
    const body = readFileSync(file);
    response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': "default-src 'self'; connect-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'" });
    response.end(body);
  } catch {
    response.writeHead(404);
    response.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'brimvale-chromium-'));
const browser = await puppeteer.launch({
  executablePath: browserPath,
  headless: true,
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`],
});

mkdirSync(out, { recursive: true });
const problems = [];

async function slide(page, fraction, release) {
  const thumb = await page.$('[data-testid="slide-thumb"]');
  const track = await page.$('[data-testid="slide-track"]');
  const t = await thumb.boundingBox();
  const k = await track.boundingBox();
  const x0 = t.x + t.width / 2;
  const y = t.y + t.height / 2;
  const travel = k.width - t.width - 8;
  await page.mouse.move(x0, y);
  await page.mouse.down();
  const steps = 12;
  for (let i = 1; i <= steps; i++) await page.mouse.move(x0 + (travel * fraction * i) / steps, y + i * 0.5);
  if (release) await page.mouse.up();
}

const shots = [
  { name: 'computers', scene: 'computers' },
  { name: 'empty', scene: 'empty' },
  { name: 'pair', scene: 'pair' },
  { name: 'pair-check', scene: 'pair-preview' },
  { name: 'pair-progress', scene: 'pair-progress' },
  { name: 'status', scene: 'status' },
  { name: 'slide', scene: 'status', act: (page) => slide(page, 0.55, false) },
  { name: 'outcome-confirmed', scene: 'status', act: async (page) => { await slide(page, 1, true); await new Promise((r) => setTimeout(r, 1400)); } },
  { name: 'outcome-session-changed', scene: 'status', extra: '&outcome=sessionChanged', act: async (page) => { await slide(page, 1, true); await new Promise((r) => setTimeout(r, 1400)); } },
  { name: 'uncalibrated', scene: 'status', extra: '&calibrated=false&accessibility=false' },
  { name: 'settings', scene: 'settings' },
  { name: 'access', scene: 'access' },
];

for (const lang of ['zh', 'en']) {
  for (const theme of ['light', 'dark']) {
    for (const scale of scales) {
      for (const shot of shots) {
        if (only && !shot.name.includes(only)) continue;
        const page = await browser.newPage();
        page.on('pageerror', (e) => problems.push(`${shot.name}: ${e.message}`));
        page.on('console', (m) => {
          if (m.type() === 'error') problems.push(`${shot.name}: ${m.text()}`);
        });
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
        await page.setViewport({ width: 390, height: 844, deviceScaleFactor: scale, isMobile: true, hasTouch: false });
        await page.goto(`${origin}/#scene=${shot.scene}&lang=${lang}${shot.extra ?? ''}`, { waitUntil: 'load' });
        await page.waitForSelector('html[data-ready="true"]', { timeout: 10000 });
        await new Promise((r) => setTimeout(r, 400));
        if (shot.act) await shot.act(page);
        // What a person would trip over: a page wider than the phone, or a control
        // without a name (for a screen reader) or a test id (for the end-to-end test).
        const layout = await page.evaluate(() => {
          const found = [];
          if (document.documentElement.scrollWidth > window.innerWidth) found.push(`page is ${document.documentElement.scrollWidth}px wide`);
          for (const element of document.querySelectorAll('button, input, select, textarea, a, [role="slider"]')) {
            const id = element.getAttribute('data-testid');
            const labelled = element.id && document.querySelector(`label[for="${element.id}"]`);
            const name = element.getAttribute('aria-label') || (labelled && labelled.textContent.trim()) || element.textContent.trim();
            if (!id) found.push(`${element.tagName.toLowerCase()} "${name}" has no data-testid`);
            if (!name) found.push(`${element.tagName.toLowerCase()} ${id} has no accessible name`);
          }
          return found;
        });
        for (const problem of layout) problems.push(`${shot.name} (${lang}, ${theme}, ${scale}x): ${problem}`);
        const file = join(out, `${shot.name}-${lang}-${theme}@${scale}x.png`);
        await page.screenshot({ path: file });
        await page.close();
      }
    }
  }
}

// The offline page, once per theme.
for (const theme of ['light', 'dark']) {
  const page = await browser.newPage();
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1, isMobile: true });
  await page.goto(`${origin}/offline.html`, { waitUntil: 'load' });
  await page.screenshot({ path: join(out, `offline-${theme}@1x.png`) });
  await page.close();
}

await browser.close();
server.close();
rmSync(profile, { recursive: true, force: true });
rmSync(site, { recursive: true, force: true });
if (problems.length > 0) {
  console.error(`screenshots: the page reported problems:\n${problems.join('\n')}`);
  process.exit(1);
}
console.log(`screenshots in ${out}`);

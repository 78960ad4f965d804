// Builds the web controller into dist/, the folder brimvale-relay serves at "/":
//   app.<hash>.js, app.<hash>.css   the bundle and its style, named by content
//   index.html, offline.html        no inline script or style (the relay's CSP is 'self' only)
//   sw.js                           caches the shell under a name made from the build's hash
//   manifest.webmanifest, icons/    icons drawn here from the desktop's one lock glyph definition
//   node scripts/build.mjs [--out DIR] [--entry src/other.ts]
// The second form is for layout checks: it builds another entry (a scripted
// backend) into another folder with the same shell.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync, renameSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnSync } from 'node:child_process';
import { build } from 'esbuild';
import { iconPng, iconSvg, lockGlyph, pathData, readDefinition } from './glyph.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && args[i + 1] ? args[i + 1] : fallback;
};
const out = option('--out', join(web, 'dist'));
const entry = option('--entry', join(web, 'src', 'main.ts'));
const glyphSource = join(web, '..', 'app', 'brand', 'lock_glyph_path.cpp');

// The brand colour of the desktop's application icon tile.
const brandTile = '#1f5c99';
const themeLight = '#ffffff';
const themeDark = '#1c1c1e';

const gen = spawnSync(process.execPath, [join(web, 'scripts', 'gen-l10n.mjs')], { stdio: 'inherit' });
if (gen.status !== 0) process.exit(gen.status ?? 1);

const definition = readDefinition(glyphSource);
const locked = lockGlyph(definition, false);
const unlocked = lockGlyph(definition, true);

// The glyph's path data reaches the views as a module the build provides.
const glyphPlugin = {
  name: 'brimvale-glyph',
  setup(b) {
    b.onResolve({ filter: /^brimvale:glyph$/ }, () => ({ path: 'glyph', namespace: 'brimvale' }));
    b.onLoad({ filter: /.*/, namespace: 'brimvale' }, () => ({
      contents:
        `export const lockedShackle = ${JSON.stringify(pathData(locked.shackle.commands))};\n` +
        `export const unlockedShackle = ${JSON.stringify(pathData(unlocked.shackle.commands))};\n` +
        `export const body = ${JSON.stringify(pathData(locked.body.commands))};\n`,
      loader: 'js',
    }));
  },
};

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'icons'), { recursive: true });

const common = {
  bundle: true,
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  outdir: out,
  metafile: true,
  logLevel: 'warning',
  charset: 'utf8',
};
const js = await build({
  ...common,
  entryPoints: { app: entry },
  entryNames: '[name].[hash]',
  format: 'esm',
  target: ['es2022', 'chrome111', 'safari16.4', 'firefox115'],
  plugins: [glyphPlugin],
});
const css = await build({
  ...common,
  entryPoints: { app: join(web, 'src', 'ui', 'style.css') },
  entryNames: '[name].[hash]',
  target: ['chrome111', 'safari16.4', 'firefox115'],
});
const outputName = (result, extension) => {
  const file = Object.keys(result.metafile.outputs).find((f) => f.endsWith(extension));
  if (!file) throw new Error(`no ${extension} output`);
  return relative(out, join(process.cwd(), file)).replaceAll('\\', '/');
};
const appJs = outputName(js, '.js');
const appCss = outputName(css, '.css');

// ---- icons --------------------------------------------------------------------
const icons = [
  // [file, size, rounded tile, glyph share]: full-bleed tiles for the systems that cut their own shape;
  // maskable icons keep the glyph inside the central 80 % safe zone.
  ['icons/icon-192.png', 192, true, 0.62],
  ['icons/icon-512.png', 512, true, 0.62],
  ['icons/maskable-512.png', 512, false, 0.7],
  ['icons/apple-touch-icon.png', 180, false, 0.62],
];
for (const [file, size, rounded, glyphScale] of icons) {
  writeFileSync(join(out, file), iconPng(definition, { size, tile: brandTile, rounded, glyphScale }));
}
writeFileSync(join(out, 'icons', 'icon.svg'), iconSvg(definition, brandTile));

// ---- documents ----------------------------------------------------------------
const head = (title) => `<!doctype html>
<html lang="zh-Hans">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="color-scheme" content="light dark">
<meta name="theme-color" content="${themeLight}" media="(prefers-color-scheme: light)">
<meta name="theme-color" content="${themeDark}" media="(prefers-color-scheme: dark)">
<meta name="referrer" content="no-referrer">
<meta name="mobile-web-app-capable" content="yes">
<meta name="apple-mobile-web-app-capable" content="yes">
<meta name="apple-mobile-web-app-title" content="Brimvale">
<title>${title}</title>
<link rel="manifest" href="/manifest.webmanifest">
<link rel="icon" href="/icons/icon.svg" type="image/svg+xml">
<link rel="icon" href="/icons/icon-192.png" sizes="192x192" type="image/png">
<link rel="apple-touch-icon" href="/icons/apple-touch-icon.png">
<link rel="stylesheet" href="/${appCss}">
`;
writeFileSync(
  join(out, 'index.html'),
  `${head('Brimvale')}<script type="module" src="/${appJs}"></script>
</head>
<body>
<div id="app"></div>
<noscript>Brimvale needs JavaScript. Brimvale 需要 JavaScript。</noscript>
</body>
</html>
`,
);
// The offline page cannot run the app (it may be all the worker has), so it says
// both languages at once: the Chinese text and its entry in the translation table.
const english = JSON.parse(
  readFileSync(join(web, 'src', 'l10n', 'generated.ts'), 'utf8').replace(/^[^{]*/s, '').replace(/;\s*$/, ''),
);
const both = (key) => {
  if (!Object.hasOwn(english, key)) throw new Error(`offline page: no English entry for ${key}`);
  return [key, english[key]];
};
const escapeHtml = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const [titleZh, titleEn] = both('需要网络连接');
const [bodyZh, bodyEn] = both('Brimvale 需要网络才能连接你的电脑。请连接网络后重新打开。');
const [retryZh, retryEn] = both('重试');
const brandGlyph =
  '<svg class="glyph brand-glyph" viewBox="0 0 1024 1024" aria-hidden="true">' +
  `<path fill-rule="nonzero" d="${pathData(locked.shackle.commands)}"/><path fill-rule="evenodd" d="${pathData(locked.body.commands)}"/></svg>`;
writeFileSync(
  join(out, 'offline.html'),
  `${head('Brimvale')}</head>
<body>
<div id="app">
<header class="bar"><span class="icon-spacer"></span><div class="brand">${brandGlyph}<span class="wordmark">Brimvale</span></div><span class="icon-spacer"></span></header>
<div class="content">
<main class="screen" data-testid="screen-offline">
<section class="panel">
<h1 class="title" lang="zh-Hans">${escapeHtml(titleZh)}</h1>
<p class="body secondary" lang="zh-Hans">${escapeHtml(bodyZh)}</p>
<h1 class="title" lang="en">${escapeHtml(titleEn)}</h1>
<p class="body secondary" lang="en">${escapeHtml(bodyEn)}</p>
<a class="button prominent" href="/" data-testid="offline-retry">${escapeHtml(retryZh)} · ${escapeHtml(retryEn)}</a>
</section>
</main>
</div>
</div>
</body>
</html>
`,
);

writeFileSync(
  join(out, 'manifest.webmanifest'),
  JSON.stringify(
    {
      name: 'Brimvale',
      short_name: 'Brimvale',
      description: '从手机查看并锁定你的电脑。 See and lock your computer from your phone.',
      id: '/',
      start_url: '/',
      scope: '/',
      display: 'standalone',
      orientation: 'portrait',
      background_color: themeLight,
      theme_color: brandTile,
      lang: 'zh-Hans',
      icons: [
        { src: '/icons/icon-192.png', sizes: '192x192', type: 'image/png', purpose: 'any' },
        { src: '/icons/icon-512.png', sizes: '512x512', type: 'image/png', purpose: 'any' },
        { src: '/icons/maskable-512.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
        { src: '/icons/icon.svg', sizes: 'any', type: 'image/svg+xml', purpose: 'any' },
      ],
    },
    null,
    2,
  ) + '\n',
);

// ---- service worker -----------------------------------------------------------
const shell = ['/', '/index.html', '/offline.html', `/${appJs}`, `/${appCss}`, '/manifest.webmanifest', ...icons.map(([f]) => `/${f}`), '/icons/icon.svg'];
const version = createHash('sha256')
  .update(shell.join('\n'))
  .update(readFileSync(join(out, 'index.html')))
  .update(readFileSync(join(out, 'offline.html')))
  .digest('hex')
  .slice(0, 16);
writeFileSync(
  join(out, 'sw.js'),
  `// Generated by scripts/build.mjs. Caches the app shell of build ${version}.
// The relay's API and socket (/v1/...) are never cached or answered from a cache.
const cacheName = 'brimvale-shell-${version}';
const shell = ${JSON.stringify(shell)};
self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(cacheName).then((cache) => cache.addAll(shell)).then(() => self.skipWaiting()));
});
self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((names) => Promise.all(names.filter((n) => n.startsWith('brimvale-shell-') && n !== cacheName).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});
self.addEventListener('fetch', (event) => {
  const request = event.request;
  const url = new URL(request.url);
  if (request.method !== 'GET' || url.origin !== self.location.origin || url.pathname.startsWith('/v1/')) return;
  if (request.mode === 'navigate') {
    // The page is fetched fresh when the network is there, so a new build shows at
    // once; without a network the offline page says why nothing works.
    event.respondWith(fetch(request).catch(() => caches.match('/offline.html', { cacheName })));
    return;
  }
  if (!shell.includes(url.pathname)) return;
  event.respondWith(caches.match(request, { cacheName }).then((hit) => hit || fetch(request)));
});
`,
);

const listing = readdirSync(out, { recursive: true }).filter((f) => !String(f).endsWith('/')).sort();
console.log(`web build ${version} → ${relative(process.cwd(), out) || '.'}: ${listing.join(', ')}`);

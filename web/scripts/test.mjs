// The web controller's unit tests: generates the text table, type-checks the whole
// package, bundles each test/unit/*.test.ts with esbuild (Node 18 and 20 cannot run
// TypeScript themselves) and runs the bundles with Node's test runner.
//   node scripts/test.mjs [--no-typecheck] [name filter...]
// BRIMVALE_WEB_VECTORS / BRIMVALE_WEB_SEALED (set by CTest) point the vector test
// at the file the C++ core wrote and at the file it writes back; BRIMVALE_WEB_OUT
// is where the bundles go (default web/.build/unit).
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
if (!existsSync(join(web, 'node_modules', 'esbuild'))) {
  console.error('web/node_modules is missing: run `npm ci` in web/ (scripts/install-deps does)');
  process.exit(1);
}
const { build } = await import('esbuild');
const args = process.argv.slice(2);
const typecheck = !args.includes('--no-typecheck');
const filters = args.filter((a) => !a.startsWith('--'));

function run(command, commandArgs) {
  const result = spawnSync(command, commandArgs, { cwd: web, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run(process.execPath, [join(web, 'scripts', 'gen-l10n.mjs')]);
if (typecheck) run(process.execPath, [join(web, 'node_modules', 'typescript', 'bin', 'tsc'), '--noEmit', '-p', '.']);

const unit = join(web, 'test', 'unit');
const tests = readdirSync(unit)
  .filter((f) => f.endsWith('.test.ts'))
  .filter((f) => filters.length === 0 || filters.some((x) => f.includes(x)))
  .sort();
if (tests.length === 0) {
  console.error('no unit tests matched');
  process.exit(1);
}
const out = process.env.BRIMVALE_WEB_OUT ?? join(web, '.build', 'unit');
// A file left by an earlier run must not pass for this run's output.
if (process.env.BRIMVALE_WEB_SEALED) rmSync(process.env.BRIMVALE_WEB_SEALED, { force: true });
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: tests.map((f) => join(unit, f)),
  outdir: out,
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: `node${process.versions.node.split('.')[0]}`,
  sourcemap: 'inline',
  outExtension: { '.js': '.mjs' },
  logLevel: 'warning',
});
// The protocol code takes Web Crypto from globalThis.crypto, as in the browser;
// Node 18 (Debian 12's) has it there only with this flag, later versions always.
const webCrypto = Number(process.versions.node.split('.')[0]) < 19 ? ['--experimental-global-webcrypto'] : [];
run(process.execPath, [...webCrypto, '--enable-source-maps', '--test', ...tests.map((f) => join(out, f.replace(/\.ts$/, '.mjs')))]);

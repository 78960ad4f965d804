import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { entries, setLanguage } from '../../src/l10n/l10n.js';
import { lockOutcomes } from '../../src/protocol/message.js';
import { fingerprintLines, outcomeText, updatedAgo } from '../../src/ui/format.js';
// @ts-expect-error: a build script without type declarations
import { iconPng, lockGlyph, pathData, readDefinition } from '../../scripts/glyph.mjs';

const web = process.cwd();

test('every text the screens show has its English entry, with the same placeholders', () => {
  const table = new Map(entries());
  const files = readdirSync(join(web, 'src', 'ui'))
    .filter((f) => f.endsWith('.ts') && f !== 'preview.ts')
    .map((f) => join(web, 'src', 'ui', f))
    .concat(join(web, 'src', 'main.ts'));
  const placeholders = (s: string) => s.match(/%(?:lld|d|@)/g)?.join(' ') ?? '';
  const missing: string[] = [];
  let seen = 0;
  for (const file of files) {
    for (const match of readFileSync(file, 'utf8').matchAll(/\b(?:text|format)\(\s*'((?:[^'\\]|\\.)*)'/g)) {
      const key = match[1]!;
      seen += 1;
      const english = table.get(key);
      if (english === undefined) missing.push(`${file}: ${key}`);
      else assert.equal(placeholders(english), placeholders(key), key);
    }
  }
  assert.ok(seen > 40, 'the scan found the screens\' texts');
  assert.deepEqual(missing, []);
});

test('each lock outcome, no answer and sending have their own sentence; only the locked ones read as success', () => {
  for (const language of ['zh', 'en']) {
    setLanguage(language);
    const shown = [...lockOutcomes, 'noAnswer', 'sending'] as const;
    const texts = shown.map((o) => outcomeText(o).text);
    assert.equal(new Set(texts).size, shown.length, texts.join(' | '));
    for (const o of shown) {
      assert.equal(outcomeText(o).tone === 'good', o === 'confirmed' || o === 'alreadyLocked', o);
    }
  }
  setLanguage(undefined);
});

test('age and fingerprint display', () => {
  setLanguage('en');
  assert.equal(updatedAgo(3.9), 'Updated 3 s ago');
  assert.equal(updatedAgo(-2), 'Updated 0 s ago');
  assert.equal(updatedAgo(61), 'Updated 1 min ago');
  setLanguage(undefined);
  const fingerprint = 'AAAAAAAA BBBBBBBB CCCCCCCC DDDDDDDD EEEEEEEE FFFFFFFF 00000000 11111111';
  assert.deepEqual(fingerprintLines(fingerprint), ['AAAAAAAA BBBBBBBB CCCCCCCC DDDDDDDD', 'EEEEEEEE FFFFFFFF 00000000 11111111']);
  assert.deepEqual(fingerprintLines('odd'), ['odd']);
});

test('the glyph read from the desktop definition draws what the desktop draws', () => {
  const definition = readDefinition(join(web, '..', 'app', 'brand', 'lock_glyph_path.cpp'));
  const locked = lockGlyph(definition, false);
  const open = lockGlyph(definition, true);
  // The same path text the desktop's own SVG writer is tested for.
  assert.ok(pathData(locked.shackle.commands).startsWith('M344 484 L344 356 C344 263 419 188 512 188 C605 188 680 263 680 356 L680 484 L608 484'));
  assert.ok(pathData(open.shackle.commands).startsWith('M344 484 L344 302 C344 209 419 134 512 134'));
  assert.ok(pathData(open.shackle.commands).includes('L680 332 L608 332'));
  const body = pathData(locked.body.commands);
  assert.ok(body.includes('M512 551 C486 551 465 572 465 598'));
  assert.equal(locked.body.fill, 'evenodd');
  // The continuous-corner body spans exactly its rectangle (260, 432, 504 × 384).
  const points = locked.body.commands.flatMap((c: { points: { x: number; y: number }[] }) => c.points);
  const xs = points.map((p: { x: number }) => p.x);
  const ys = points.map((p: { y: number }) => p.y);
  assert.deepEqual([Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)], [260, 764, 432, 816]);
});

test('an icon is a PNG of its size whose centre is the glyph and whose corner is the tile', () => {
  const definition = readDefinition(join(web, '..', 'app', 'brand', 'lock_glyph_path.cpp'));
  const size = 64;
  const png: Buffer = iconPng(definition, { size, tile: '#1f5c99', rounded: false, glyphScale: 0.62 });
  assert.deepEqual([...png.subarray(1, 4)], [...Buffer.from('PNG')]);
  assert.equal(png.readUInt32BE(16), size);
  assert.equal(png.readUInt32BE(20), size);
  const idat = png.indexOf('IDAT');
  const raw = inflateSync(png.subarray(idat + 4, idat + 4 + png.readUInt32BE(idat - 4)));
  const pixel = (x: number, y: number) => [...raw.subarray(y * (size * 4 + 1) + 1 + x * 4, y * (size * 4 + 1) + 5 + x * 4)];
  assert.deepEqual(pixel(0, 0), [0x1f, 0x5c, 0x99, 255]);
  // Inside the body, left of the keyhole: white.
  assert.deepEqual(pixel(Math.round(size * (0.19 + 0.62 * 0.35)), Math.round(size * (0.19 + 0.62 * 0.7))), [255, 255, 255, 255]);
});

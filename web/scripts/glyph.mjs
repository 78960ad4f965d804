// The Brimvale lock glyph for the web build. The glyph is defined once, in
// app/brand/lock_glyph_path.cpp, for the desktop windows, the tray and the packaged
// icons; this module reads its numbers from that file, so the web icons and the
// glyph inside the app cannot drift from it. The reader is strict: any change in
// the shape of that file that it does not understand stops the build instead of
// drawing something else.
//
// It also draws the glyph into PNG files without a browser or an image library:
// the paths are flattened to polygons and filled scanline by scanline with
// sub-pixel coverage, and the pixels are written as a PNG with Node's zlib.
import { readFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const number = String.raw`-?\d+(?:\.\d+)?`;

function fail(message) {
  throw new Error(`lock glyph: ${message} (app/brand/lock_glyph_path.cpp changed shape; update web/scripts/glyph.mjs)`);
}

function constant(source, name) {
  const match = new RegExp(String.raw`constexpr double ${name} = (${number});`).exec(source);
  if (!match) fail(`no constant ${name}`);
  return Number(match[1]);
}

function block(source, opening) {
  const start = source.indexOf(opening);
  if (start < 0) fail(`no "${opening}"`);
  const end = source.indexOf('};', start);
  return source.slice(start + opening.length, end);
}

// Evaluates the coordinate expressions the definition uses: a number, `d`, `e`,
// or a number minus or plus one of them.
function coordinate(text, variables) {
  const t = text.trim();
  const term = (s) => {
    const v = s.trim();
    if (/^-?\d+(\.\d+)?$/.test(v)) return Number(v);
    if (Object.hasOwn(variables, v)) return variables[v];
    return fail(`cannot read the coordinate "${text}"`);
  };
  const m = /^(.+?)\s*([-+])\s*([A-Za-z_]\w*|\d+(?:\.\d+)?)$/.exec(t);
  if (m) return m[2] === '-' ? term(m[1]) - term(m[3]) : term(m[1]) + term(m[3]);
  return term(t);
}

function commands(text, variables) {
  const out = [];
  const call = /(move|line|cubic|close)\(([^()]*(?:\{[^}]*\}[^()]*)*)\)/g;
  for (const m of text.matchAll(call)) {
    const kind = m[1];
    if (kind === 'close') {
      out.push({ kind, points: [] });
      continue;
    }
    if (kind === 'cubic') {
      const pairs = [...m[2].matchAll(/\{([^,}]+),([^}]+)\}/g)].map((p) => ({
        x: coordinate(p[1], variables),
        y: coordinate(p[2], variables),
      }));
      if (pairs.length !== 3) fail(`a cubic without three points: ${m[0]}`);
      out.push({ kind, points: pairs });
      continue;
    }
    const parts = m[2].split(',');
    if (parts.length !== 2) fail(`a ${kind} without one point: ${m[0]}`);
    out.push({ kind, points: [{ x: coordinate(parts[0], variables), y: coordinate(parts[1], variables) }] });
  }
  return out;
}

/** Reads the glyph's definition from the C++ source. */
export function readDefinition(path) {
  const source = readFileSync(path, 'utf8');
  const corner = Object.fromEntries(['reach', 'c1', 'c2', 'j1', 'j2', 'm1', 'm2'].map((n) => [n, constant(source, n)]));
  const ternary = (name) => {
    const m = new RegExp(String.raw`const double ${name} = unlocked \? (${number}) : (${number});`).exec(source);
    if (!m) fail(`no ${name}`);
    return { unlocked: Number(m[1]), locked: Number(m[2]) };
  };
  const d = ternary('d');
  const e = ternary('e');
  const shackleText = block(source, 'glyph.shackle.commands = {');
  const keyholeText = block(source, 'const std::vector<PathCommand> keyhole = {');
  const rect = new RegExp(
    String.raw`glyph\.body\.commands = continuousRoundedRect\((${number}), (${number}), (${number}), (${number}), (${number})\);`,
  ).exec(source);
  if (!rect) fail('no body rectangle');
  if (!/glyph\.shackle\.fill = FillRule::nonZero;/.test(source) || !/glyph\.body\.fill = FillRule::evenOdd;/.test(source)) {
    fail('fill rules changed');
  }
  return { corner, d, e, shackleText, keyholeText, rect: rect.slice(1, 6).map(Number) };
}

// The same construction as continuousRoundedRect in the C++ file: each corner is
// three cubic curves reaching `reach` × radius along each edge.
function continuousRoundedRect(corner, x, y, width, height, radius) {
  const { reach, c1, c2, j1, j2, m1, m2 } = corner;
  const r = Math.min(Math.max(radius, 0), Math.min(width, height) / 2 / reach);
  const right = x + width;
  const bottom = y + height;
  const tr = (a, b) => ({ x: right - a * r, y: y + b * r });
  const br = (a, b) => ({ x: right - b * r, y: bottom - a * r });
  const bl = (a, b) => ({ x: x + a * r, y: bottom - b * r });
  const tl = (a, b) => ({ x: x + b * r, y: y + a * r });
  const path = [{ kind: 'move', points: [{ x: x + reach * r, y }] }];
  for (const at of [tr, br, bl, tl]) {
    path.push({ kind: 'line', points: [at(reach, 0)] });
    path.push({ kind: 'cubic', points: [at(c1, 0), at(c2, 0), at(j1, j2)] });
    path.push({ kind: 'cubic', points: [at(m1, m2), at(m2, m1), at(j2, j1)] });
    path.push({ kind: 'cubic', points: [at(0, c2), at(0, c1), at(0, reach)] });
  }
  path.push({ kind: 'close', points: [] });
  return path;
}

/** The glyph's two shapes in its 1024 × 1024 design space. */
export function lockGlyph(definition, unlocked) {
  const variables = {
    d: unlocked ? definition.d.unlocked : definition.d.locked,
    e: unlocked ? definition.e.unlocked : definition.e.locked,
  };
  const shackle = commands(definition.shackleText, variables);
  const keyhole = commands(definition.keyholeText, variables);
  if (shackle.length !== 11 || keyhole.length !== 9) fail('unexpected number of path steps');
  const [x, y, w, h, r] = definition.rect;
  return {
    shackle: { fill: 'nonzero', commands: shackle },
    body: { fill: 'evenodd', commands: [...continuousRoundedRect(definition.corner, x, y, w, h, r), ...keyhole] },
  };
}

export { continuousRoundedRect as roundedRect };

function format(value) {
  const rounded = Math.round(value * 100) / 100;
  return String(Object.is(rounded, -0) ? 0 : rounded);
}

/** SVG path data, written as the C++ side writes it. */
export function pathData(list) {
  return list
    .map((c) => {
      const p = c.points.map((q) => `${format(q.x)} ${format(q.y)}`).join(' ');
      return c.kind === 'move' ? `M${p}` : c.kind === 'line' ? `L${p}` : c.kind === 'cubic' ? `C${p}` : 'Z';
    })
    .join(' ');
}

// ---- rasterizing ----------------------------------------------------------------

function transform(list, scale, dx, dy) {
  return list.map((c) => ({ kind: c.kind, points: c.points.map((p) => ({ x: p.x * scale + dx, y: p.y * scale + dy })) }));
}

function polygons(list) {
  const out = [];
  let current = [];
  let start = null;
  let last = null;
  for (const c of list) {
    if (c.kind === 'move') {
      if (current.length > 1) out.push(current);
      current = [c.points[0]];
      start = last = c.points[0];
    } else if (c.kind === 'line') {
      current.push(c.points[0]);
      last = c.points[0];
    } else if (c.kind === 'cubic') {
      const [a, b, end] = c.points;
      const steps = 24;
      for (let i = 1; i <= steps; i++) {
        const t = i / steps;
        const u = 1 - t;
        current.push({
          x: u * u * u * last.x + 3 * u * u * t * a.x + 3 * u * t * t * b.x + t * t * t * end.x,
          y: u * u * u * last.y + 3 * u * u * t * a.y + 3 * u * t * t * b.y + t * t * t * end.y,
        });
      }
      last = end;
    } else {
      if (current.length > 1) out.push(current);
      current = [];
      last = start;
    }
  }
  if (current.length > 1) out.push(current);
  return out;
}

// Spans inside a shape along the horizontal line at y, by its fill rule.
function spans(shape, y) {
  const crossings = [];
  for (const polygon of shape.polygons) {
    for (let i = 0; i < polygon.length; i++) {
      const a = polygon[i];
      const b = polygon[(i + 1) % polygon.length];
      if (a.y === b.y) continue;
      const up = a.y < b.y;
      const [lo, hi] = up ? [a, b] : [b, a];
      if (y < lo.y || y >= hi.y) continue;
      crossings.push({ x: lo.x + ((y - lo.y) / (hi.y - lo.y)) * (hi.x - lo.x), w: up ? 1 : -1 });
    }
  }
  crossings.sort((p, q) => p.x - q.x);
  const out = [];
  let winding = 0;
  let count = 0;
  for (let i = 0; i < crossings.length - 1; i++) {
    winding += crossings[i].w;
    count += 1;
    const inside = shape.fill === 'evenodd' ? count % 2 === 1 : winding !== 0;
    if (inside) out.push([crossings[i].x, crossings[i + 1].x]);
  }
  return out;
}

function union(list) {
  list.sort((a, b) => a[0] - b[0]);
  const out = [];
  for (const s of list) {
    const top = out[out.length - 1];
    if (top && s[0] <= top[1]) top[1] = Math.max(top[1], s[1]);
    else out.push([...s]);
  }
  return out;
}

/**
 * Coverage (0…1 per pixel) of the union of the shapes on a size × size canvas.
 * Each pixel row is sampled on 8 lines; along a line coverage is exact.
 */
export function coverage(shapes, size) {
  const prepared = shapes.map((s) => ({ fill: s.fill, polygons: polygons(s.commands) }));
  const out = new Float64Array(size * size);
  const lines = 8;
  for (let row = 0; row < size; row++) {
    for (let k = 0; k < lines; k++) {
      const y = row + (k + 0.5) / lines;
      for (const [x0, x1] of union(prepared.flatMap((s) => spans(s, y)))) {
        const a = Math.max(0, x0);
        const b = Math.min(size, x1);
        for (let px = Math.floor(a); px < b; px++) {
          const covered = Math.min(b, px + 1) - Math.max(a, px);
          if (covered > 0) out[row * size + px] += covered / lines;
        }
      }
    }
  }
  return out;
}

function crc32(bytes) {
  let c;
  let crc = 0xffffffff;
  for (const byte of bytes) {
    c = (crc ^ byte) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** An RGBA PNG from a size × size array of [r, g, b, a] byte values. */
export function png(size, pixel) {
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const [r, g, b, a] = pixel(x, y);
      const o = y * (size * 4 + 1) + 1 + x * 4;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
      raw[o + 3] = a;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/**
 * The app icon at `size` pixels: the glyph in white on a tile of `tile` colour.
 * `rounded` draws the desktop icon's rounded tile (transparent corners); otherwise
 * the tile fills the square, as maskable and Apple touch icons need (the system
 * cuts their shape). `glyphScale` is the glyph's share of the side.
 */
export function iconPng(definition, { size, tile, rounded, glyphScale }) {
  const s = size / 1024;
  const tileShape = rounded
    ? { fill: 'nonzero', commands: transform(continuousRoundedRect(definition.corner, 40, 40, 944, 944, 220), s, 0, 0) }
    : null;
  const glyph = lockGlyph(definition, false);
  const g = glyphScale * s;
  const offset = (size * (1 - glyphScale)) / 2;
  const glyphShapes = [glyph.shackle, glyph.body].map((shape) => ({
    fill: shape.fill,
    commands: transform(shape.commands, g, offset, offset),
  }));
  const tileCoverage = tileShape ? coverage([tileShape], size) : null;
  const glyphCoverage = coverage(glyphShapes, size);
  const [tr, tg, tb] = [1, 3, 5].map((i) => parseInt(tile.slice(i, i + 2), 16));
  return png(size, (x, y) => {
    const i = y * size + x;
    const t = tileCoverage ? Math.min(1, tileCoverage[i]) : 1;
    const w = Math.min(1, glyphCoverage[i]);
    const mix = (c) => Math.round(c * (1 - w) + 255 * w);
    return [mix(tr), mix(tg), mix(tb), Math.round(255 * t)];
  });
}

/** The same icon as an SVG document. */
export function iconSvg(definition, tile) {
  const glyph = lockGlyph(definition, false);
  const scale = 0.62;
  const offset = (1024 * (1 - scale)) / 2;
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">\n' +
    `<path fill="${tile}" d="${pathData(continuousRoundedRect(definition.corner, 40, 40, 944, 944, 220))}"/>\n` +
    `<g transform="translate(${format(offset)} ${format(offset)}) scale(${scale})">\n` +
    `<path fill="#ffffff" fill-rule="nonzero" d="${pathData(glyph.shackle.commands)}"/>\n` +
    `<path fill="#ffffff" fill-rule="evenodd" d="${pathData(glyph.body.commands)}"/>\n` +
    '</g>\n</svg>\n'
  );
}

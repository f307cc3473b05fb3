'use strict';
// Animated PNGs: smaller, and every frame shows what it showed, as composited
// here by pngjs and the format's rules (png-fixtures' compositeApng), never by
// the module's own compositing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { encodeApng, readApng, compositeApng, chunk, chunkTypes, chunksOf, pattern } = require('./png-fixtures');
const { tightpng, ROADS, runCli, tempDir, SIZES_NOT_THREADS } = require('./harness');

const opt = (input, options = {}) => tightpng.optimizeZopfliPngSync(input, { iterations: 1, ...options });

// Index of the first frame whose canvas differs, or -1. Canvases compare as
// RGBA; with lossyTransparent the colour of a fully transparent pixel is free.
function firstFrameDifference(a, b, { lossyTransparent = false } = {}) {
  const ca = compositeApng(a);
  const cb = compositeApng(b);
  if (ca.length !== cb.length) return 0;
  for (let i = 0; i < ca.length; i++) {
    for (let p = 0; p < ca[i].length; p += 4) {
      if (ca[i][p + 3] !== cb[i][p + 3]) return i;
      if (lossyTransparent && ca[i][p + 3] === 0) continue;
      if (ca[i][p] !== cb[i][p] || ca[i][p + 1] !== cb[i][p + 1] || ca[i][p + 2] !== cb[i][p + 2]) return i;
    }
  }
  return -1;
}

function assertSameAnimation(input, output, opts) {
  assert.equal(firstFrameDifference(input, output, opts), -1, 'every composited frame is the same');
  const a = readApng(input);
  const b = readApng(output);
  assert.equal(b.frames.length, a.frames.length);
  assert.equal(b.plays, a.plays);
  assert.equal(b.defaultIsFrame, a.defaultIsFrame);
  assert.deepEqual(b.frames.map((f) => [f.delayNum, f.delayDen]), a.frames.map((f) => [f.delayNum, f.delayDen]));
  assert.deepEqual(b.sequence, b.sequence.map((_, i) => i), 'sequence numbers from 0, in order');
}

const W = 24;
const H = 16;
const ground = (x, y) => [pattern(x, y, 0), pattern(x, y, 1), 90, 255];
// A square moving over a still background, every frame stored whole.
const square = (k, colour = [255, 0, 0, 255]) => (x, y) =>
  x >= 3 + 4 * k && x < 8 + 4 * k && y >= 4 && y < 9 ? colour : ground(x, y);
const whole = (pixel, extra = {}) => ({ x: 0, y: 0, w: W, h: H, pixel, ...extra });
const moving = (n = 4, colour) => Array.from({ length: n }, (_, k) => whole(square(k, colour), { delayNum: k + 1 }));

// Cases of the format's compositing rules: each must come back smaller and
// show the same frames, so a rule the optimiser got wrong shows here.
const RULES = [
  ['whole frames, dispose none', { colorType: 6, frames: moving() }],
  ['RGB, whole frames', { colorType: 2, frames: moving(4).map((f) => ({ ...f, pixel: (x, y) => f.pixel(x, y).slice(0, 3) })) }],
  ['dispose background clears only the frame region', {
    colorType: 6,
    frames: [whole(ground), { x: 4, y: 4, w: 6, h: 6, dispose: 1, pixel: () => [0, 0, 255, 255] },
      { x: 12, y: 2, w: 5, h: 5, pixel: () => [0, 255, 0, 255] }, whole(square(2))],
  }],
  ['dispose previous puts the region back', {
    colorType: 6,
    frames: [whole(ground), { x: 2, y: 2, w: 8, h: 8, dispose: 2, pixel: () => [9, 9, 9, 255] },
      { x: 10, y: 3, w: 6, h: 6, dispose: 2, pixel: () => [200, 9, 9, 255] }, whole(square(1))],
  }],
  ['dispose previous on the first frame counts as background', {
    colorType: 6,
    frames: [whole(square(0), { dispose: 2 }), { x: 8, y: 4, w: 4, h: 4, blend: 1, pixel: () => [1, 2, 3, 255] }, whole(square(3))],
  }],
  ['blend over with fully transparent pixels', {
    colorType: 6,
    frames: [whole(ground), whole((x, y) => (x < 12 ? [0, 0, 0, 0] : [255, 255, 0, 255]), { blend: 1 }), whole(square(2))],
  }],
  ['blend over with translucent pixels over visible ones', {
    colorType: 6,
    frames: [whole(ground), whole((x, y) => (x + y) % 3 ? [200, 100, 50, 128] : [0, 0, 0, 0], { blend: 1 }),
      whole((x, y) => (x + y) % 2 ? [20, 200, 50, 60] : [0, 0, 0, 0], { blend: 1 }), whole(square(1))],
  }],
  ['blend source writes transparent pixels', {
    colorType: 6,
    frames: [whole(ground), { x: 0, y: 0, w: 10, h: 10, pixel: () => [0, 0, 0, 0] }, whole(square(3))],
  }],
  ['a hidden default image', { colorType: 6, hidden: (x, y) => [x * 9, y * 9, 0, 255], frames: moving(3) }],
  ['a palette with transparency', {
    colorType: 3,
    palette: [[0, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255], [9, 9, 9]],
    trns: [0, 255, 128],
    frames: Array.from({ length: 4 }, (_, k) => whole((x, y) => [(x + k) % 5 === 0 ? 1 : (y > 8 ? 2 : 4)])),
  }],
  ['grey', { colorType: 0, frames: Array.from({ length: 3 }, (_, k) => whole((x, y) => [x > 4 + k * 4 ? 200 : y * 3])) }],
  ['16-bit RGBA', {
    colorType: 6,
    bitDepth: 16,
    frames: Array.from({ length: 3 }, (_, k) => whole((x, y) => [x * 2000 + k, y * 3000, 7, x > 10 + k ? 65535 : 40000])),
  }],
];

test('the compositing rules: smaller, and every frame the same', async (t) => {
  for (const [name, animation] of RULES) {
    await t.test(name, () => {
      const input = encodeApng({ width: W, height: H, plays: 3, ...animation });
      const before = Buffer.from(input);
      const output = opt(input);
      assert.deepEqual(input, before, 'the input is not changed');
      assert.ok(output.length < input.length, `${output.length} < ${input.length}`);
      assertSameAnimation(input, output);
    });
  }
});

test('frames that change little are cut to what changes', () => {
  const input = encodeApng({ width: W, height: H, frames: moving(5), colorType: 6 });
  const output = opt(input);
  assertSameAnimation(input, output);
  const frames = readApng(output).frames;
  assert.deepEqual([frames[0].w, frames[0].h], [W, H], 'the still image covers the canvas');
  for (const f of frames.slice(1)) assert.ok(f.w * f.h <= 9 * 5, `frame ${f.w} x ${f.h} holds only the moving square`);
  // One colour mode for all: the palette holds every frame's colours.
  assert.equal(chunksOf(output).filter((c) => c.type === 'PLTE').length <= 1, true);
});

test('a translucent pixel is never blended where the input replaced the canvas', () => {
  // Frame 2 replaces a region with translucent pixels (blend source); drawing
  // them over frame 1 instead would show a blend, not the pixels.
  const input = encodeApng({
    width: W,
    height: H,
    colorType: 6,
    frames: [whole(ground), whole((x, y) => (x < 12 ? [10, 20, 30, 100] : ground(x, y)))],
  });
  const output = opt(input);
  assertSameAnimation(input, output);
  const [, second] = readApng(output).frames;
  if (second.blend === 1) {
    // Over is allowed only where the region's changed pixels are opaque.
    assert.fail(`frame 2 drawn over, at ${second.x},${second.y} ${second.w}x${second.h}`);
  }
});

// Files that decoders read differently: they come back exactly as they are.
function withChunks(input, edit) {
  const chunks = chunksOf(input);
  return Buffer.concat([input.subarray(0, 8), ...edit(chunks).map((c) => chunk(c.type, c.data))]);
}
const basic = () => encodeApng({ width: W, height: H, colorType: 6, frames: moving(3) });
const seqAt = (c, n) => {
  const d = Buffer.from(c.data);
  d.writeUInt32BE(n, 0);
  return { type: c.type, data: d };
};
const AMBIGUOUS = [
  ['sequence numbers out of order', (cs) => cs.map((c) => (c.type === 'fdAT' && c.data.readUInt32BE(0) === 2 ? seqAt(c, 4) : c.type === 'fdAT' && c.data.readUInt32BE(0) === 4 ? seqAt(c, 2) : c))],
  ['a frame outside the canvas', (cs) => cs.map((c) => {
    if (c.type !== 'fcTL' || c.data.readUInt32BE(0) !== 1) return c;
    const d = Buffer.from(c.data);
    d.writeUInt32BE(3, 12); // x offset: 3 + 24 > 24
    return { type: c.type, data: d };
  })],
  ['an fcTL without data', (cs) => cs.filter((c) => !(c.type === 'fdAT' && c.data.readUInt32BE(0) === 2))],
  ['more frames than acTL says', (cs) => cs.map((c) => {
    if (c.type !== 'acTL') return c;
    const d = Buffer.from(c.data);
    d.writeUInt32BE(2, 0);
    return { type: c.type, data: d };
  })],
  ['fewer frames than acTL says', (cs) => cs.map((c) => {
    if (c.type !== 'acTL') return c;
    const d = Buffer.from(c.data);
    d.writeUInt32BE(5, 0);
    return { type: c.type, data: d };
  })],
  ['fdAT before the first fcTL', (cs) => {
    const fdat = cs.find((c) => c.type === 'fdAT');
    const rest = cs.filter((c) => c !== fdat);
    rest.splice(rest.findIndex((c) => c.type === 'fcTL'), 0, fdat);
    return rest;
  }],
  ['an unknown dispose code', (cs) => cs.map((c) => {
    if (c.type !== 'fcTL' || c.data.readUInt32BE(0) !== 1) return c;
    const d = Buffer.from(c.data);
    d[24] = 3;
    return { type: c.type, data: d };
  })],
];

test('animations that decoders read differently come back unchanged', async (t) => {
  for (const [name, edit] of AMBIGUOUS) {
    await t.test(name, () => {
      const input = withChunks(basic(), edit);
      assert.notDeepEqual(input, basic(), 'the case changed the file');
      for (const options of [{}, { level: 2 }]) {
        const out = opt(input, options);
        assert.notEqual(out, input);
        assert.deepEqual(out, input);
      }
    });
  }
});

test('an animation chunk with a bad CRC comes back unchanged', () => {
  const input = Buffer.from(basic());
  const at = input.indexOf('fdAT');
  const length = input.readUInt32BE(at - 4);
  input[at + 4 + length] ^= 0xff; // the first byte of its CRC
  const out = opt(input);
  assert.deepEqual(out, input);
});

test('options on an animation: lossyTransparent, keepChunks, best, filters and levels', async (t) => {
  const input = encodeApng({
    width: W,
    height: H,
    colorType: 6,
    frames: [whole((x, y) => (x < 6 ? [x * 40, y * 15, 3, 0] : ground(x, y))), ...moving(3).slice(1)],
    after: [chunk('tEXt', Buffer.from('Comment\0kept', 'latin1'))],
  });
  await t.test('lossyTransparent frees only what no frame shows', () => {
    const lossy = opt(input, { lossyTransparent: true });
    assertSameAnimation(input, lossy, { lossyTransparent: true });
    assert.ok(lossy.length <= opt(input).length);
  });
  await t.test('keepChunks', () => {
    assert.ok(!chunkTypes(opt(input)).includes('tEXt'));
    const kept = opt(input, { keepChunks: ['tEXt', 'fcTL', 'acTL'] });
    assert.ok(kept.includes(Buffer.from('Comment\0kept', 'latin1')));
    assert.equal(chunkTypes(kept).filter((c) => c === 'acTL').length, 1);
    assertSameAnimation(input, kept);
  });
  for (const options of [{ best: true }, { filters: '0' }, { level: 0 }, { level: 4 }, { level: 9 }]) {
    await t.test(JSON.stringify(options), () => {
      const out = opt(input, options);
      assert.ok(out.length < input.length);
      assertSameAnimation(input, out);
    });
  }
});

test('an animation gives the same bytes for every thread count', { skip: !SIZES_NOT_THREADS && 'byte comparisons run without ThreadSanitizer' }, () => {
  const input = encodeApng({ width: 40, height: 30, colorType: 6, frames: Array.from({ length: 6 }, (_, k) => ({ x: 0, y: 0, w: 40, h: 30, pixel: (x, y) => (x > k * 5 && x < k * 5 + 9 ? [k * 40, 0, 0, 255] : [x * 6, y * 8, 50, 255]) })) });
  const one = opt(input, { threads: 1 });
  for (const threads of [2, 5]) assert.deepEqual(opt(input, { threads }), one, `${threads} threads`);
  assertSameAnimation(input, one);
});

test('both calls, maxPixels counting every frame, and an abort', async (t) => {
  const input = encodeApng({ width: W, height: H, colorType: 6, frames: moving(4) });
  for (const [road, call] of Object.entries(ROADS)) {
    await t.test(road, async () => {
      const { value } = await call(input, { iterations: 1 });
      assertSameAnimation(input, value);
      // Four frames of 24 x 16 are 1536 pixels, though the header declares 384.
      const { error } = await call(input, { iterations: 1, maxPixels: 1000 });
      assert.equal(error?.code, 'ERR_MAX_PIXELS');
      assert.match(error.message, /4 frames/);
      assert.ok((await call(input, { iterations: 1, maxPixels: 1536 })).value);
    });
  }
  await t.test('an aborted job rejects with AbortError', async () => {
    const controller = new AbortController();
    const big = encodeApng({ width: 200, height: 150, colorType: 6, frames: Array.from({ length: 8 }, (_, k) => ({ x: 0, y: 0, w: 200, h: 150, pixel: (x, y) => [pattern(x, y, k), pattern(y, x, k), k, 255] })) });
    const promise = tightpng.optimizeZopfliPng(big, { signal: controller.signal, iterations: 30 });
    setTimeout(() => controller.abort(), 50);
    await assert.rejects(promise, { name: 'AbortError' });
  });
});

test('the command optimises an animation in place', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'anim.png');
  const input = encodeApng({ width: W, height: H, colorType: 6, frames: moving(4) });
  fs.writeFileSync(file, input);
  const r = runCli(['-o', '1', file]);
  assert.equal(r.status, 0, r.stderr);
  const output = fs.readFileSync(file);
  assert.ok(output.length < input.length);
  assertSameAnimation(input, output);
});

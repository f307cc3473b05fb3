'use strict';
// The best option: never larger than what the other settings give, the same
// pixels, valid chunks, the same bytes at every thread count.
const test = require('node:test');
const assert = require('node:assert/strict');
const { KINDS, KIND_WIDTH, KIND_HEIGHT, chunk, chunkTypes, chunksOf, encodePng, noisyPng, samePixels } = require('./png-fixtures');
const { tightpng, runCli, SANITIZED, SIZES_NOT_THREADS } = require('./harness');

const kinds = KINDS.map(([name, kind]) => [name, encodePng({ width: KIND_WIDTH, height: KIND_HEIGHT, ...kind })]);
// Two threads unless a test says otherwise: the search runs many encodings,
// and the sanitizer runs pay for every thread.
const opt = (input, options) => tightpng.optimizeZopfliPngSync(input, { threads: 2, ...options });
// The large images cost minutes under the sanitizers; the memcheck workload
// covers brute force in bands there.
const large = { skip: SANITIZED ? 'not under a preloaded sanitizer' : false };

// A palette image of few colours whose packed rows deflate worse than rows of
// one byte per pixel, and whose palette order is not the best one.
const iconSheet = (width, height) => encodePng({
  width, height, colorType: 3, bitDepth: 4,
  palette: Array.from({ length: 16 }, (_, i) => [i * 15, (i * 73) & 255, 255 - i * 9]),
  trns: [255, 255, 0, 255, 128],
  pixel: (x, y) => [((x >> 3) + (y >> 2) * 3 + ((x * y) % 5 === 0 ? 7 : 0)) % 16],
});
const icons = iconSheet(64, 48);
// The same colours, so as many candidates, at a third of the cost.
const smallIcons = iconSheet(32, 24);

test('every kind: no larger than the default and every single strategy, the same pixels', SIZES_NOT_THREADS, () => {
  for (const [name, input] of [...kinds, ['icons', icons]]) {
    const best = opt(input, { best: true, iterations: 1 });
    assert.ok(samePixels(input, best), name);
    assert.ok(best.length <= input.length, name);
    assert.ok(best.length <= opt(input, { iterations: 1 }).length, `${name}: larger than the default`);
    for (const f of '01234mepb') {
      assert.ok(best.length <= opt(input, { iterations: 1, filters: f }).length, `${name}: larger than filters ${f}`);
    }
  }
});

test('at the set iterations too it never loses to the default or to the strategies it is given', SIZES_NOT_THREADS, () => {
  for (const input of [icons, noisyPng(16)]) {
    const best = opt(input, { best: true, iterations: 2 });
    assert.ok(samePixels(input, best));
    assert.ok(best.length <= opt(input, { iterations: 2 }).length);
    assert.ok(opt(input, { best: true, iterations: 2, filters: 'p4' }).length <= opt(input, { iterations: 2, filters: 'p4' }).length);
  }
});

test('finds what the optimiser misses: a palette at 8 bits per pixel or in another order', SIZES_NOT_THREADS, () => {
  const best = opt(icons, { best: true, iterations: 1 });
  assert.ok(best.length < opt(icons, { iterations: 1, filters: '01234mepb' }).length);
});

test('allowing loss never gives a larger file', () => {
  // Transparent pixels whose colours, once the lossy step has changed them,
  // compress worse than the originals did.
  const input = encodePng({
    width: 20, height: 8, colorType: 6,
    pixel: (x, y) => {
      const v = (x * 33 + y * 7) % 11;
      return v < 4 ? [(x * 40) & 255, (y * 60) & 255, 90, 0] : [v * 20, 255 - v * 20, 173, 255];
    },
  });
  const lossless = opt(input, { iterations: 1 });
  assert.ok(opt(input, { iterations: 1, lossyTransparent: true }).length > lossless.length, 'the fixture shows the loss');
  const lossy = opt(input, { best: true, iterations: 1, lossyTransparent: true });
  assert.ok(lossy.length <= opt(input, { best: true, iterations: 1 }).length);
  assert.ok(samePixels(input, lossy, { lossyTransparent: true }));
  const wide = encodePng({ width: 12, height: 10, colorType: 2, bitDepth: 16, pixel: (x, y) => [x * 257, y * 257, 5] });
  assert.ok(opt(wide, { best: true, iterations: 1, lossy8bit: true }).length <= opt(wide, { best: true, iterations: 1 }).length);
});

test('a kept chunk stored in the colour type keeps that type; no chunk is written twice', () => {
  const input = encodePng({
    width: 16, height: 12, colorType: 3, bitDepth: 8,
    palette: [[0, 0, 0], [255, 0, 0], [0, 255, 0]],
    before: [chunk('bKGD', Buffer.from([2]))],
    pixel: (x, y) => [(x + y) % 3],
  });
  const best = opt(input, { best: true, iterations: 1, keepChunks: ['bKGD', 'tRNS', 'bKGD'] });
  assert.ok(samePixels(input, best));
  assert.equal(best[25], 3, 'colour type');
  const types = chunkTypes(best);
  assert.equal(types.filter((t) => t === 'bKGD').length, 1);
  assert.equal(new Set(types).size, types.length - (types.filter((t) => t === 'IDAT').length - 1));
});

// Tiny images, each showing one rule of the colour plans: what best makes
// of it (same pixels by pngjs, the same bytes at one thread and three) and
// what that must be.
const walkPalette = Array.from({ length: 24 }, (_, i) => [(i * 97 + 13) & 255, (i * 61 + 150) & 255, (i * 199 + 7) & 255]);
// Rows that walk up and down a chain of colours, with the palette in the
// chain's order or scrambled against it.
const walked = (scramble) => {
  let seed = 7;
  const step = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 3 - 1;
  const rows = Array.from({ length: 16 }, (_, y) => {
    let v = (y * 5) % 24;
    return Array.from({ length: 48 }, () => (v = Math.min(23, Math.max(0, v + step()))));
  });
  const palette = [];
  walkPalette.forEach((c, i) => { palette[scramble(i)] = c; });
  return encodePng({ width: 48, height: 16, colorType: 3, palette, pixel: (x, y) => [scramble(rows[y][x])] });
};
const chainOrder = walked((i) => i);
const greyOf16 = (before) => encodePng({ width: 16, height: 8, colorType: 0, before, pixel: (x, y) => [((x * 3 + y * 5) % 16) * 17] });
const PLAN_RULES = [
  ['grey with alpha of few values becomes a palette with tRNS',
    encodePng({
      width: 64, height: 32, colorType: 4,
      pixel: (x, y) => [[0, 90, 200, 255][((x * 37 + y * 91) ^ (x * y)) % 4], ((x * 13) ^ (y * 7)) % 3 ? 255 : 60],
    }), {},
    (out) => { assert.equal(out[25], 3); assert.ok(chunkTypes(out).includes('tRNS')); }],
  ['three colours at 4 bits, between their fewest (2) and 8',
    encodePng({
      width: 36, height: 13, colorType: 3, palette: [[64, 154, 27], [246, 143, 210], [148, 4, 188]],
      pixel: (x, y) => [((x * 5) ^ (y * 5) ^ (x >> 2)) % 3],
    }), {},
    (out) => assert.deepEqual([out[24], out[25]], [4, 3])],
  ['a palette scrambled against its pixels is put back in the order of neighbours', walked((i) => (i * 7) % 24), {},
    (out) => assert.ok(out.length <= opt(chainOrder, { best: true, iterations: 1 }).length)],
  ['a kept bKGD keeps grey at its 8 bits', greyOf16([chunk('bKGD', Buffer.from([0, 17]))]), { keepChunks: ['bKGD'] },
    (out) => { assert.deepEqual([out[24], out[25]], [8, 0]); assert.ok(chunkTypes(out).includes('bKGD')); }],
  ['a kept sBIT keeps grey at its 8 bits', greyOf16([chunk('sBIT', Buffer.from([4]))]), { keepChunks: ['sBIT'] },
    (out) => { assert.deepEqual([out[24], out[25]], [8, 0]); assert.ok(chunkTypes(out).includes('sBIT')); }],
  ['the same grey without a kept chunk goes down to 4 bits', greyOf16([]), {},
    (out) => assert.deepEqual([out[24], out[25]], [4, 0])],
];

for (const [rule, input, options, check] of PLAN_RULES) {
  test(`colour plans: ${rule}`, SIZES_NOT_THREADS, () => {
    const out = opt(input, { best: true, iterations: 1, threads: 1, ...options });
    assert.ok(samePixels(input, out));
    assert.ok(out.length < input.length, 'smaller');
    check(out);
    assert.ok(opt(input, { best: true, iterations: 1, threads: 3, ...options }).equals(out), 'threads');
  });
}

test('the same bytes at every thread count, by both calls', async () => {
  const want = opt(smallIcons, { best: true, iterations: 2, threads: 1 });
  for (const threads of [2, 5]) {
    assert.ok(opt(smallIcons, { best: true, iterations: 2, threads }).equals(want), `${threads} threads`);
    assert.ok((await tightpng.optimizeZopfliPng(smallIcons, { best: true, iterations: 2, threads })).equals(want));
  }
});

test('the command passes --best on', () => {
  const r = runCli(['--iterations', '1', '--threads', '2', '--best', '-'], { input: smallIcons, encoding: null });
  assert.equal(r.status, 0, r.stderr);
  const want = opt(smallIcons, { best: true, iterations: 1, keepChunks: ['iCCP', 'sRGB', 'gAMA', 'cHRM', 'cICP', 'eXIf'] });
  assert.ok(want.length < opt(smallIcons, { iterations: 1 }).length, 'the fixture shows the option');
  assert.ok(r.stdout.equals(want));
});

// Large enough for brute force to run in bands, and then for the ranking to
// run on a sample of rows; more than 256 colours, so one colour plan.
const banded = encodePng({ width: 256, height: 256, colorType: 2, pixel: (x, y) => [x, (x * y) >> 6, (x ^ y) & 0xf0] });
const sampled = encodePng({ width: 600, height: 500, colorType: 2, pixel: (x, y) => [x & 0xff, (y * 3) & 0xff, ((x >> 3) ^ (y >> 2)) & 0xff] });

test('brute force computed in bands chooses as LodePNG does', large, () => {
  const mine = opt(banded, { best: true, filters: 'b', iterations: 1 });
  assert.ok(mine.equals(opt(banded, { filters: 'b', iterations: 1 })));
});

test('a large image ranked on a sample: the same pixels, no larger than the default, the same bytes at any thread count', large, () => {
  const best = opt(sampled, { best: true, iterations: 1, threads: 4 });
  assert.ok(samePixels(sampled, best));
  assert.ok(best.length <= opt(sampled, { iterations: 1 }).length);
  assert.ok(opt(sampled, { best: true, iterations: 1, threads: 1 }).equals(best));
});

// The context chooser of levels 8 and 9, which ranks each row's five filtered
// forms by zlib's output with the rows chosen above as its dictionary: its
// choice never depends on the thread count, its candidate never makes a
// level larger than the one below it, and a deadline stops it between rows.

// Noise rows that come back three rows later, each time a little changed, in
// rows wider than the other deflate chooser's 8 KiB context, with a palette
// image and a grey one beside it: the context chooser runs on every colour
// plan of 8 bits or more.
function rowsAfar(width, height) {
  let seed = 2463534242;
  const next = () => {
    seed ^= seed << 13;
    seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    seed >>>= 0;
    return seed >>> 8;
  };
  const rows = Array.from({ length: 3 }, () => Array.from({ length: width * 3 }, () => next() & 0xff));
  return encodePng({
    width, height, colorType: 2,
    pixel: (x, y) => rows[y % 3].slice(x * 3, x * 3 + 3).map((v, c) => (c === 1 ? (v + (y / 3 | 0)) & 0xff : v)),
  });
}
const IMAGES = [
  ['RGB rows coming back past 8 KiB', rowsAfar(1100, 6)],
  ['noisy RGB', noisyPng(48)],
  ['palette', encodePng({ width: 40, height: 30, colorType: 3, palette: Array.from({ length: 40 }, (_, i) => [i * 6, 250 - i * 6, i * 3]),
    pixel: (x, y) => [(x * 7 + (y % 5) * 3) % 40] })],
];

// At one iteration levels 8 and 9 skip their last step: both are the search.
test('level 9: the same bytes at 1 and 15 threads and the same pixels', () => {
  for (const [name, input] of IMAGES) {
    const one = tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 1, threads: 1 });
    assert.ok(samePixels(input, one), name);
    assert.ok(tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 1, threads: 15 }).equals(one), `${name}: threads`);
  }
});

test('level 9 no larger than level 7 with the context chooser\'s candidate among its own', SIZES_NOT_THREADS, () => {
  for (const [name, input] of IMAGES) {
    const seven = tightpng.optimizeZopfliPngSync(input, { level: 7, iterations: 1, threads: 4 });
    const nine = tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 1, threads: 4 });
    assert.ok(nine.length <= seven.length, `${name}: ${nine.length} > ${seven.length}`);
  }
});

test('a deadline reached while the choosers run stops them between rows', async () => {
  // About a megapixel of noise: at level 9 on one thread the row choosers
  // alone take seconds, before any encoding, so the result is the input.
  const input = noisyPng(1024);
  const started = process.hrtime.bigint();
  const out = await tightpng.optimizeZopfliPng(input, { level: 9, threads: 1, timeout: 300 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  assert.equal(out.timedOut, true);
  assert.ok(out.equals(input));
  // The pixel check of the input still runs after the deadline.
  assert.ok(ms < (SANITIZED ? 30000 : 3000), `${ms} ms`);
});

// Even columns a smooth ramp, odd ones noise: Adam7's passes part the two,
// so the file deflates better interlaced than row by row.
function interlacedColumns(interlace) {
  let seed = 3;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >>> 16;
  return encodePng({
    width: 32, height: 32, colorType: 6, interlace,
    pixel: (x, y) => (x % 2 ? [rnd() & 0xff, rnd() & 0xff, rnd() & 0xff, 255] : [x * 4, y * 4, 90, 255]),
  });
}

test('level 9 keeps an interlaced input interlaced where that is smaller, and interlaces no other', SIZES_NOT_THREADS, () => {
  const input = interlacedColumns(true);
  const nine = tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 2, threads: 1 });
  assert.equal(nine[28], 1, 'written interlaced');
  assert.ok(samePixels(input, nine));
  assert.ok(nine.length < tightpng.optimizeZopfliPngSync(input, { level: 8, iterations: 2 }).length);
  assert.ok(tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 2, threads: 4 }).equals(nine), 'threads');
  const plain = tightpng.optimizeZopfliPngSync(interlacedColumns(false), { level: 9, iterations: 2 });
  assert.equal(plain[28], 0, 'a row-by-row input stays row by row');
});

// Bands of rows that each favour another filter type: smooth ramps, noise,
// steps; level 9's row refining finds types the choosers miss.
function rowBands() {
  let seed = 3;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >>> 16;
  return encodePng({
    width: 40, height: 40, colorType: 2,
    pixel: (x, y) => {
      const band = (y >> 2) % 3;
      if (band === 0) return [x * 6, x * 3 + y, 100];
      if (band === 1) return [(x * x + y) & 255, (rnd() & 15) + 100, y * 6];
      return [((x >> 2) * 40) & 255, (x * y) & 255, (rnd() & 3) * 60];
    },
  });
}

// A palette of 24 colours ordered by luma along a diagonal ramp with noise
// and steps: written from the other end, its deltas deflate smaller.
function lumaRamp() {
  let seed = 1;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >>> 16;
  const n = 24;
  const palette = Array.from({ length: n }, (_, i) => {
    const v = Math.round((i * 255) / (n - 1));
    return [v, (v + (i % 3) * 4) & 255, 255 - ((v * 3) & 127)];
  });
  return encodePng({
    width: 64, height: 40, colorType: 3, palette,
    pixel: (x, y) => {
      const noise = rnd() % 5 === 0 ? (rnd() % 5) - 2 : 0;
      const step = (((x >> 4) + (y >> 3)) % 2) * 3;
      return [Math.min(n - 1, Math.max(0, Math.round(((x + y) * (n - 1)) / 103) + noise + step))];
    },
  });
}

test('level 9 keeps a kept bKGD\'s palette entry: no reversed palette for it', SIZES_NOT_THREADS, () => {
  const plain = lumaRamp();
  // The same image with a bKGD naming entry 2, put before its IDAT.
  const at = plain.indexOf('IDAT') - 4;
  const input = Buffer.concat([plain.subarray(0, at), chunk('bKGD', Buffer.from([2])), plain.subarray(at)]);
  const nine = tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 2, keepChunks: ['bKGD'] });
  assert.ok(samePixels(input, nine));
  const entry = (png) => {
    const chunks = chunksOf(png);
    const index = chunks.find((c) => c.type === 'bKGD').data[0];
    return [...chunks.find((c) => c.type === 'PLTE').data.subarray(index * 3, index * 3 + 3)];
  };
  assert.deepEqual(entry(nine), entry(input));
});

// A grey ramp with noise whose rows come near ties between filter types:
// the signed sum that counts each row's type byte, a chooser of levels 8
// and 9, tips them toward the lower type, which here deflates smaller.
function nearTies() {
  let seed = 235 * 7919 + 1;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >>> 16;
  return encodePng({ width: 24, height: 12, colorType: 0, pixel: (x, y) => [((x * 2 + y * 5 + (rnd() % 5)) * 3) & 255] });
}

// Each candidate of level 9 alone makes its fixture smaller than the level
// below that lacks it, with the same pixels and bytes at 1 and 4 threads.
for (const [what, fixture, below, check] of [
  ['refines a small image\'s row filters', rowBands, 8],
  ['tries a small image\'s palette in the opposite order', lumaRamp, 8, (png) => assert.equal(png[25], 3, 'a palette')],
  ['counts the type byte in a row\'s signed sum', nearTies, 7],
]) {
  test(`level 9 ${what}: smaller than level ${below}, the same pixels and bytes at 1 and 4 threads`, SIZES_NOT_THREADS, () => {
    const input = fixture();
    const nine = tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 2, threads: 1 });
    assert.ok(samePixels(input, nine));
    if (check) check(nine);
    const lower = tightpng.optimizeZopfliPngSync(input, { level: below, iterations: 2, threads: 4 });
    assert.ok(nine.length < lower.length, `${nine.length} >= ${lower.length}`);
    assert.ok(tightpng.optimizeZopfliPngSync(input, { level: 9, iterations: 2, threads: 4 }).equals(nine), 'threads');
  });
}

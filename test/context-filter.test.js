'use strict';
// The context chooser of levels 8 and 9, which ranks each row's five filtered
// forms by zlib's output with the rows chosen above as its dictionary: its
// choice never depends on the thread count, its candidate never makes a
// level larger than the one below it, and a deadline stops it between rows.
const test = require('node:test');
const assert = require('node:assert/strict');
const { encodePng, noisyPng, samePixels, tightpng, SANITIZED, SIZES_NOT_THREADS } = require('./fixtures');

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

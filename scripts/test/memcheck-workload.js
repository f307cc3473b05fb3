'use strict';
// 200 synchronous and 200 promise calls over good and bad inputs, for
// valgrind (scripts/test/valgrind.sh). Every good result is checked.
const assert = require('assert');
const { optimizeZopfliPngSync, optimizeZopfliPng } = require('../..');
const { rgbaPng, encodePng, noisyPng, samePixels } = require('../../test/png-fixtures');

const good = [
  rgbaPng(6, 5),
  noisyPng(8),
  encodePng({ width: 5, height: 3, colorType: 3, palette: [[1, 2, 3], [9, 9, 9]], pixel: (x) => [x & 1] }),
  encodePng({ width: 4, height: 4, colorType: 0, bitDepth: 16, interlace: true, pixel: (x, y) => [x * 999 + y] }),
];
const truncated = good[0].subarray(0, 50);
const badCrc = Buffer.from(good[1]);
badCrc[30] ^= 1;
const bad = [Buffer.alloc(0), Buffer.from('not a png'), truncated, badCrc];
const calls = Array.from({ length: 200 }, (_, i) => ({
  input: i % 2 ? good[(i >> 1) % good.length] : bad[(i >> 1) % bad.length],
  options: i % 3 ? { iterations: 1 } : { iterations: 1, lossyTransparent: true, keepChunks: ['tEXt'] },
}));

function check(input, out) {
  assert.ok(out.length <= input.length);
  assert.ok(samePixels(input, out));
}

for (const { input, options } of calls) {
  try {
    check(input, optimizeZopfliPngSync(input, options));
  } catch (e) {
    assert.match(e.message, /^Decoding error/);
  }
}
// The exhaustive search, on every good input, lossless and lossy; one image
// large enough for brute force in bands.
const banded = encodePng({ width: 256, height: 257, colorType: 2, pixel: (x, y) => [x, y & 0xff, (x ^ y) & 0xf0] });
for (const input of [...good, banded]) {
  check(input, optimizeZopfliPngSync(input, { iterations: 1, best: true, ...(input === banded ? { filters: 'b' } : {}) }));
}
check(good[0], optimizeZopfliPngSync(good[0], { iterations: 1, best: true, lossyTransparent: true }));
// Bad arguments and options on both roads too.
for (const args of [[], ['x'], [good[0], null], [good[0], { more: 1 }]]) {
  assert.throws(() => optimizeZopfliPngSync(...args), TypeError);
}

(async () => {
  let settled = 0;
  await Promise.all(
    calls.map(({ input, options }) =>
      optimizeZopfliPng(input, options).then(
        (out) => check(input, out),
        (e) => assert.match(e.message, /^Decoding error/),
      ).finally(() => settled++),
    ),
  );
  await assert.rejects(optimizeZopfliPng(good[0], { keepChunks: 'tEXt' }), TypeError);
  assert.equal(settled, calls.length);
  console.log(`memcheck workload: ${calls.length} synchronous and ${settled} promise calls done`);
})();

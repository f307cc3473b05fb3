'use strict';
// The `timeout` option, through both calls: a job past its deadline ends with
// the smallest verified result made by then, or the input, never an error.
const test = require('node:test');
const assert = require('node:assert/strict');
const { noisyPng, rgbaPng, samePixels } = require('./png-fixtures');
const { ROADS, SANITIZED } = require('./harness');

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: past the deadline, the input or a smaller verified result, marked timedOut`, async () => {
    const input = noisyPng(128);
    // At 500 iterations, level 6 takes over ten seconds on one thread; its
    // first stage, by libdeflate, well under 100 ms: at 2 s that stage's
    // encodings are there (on a loaded machine too; under a sanitizer, which
    // slows the job many times over, at 20 s), at 1 ms nothing is.
    const CASES = [
      [{ level: 9, timeout: 1, threads: 1 }, 'input'],
      [{ level: 9, timeout: 1, threads: 4 }, 'input'],
      [{ timeout: 1 }, 'input'],
      [{ level: 6, iterations: 500, timeout: SANITIZED ? 20000 : 2000, threads: 1 }, 'smaller'],
      // Past the deadline while the input itself is decoded: still no error.
      [{ level: 4, timeout: 1 }, 'input', noisyPng(1024)],
    ];
    for (const [options, expected, png = input] of CASES) {
      const name = JSON.stringify(options);
      const { value, error } = await call(png, options);
      assert.equal(error, undefined, name);
      assert.equal(value.timedOut, true, name);
      assert.equal(Object.keys(value).includes('timedOut'), false, `${name}: not enumerable`);
      if (expected === 'input') assert.deepEqual(value, png, name);
      else assert.ok(value.length < png.length, `${name}: ${value.length}`);
      assert.ok(samePixels(png, value), name);
    }
  });

  test(`${road}: a job done in time, or with timeout 0, is as without the option`, async () => {
    const input = rgbaPng(12, 12);
    const plain = (await call(input, { level: 4, iterations: 1 })).value;
    for (const timeout of [0, 60000]) {
      const { value } = await call(input, { level: 4, iterations: 1, timeout });
      assert.deepEqual(value, plain, String(timeout));
      assert.equal('timedOut' in value, false, String(timeout));
    }
  });
}

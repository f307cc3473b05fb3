'use strict';
// The promise call: the same results as the synchronous one, off the script
// thread, with any number of calls in flight.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createHook } = require('node:async_hooks');
const { encodePng, rgbaPng, noisyPng, pattern, chunk } = require('./png-fixtures');
const { tightpng, ON_WASM } = require('./harness');

const { optimizeZopfliPng, optimizeZopfliPngSync } = tightpng;

test('the same bytes as the synchronous call', async () => {
  const text = chunk('tEXt', Buffer.from('Title\0same', 'latin1'));
  const cases = [
    [rgbaPng(12, 12), { iterations: 1 }],
    [noisyPng(16), { iterations: 2 }],
    [encodePng({ width: 9, height: 7, colorType: 3, palette: [[1, 2, 3], [200, 0, 0]], pixel: (x) => [x & 1] }), {}],
    [encodePng({ width: 8, height: 8, colorType: 6, pixel: (x, y) => [x, y, 0, x > 3 ? 0 : 255] }), { lossyTransparent: true, iterations: 1 }],
    [encodePng({ width: 8, height: 8, colorType: 2, bitDepth: 16, pixel: (x, y) => [x * 999, y * 999, 7] }), { lossy8bit: true, iterations: 1 }],
    [rgbaPng(8, 8, (x, y) => [x, y, 1, 255]).subarray(0, 33), { iterations: 1 }],
    [encodePng({ width: 4, height: 4, colorType: 0, pixel: (x) => [x], after: [text] }), { keepChunks: ['tEXt'], iterations: 1 }],
  ];
  for (const [input, options] of cases) {
    let want;
    try {
      want = { value: optimizeZopfliPngSync(input, options) };
    } catch (error) {
      want = { error: [error.constructor, error.message] };
    }
    const got = await optimizeZopfliPng(input, options).then(
      (value) => ({ value }),
      (error) => ({ error: [error.constructor, error.message] }),
    );
    assert.deepEqual(got, want);
    if (got.value) assert.notEqual(got.value, input);
  }
});

// Counts the Node-API async work the native module makes for each call.
test('a failed check creates no work; an accepted call exactly one', {
  skip: ON_WASM && 'about the native module\'s Node-API async work',
}, async () => {
  let works = 0;
  const hook = createHook({
    init(id, type) {
      if (type === 'generic') works++;
    },
  }).enable();
  try {
    const png = rgbaPng(4, 4);
    const rejected = [
      optimizeZopfliPng(),
      optimizeZopfliPng('x'),
      optimizeZopfliPng(png, null),
      optimizeZopfliPng(png, { more: 'yes' }),
      optimizeZopfliPng(png, { get iterations() { throw new Error('getter'); } }),
    ];
    assert.equal(works, 0);
    for (const p of rejected) await assert.rejects(p);
    assert.equal(works, 0);
    await optimizeZopfliPng(png, { iterations: 1 });
    assert.equal(works, 1);
  } finally {
    hook.disable();
  }
});

test('the script thread stays free while a job runs', async () => {
  const input = noisyPng(48);
  let ticks = 0;
  const timer = setInterval(() => ticks++, 1);
  const promise = optimizeZopfliPng(input);
  let settled = false;
  promise.then(() => (settled = true));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(settled, false, 'pending right after the call');
  const output = await promise;
  clearInterval(timer);
  assert.ok(ticks > 0, 'timers ran while the job was in flight');
  assert.deepEqual(output, optimizeZopfliPngSync(input));
});

test('32 calls in flight, on the same and on different inputs, each get their own result', async () => {
  const inputs = Array.from({ length: 8 }, (_, k) => rgbaPng(6 + k, 9, (x, y) => [pattern(x, y, k), k * 30, y, 255]));
  const expected = inputs.map((input) => optimizeZopfliPngSync(input, { iterations: 1 }));
  const calls = Array.from({ length: 32 }, (_, i) => (i % 2 ? 0 : i % 8));
  const results = await Promise.all(calls.map((k) => optimizeZopfliPng(inputs[k], { iterations: 1 })));
  results.forEach((out, i) => assert.deepEqual(out, expected[calls[i]], `call ${i}`));
});

test('the input may be overwritten as soon as the call returns', async () => {
  const input = noisyPng(16);
  const want = optimizeZopfliPngSync(input, { iterations: 1 });
  const copy = Buffer.from(input);
  const promise = optimizeZopfliPng(copy, { iterations: 1 });
  copy.fill(0);
  assert.deepEqual(await promise, want);
});

test("what an option's getter writes into the input is what gets optimised", async () => {
  const first = rgbaPng(8, 8, (x, y) => [x * 30, y * 30, 0, 255]);
  const second = rgbaPng(8, 8, (x, y) => [0, x * 30, y * 30, 255]);
  assert.equal(first.length, second.length);
  for (const call of [optimizeZopfliPngSync, optimizeZopfliPng]) {
    const input = Buffer.from(first);
    const options = {
      get iterations() {
        second.copy(input);
        return 1;
      },
    };
    assert.deepEqual(await call(input, options), optimizeZopfliPngSync(second, { iterations: 1 }));
  }
});

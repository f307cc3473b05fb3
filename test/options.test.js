'use strict';
// The options object: accepted types, reading order, inherited and ignored
// keys, and the iteration rules shown through the bytes they produce.
const test = require('node:test');
const assert = require('node:assert/strict');
const { rgbaPng, noisyPng } = require('./png-fixtures');
const { ROADS, tightpng } = require('./harness');

const png = rgbaPng(8, 8);
const KEYS = ['lossyTransparent', 'lossy8bit', 'more', 'iterations', 'keepChunks'];
const wrong = (key) => `Wrong type for option '${key}'`;

// Values of the wrong type for each key.
const BAD = {
  lossyTransparent: [1, null, undefined, 'true', new Boolean(true), 0n],
  lossy8bit: [1, null, undefined, 'false', {}],
  more: [1, null, undefined, 'yes', new Boolean(false)],
  iterations: ['5', 5n, null, undefined, true, new Number(3), [3]],
  keepChunks: [
    'tEXt',
    new Uint8Array([116, 69, 88, 116]),
    { length: 1, 0: 'tEXt' },
    ['tEXt', 5],
    [, 'tEXt'], // eslint-disable-line no-sparse-arrays
    [null],
    null,
  ],
};
const GOOD = {
  lossyTransparent: [true, false],
  lossy8bit: [true, false],
  more: [false],
  iterations: [1, 2.5, -1],
  keepChunks: [[], ['tEXt', 'iTXt', 'tEXt'], [''], ['no such chunk']],
};

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: each key takes one type`, async () => {
    for (const key of KEYS) {
      for (const value of BAD[key]) {
        const { error } = await call(png, { [key]: value });
        assert.ok(error instanceof TypeError, `${key}: ${String(value)} is refused`);
        assert.equal(error.message, wrong(key));
      }
      for (const value of GOOD[key]) {
        const { value: out, error } = await call(png, { [key]: value, iterations: 1 });
        assert.equal(error, undefined, `${key}: ${JSON.stringify(value)} is accepted`);
        assert.ok(Buffer.isBuffer(out));
      }
    }
  });

  test(`${road}: the first bad key in reading order wins, whatever the object's order`, async () => {
    for (let i = 0; i < KEYS.length; i++) {
      for (let j = i + 1; j < KEYS.length; j++) {
        const options = { [KEYS[j]]: null, [KEYS[i]]: null };
        assert.deepEqual(Object.keys(options), [KEYS[j], KEYS[i]]);
        const { error } = await call(png, options);
        assert.equal(error.message, wrong(KEYS[i]));
      }
    }
  });

  test(`${road}: inherited keys count, other keys are ignored`, async () => {
    const { error } = await call(png, Object.create({ lossy8bit: 'no' }));
    assert.equal(error.message, wrong('lossy8bit'));
    const plain = (await call(png, { iterations: 1 })).value;
    const inherited = (await call(png, Object.create({ iterations: 1 }))).value;
    assert.deepEqual(inherited, plain);
    const ignored = await call(png, { iterations: 1, Iterations: 'x', MORE: 7, keepchunks: 1, speed: 'fast' });
    assert.deepEqual(ignored.value, plain);
    const onFunction = Object.assign(function () {}, { iterations: 1 });
    assert.deepEqual((await call(png, onFunction)).value, plain);
  });

  test(`${road}: a getter runs once, and one that throws gives exactly its own exception`, async () => {
    let reads = 0;
    const counted = await call(png, {
      get iterations() {
        reads++;
        return 1;
      },
    });
    assert.ok(Buffer.isBuffer(counted.value));
    assert.equal(reads, 1);

    const boom = new RangeError('getter failed');
    const throwing = [
      { get more() { throw boom; } },
      { get keepChunks() { throw boom; } },
      new Proxy({}, { has() { throw boom; } }),
      new Proxy({}, { has: () => true, get() { throw boom; } }),
    ];
    const elementGetter = [];
    Object.defineProperty(elementGetter, 0, { get() { throw boom; } });
    throwing.push({ keepChunks: elementGetter });
    for (const options of throwing) {
      const got = await call(png, options);
      assert.equal(got.thrown, undefined);
      assert.equal(got.error, boom);
    }
    // The process and the module go on as before.
    assert.ok(Buffer.isBuffer((await call(png, { iterations: 1 })).value));
  });

  test(`${road}: a sparse keepChunks of length 2^32 - 1 fails on its first hole`, async () => {
    const sparse = [];
    sparse.length = 2 ** 32 - 1;
    assert.equal((await call(png, { keepChunks: sparse })).error.message, wrong('keepChunks'));
    sparse[0] = 'tEXt';
    assert.equal((await call(png, { keepChunks: sparse })).error.message, wrong('keepChunks'));
  });
}

test('iteration counts, seen in the bytes they produce', async (t) => {
  const small = noisyPng(16);
  const large = noisyPng(48);
  const run = (input, options) => tightpng.optimizeZopfliPngSync(input, options);
  const one = run(large, { iterations: 1 });
  const two = run(large, { iterations: 2 });
  const three = run(large, { iterations: 3 });
  // Without distinct outputs the comparisons below would prove nothing.
  assert.notDeepEqual(one, two);
  assert.notDeepEqual(two, three);

  await t.test('below one means one; NaN and the infinities mean one', () => {
    for (const n of [0, -7, 0.5, NaN, Infinity, -Infinity, 2 ** 31]) {
      assert.deepEqual(run(large, { iterations: n }), one, `iterations: ${n}`);
    }
  });
  await t.test('the fraction is dropped and the low 32 bits kept', () => {
    assert.deepEqual(run(large, { iterations: 2.9 }), two);
    assert.deepEqual(run(large, { iterations: 2 ** 32 + 3 }), three);
  });
  await t.test('"more" multiplies the counts by four; "iterations" replaces them', () => {
    const sixty = run(small, { iterations: 60 });
    assert.notDeepEqual(sixty, run(small, { iterations: 1 }));
    assert.deepEqual(run(small, { more: true }), sixty);
    assert.deepEqual(run(small, { more: true, iterations: 1 }), run(small, { iterations: 1 }));
    assert.deepEqual(run(small, { iterations: 1, more: true }), run(small, { iterations: 1 }));
    assert.deepEqual(run(small, Object.create({ more: true })), sixty);
  });
  await t.test('without options the counts are 15 and 5; "more: false" keeps them', () => {
    const fifteen = run(small, { iterations: 15 });
    assert.deepEqual(tightpng.optimizeZopfliPngSync(small), fifteen);
    assert.deepEqual(run(small, {}), fifteen);
    assert.deepEqual(run(small, { more: false }), fifteen);
  });
});

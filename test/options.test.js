'use strict';
// The options object: the types and ranges of every key, the order they are
// read in, inherited and ignored keys, and the iteration rules shown through
// the bytes they produce.
const test = require('node:test');
const assert = require('node:assert/strict');
const { rgbaPng, noisyPng } = require('./png-fixtures');
const { ROADS, tightpng } = require('./harness');

const png = rgbaPng(8, 8);
const wrong = (key) => `Wrong type for option '${key}'`;
const LETTERS = 'use letters of 01234mepb';

// Every key with the values it refuses, the keys in the order they are read
// (maxPixels by the JavaScript wrapper, before the module's own):
// [key, values, error type, message]
const REFUSED = [
  ['maxPixels', [-1, '100', null, NaN], TypeError, `${wrong('maxPixels')}: expected a number of pixels, 0 for no limit`],
  ['lossyTransparent', [1, null, undefined, 'true', new Boolean(true), 0n], TypeError, wrong('lossyTransparent')],
  ['lossy8bit', [1, null, undefined, 'false', {}], TypeError, wrong('lossy8bit')],
  ['more', [1, null, undefined, 'yes', new Boolean(false)], TypeError, wrong('more')],
  ['iterations', ['5', 5n, null, undefined, true, new Number(3), [3]], TypeError, wrong('iterations')],
  ['keepChunks', [
    'tEXt',
    new Uint8Array([116, 69, 88, 116]),
    { length: 1, 0: 'tEXt' },
    ['tEXt', 5],
    [, 'tEXt'], // eslint-disable-line no-sparse-arrays
    [null],
    null,
  ], TypeError, wrong('keepChunks')],
  ['threads', ['2', null], TypeError, `${wrong('threads')}: expected a number`],
  ['filters', [5, ['0'], null], TypeError, `${wrong('filters')}: expected a string of letters of 01234mepb`],
  ['filters', ['0x'], TypeError, `Unknown filter strategy 'x' in option 'filters': ${LETTERS}`],
  ['filters', ['0é'], TypeError, `Unknown filter strategy 'é' in option 'filters': ${LETTERS}`],
  ['filters', [''], TypeError, `Option 'filters' names no filter strategy: ${LETTERS}`],
  ['best', ['yes', 1, null], TypeError, `${wrong('best')}: expected true or false`],
  ['level', ['3', true, null], TypeError, wrong('level')],
  ['level', [10, -1, 2.5, NaN, Infinity], RangeError, "Option 'level' must be a whole number from 0 to 9"],
  ['timeout', ['5', null], TypeError, `${wrong('timeout')}: expected a number of milliseconds`],
  ['timeout', [-1, 1.5, NaN, 2 ** 31], RangeError, "Option 'timeout' must be a whole number of milliseconds from 0 to 2147483647"],
];
const KEYS = [...new Set(REFUSED.map(([key]) => key))];
// What null, refused by every key, is told.
const nullMessage = (key) => REFUSED.find(([k, values]) => k === key && values.includes(null))[3];

// Values taken, each given after `iterations: 1`: [key, values, options giving
// the same bytes (or null)].
const ACCEPTED = [
  ['lossyTransparent', [true, false], null],
  ['lossy8bit', [true, false], null],
  ['more', [false], null],
  ['iterations', [1, 2.5, -1], null],
  ['keepChunks', [[], ['tEXt', 'iTXt', 'tEXt'], [''], ['no such chunk']], null],
  // Converted as iterations are.
  ['threads', [0, -4, NaN, 2 ** 32 + 2, 2.7], { threads: 1 }],
];

// The first key in reading order that is wrong decides, whatever is wrong
// with it: a letter or a range as much as a type. [options, error type, message]
const FIRST_WRONG = [
  [{ keepChunks: 'tEXt', threads: 'x' }, TypeError, wrong('keepChunks')],
  [{ iterations: 'x', threads: 'x' }, TypeError, wrong('iterations')],
  [{ best: 'yes', filters: 'x' }, TypeError, `Unknown filter strategy 'x' in option 'filters': ${LETTERS}`],
  [{ timeout: 'x', level: 10 }, RangeError, "Option 'level' must be a whole number from 0 to 9"],
  [{ timeout: 'x', iterations: '1' }, TypeError, wrong('iterations')],
];

const refusedAs = (got, type, message, what) => {
  assert.equal(got.thrown, undefined, `${what}: the promise call must not throw`);
  assert.equal(got.error?.constructor, type, `${what}: ${got.error}`);
  assert.equal(got.error.message, message, what);
};

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: each key refuses the values of other types or ranges`, async () => {
    for (const [key, values, type, message] of REFUSED) {
      for (const value of values) refusedAs(await call(png, { [key]: value }), type, message, `${key}: ${String(value)}`);
    }
  });

  test(`${road}: each key takes its values`, async () => {
    const input = noisyPng(16);
    for (const [key, values, same] of ACCEPTED) {
      const want = same && tightpng.optimizeZopfliPngSync(input, { iterations: 1, ...same });
      for (const value of values) {
        const { value: out, error } = await call(input, { iterations: 1, [key]: value });
        assert.equal(error, undefined, `${key}: ${JSON.stringify(value)} is accepted`);
        assert.ok(Buffer.isBuffer(out));
        if (want) assert.ok(out.equals(want), `${key}: ${String(value)} gives the bytes of ${JSON.stringify(same)}`);
      }
    }
  });

  test(`${road}: the first bad key in reading order wins, whatever the object's order`, async () => {
    for (let i = 0; i < KEYS.length; i++) {
      for (let j = i + 1; j < KEYS.length; j++) {
        const options = { [KEYS[j]]: null, [KEYS[i]]: null };
        assert.deepEqual(Object.keys(options), [KEYS[j], KEYS[i]]);
        const { error } = await call(png, options);
        assert.equal(error.message, nullMessage(KEYS[i]), `${KEYS[i]} before ${KEYS[j]}`);
      }
    }
    for (const [options, type, message] of FIRST_WRONG) refusedAs(await call(png, options), type, message, JSON.stringify(options));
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

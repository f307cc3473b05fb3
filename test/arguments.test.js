'use strict';
// The argument rules, in the order they are checked, through both calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const { rgbaPng } = require('./png-fixtures');
const { ROADS } = require('./harness');

const png = rgbaPng(8, 8);
const INPUT = 'input must be a buffer';
const OPTIONS = 'options must be an object';
const EMPTY = 'Decoding error 48: empty input buffer given to decoder. Maybe caused by non-existing file?';
const fn = function () {};

// [name, arguments, expected: TypeError message | Error message | 'ok']
const CASES = [
  ['no argument', [], { type: TypeError, message: INPUT }],
  ['a string', ['abc'], { type: TypeError, message: INPUT }],
  ['a number', [42], { type: TypeError, message: INPUT }],
  ['undefined', [undefined], { type: TypeError, message: INPUT }],
  ['null', [null], { type: TypeError, message: INPUT }],
  ['a plain object', [{}], { type: TypeError, message: INPUT }],
  ['a plain array', [[1, 2, 3]], { type: TypeError, message: INPUT }],
  ['an ArrayBuffer', [png.buffer], { type: TypeError, message: INPUT }],
  ['a DataView', [new DataView(new ArrayBuffer(8))], { type: TypeError, message: INPUT }],
  ['bad input wins over bad options', ['abc', null], { type: TypeError, message: INPUT }],
  ['bad input wins over a bad option', [{}, { more: 1 }], { type: TypeError, message: INPUT }],
  ['explicit undefined options', [png, undefined], { type: TypeError, message: OPTIONS }],
  ['null options', [png, null], { type: TypeError, message: OPTIONS }],
  ['number options', [png, 1], { type: TypeError, message: OPTIONS }],
  ['string options', [png, 'more'], { type: TypeError, message: OPTIONS }],
  ['boolean options', [png, true], { type: TypeError, message: OPTIONS }],
  ['bad options win over a failing job', [Buffer.alloc(0), null], { type: TypeError, message: OPTIONS }],
  ['a bad option wins over a failing job', [Buffer.from('junk'), { more: 1 }],
    { type: TypeError, message: "Wrong type for option 'more'" }],
  ['an empty buffer reaches the job', [Buffer.alloc(0)], { type: Error, message: EMPTY }],
  ['an empty buffer with options', [Buffer.alloc(0), { iterations: 1 }], { type: Error, message: EMPTY }],
  ['array options', [png, []], 'ok'],
  ['function options', [png, fn], 'ok'],
  ['further arguments', [png, {}, null, 'x', 5], 'ok'],
  ['a Uint8Array', [new Uint8Array(png)], 'ok'],
];

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: argument rules`, async (t) => {
    const plain = (await call(png)).value;
    assert.ok(Buffer.isBuffer(plain));
    for (const [name, args, want] of CASES) {
      await t.test(name, async () => {
        const got = await call(...args);
        assert.equal(got.thrown, undefined, 'the promise call must not throw');
        if (want === 'ok') {
          assert.ok(Buffer.isBuffer(got.value), 'a Buffer comes back');
          assert.deepEqual(got.value, plain, 'the same bytes as a call without options');
          return;
        }
        assert.ok(got.error, 'the call fails');
        assert.equal(got.error.constructor, want.type);
        assert.equal(got.error.message, want.message);
        assert.equal(Object.hasOwn(got.error, 'code'), false, 'no code property');
      });
    }
  });
}

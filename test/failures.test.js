'use strict';
// Files the optimiser cannot read: an Error (never a TypeError) with the
// module's message, through both calls, and the process goes on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { rgbaPng, chunk, SIGNATURE } = require('./png-fixtures');
const { ROADS } = require('./harness');

const png = rgbaPng(8, 8);
const idatAt = png.indexOf('IDAT') - 4;
const idatLength = png.readUInt32BE(idatAt);
const idatData = png.subarray(idatAt + 8, idatAt + 8 + idatLength);

function withIdat(data) {
  return Buffer.concat([png.subarray(0, idatAt), chunk('IDAT', data), chunk('IEND')]);
}

const badCrc = Buffer.from(png);
badCrc[29] ^= 0x01; // the last byte of the IHDR CRC
const badAdler = Buffer.from(idatData);
badAdler[badAdler.length - 1] ^= 0x01;

// [name, input, message]
const CASES = [
  ['an empty buffer', Buffer.alloc(0),
    'Decoding error 48: empty input buffer given to decoder. Maybe caused by non-existing file?'],
  ['a few bytes', Buffer.from([0x89, 0x50, 0x4e]), 'Decoding error 27: PNG file is smaller than a PNG header'],
  ['random bytes', Buffer.from('this is certainly not a PNG file, just text'),
    "Decoding error 28: incorrect PNG signature, it's no PNG or corrupted"],
  ['a signature alone', SIGNATURE, 'Decoding error 27: PNG file is smaller than a PNG header'],
  // LodePNG reads what there is of a chunk cut off at the end of the file.
  ['a file truncated inside IDAT', png.subarray(0, idatAt + 20),
    'Decoding error 64: the length of the END symbol 256 in the Huffman tree is 0'],
  ['a file truncated inside IHDR', png.subarray(0, 20), 'Decoding error 27: PNG file is smaller than a PNG header'],
  ['a bad CRC', badCrc, 'Decoding error 57: invalid CRC encountered (checking CRC can be disabled)'],
  ['a bad zlib checksum', withIdat(badAdler), 'Decoding error 58: invalid ADLER32 encountered (checking ADLER32 can be disabled)'],
  ['no image data', Buffer.concat([png.subarray(0, idatAt), chunk('IEND')]), 'Decoding error 53: size of zlib data too small'],
];

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: unreadable files fail with the module's message`, async (t) => {
    for (const [name, input, message] of CASES) {
      await t.test(name, async () => {
        const got = await call(input, { iterations: 1 });
        assert.equal(got.thrown, undefined);
        assert.ok(got.error, 'the call fails');
        assert.equal(got.error.constructor, Error);
        assert.equal(got.error.message, message);
        assert.equal(Object.hasOwn(got.error, 'code'), false);
      });
    }
    // Still alive and still working.
    assert.ok(Buffer.isBuffer((await call(png, { iterations: 1 })).value));
  });
}

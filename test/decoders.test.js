'use strict';
// Files that decoders may read differently, files with bytes after the image,
// and what the module writes: every result is a valid PNG showing what every
// decoder showed of the input, and the module prints nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { SIGNATURE, chunk, encodePng, chunkTypes, samePixels, rgbaPng } = require('./png-fixtures');
const { ROADS } = require('./harness');

const RED_GREEN = [[255, 0, 0], [0, 255, 0]];
const BLUE = chunk('PLTE', Buffer.from([0, 0, 255, 0, 0, 255]));
const paletteImage = (extra) =>
  encodePng({ width: 4, height: 4, colorType: 3, palette: RED_GREEN, pixel: (x, y) => [(x + y) & 1], ...extra });
const rgbImage = (extra) =>
  encodePng({ width: 4, height: 4, colorType: 2, pixel: (x, y) => [x * 60, y * 60, 7], ...extra });
const KEY = chunk('tRNS', Buffer.from([0, 0, 0, 60, 0, 7]));

// [name, input]: a chunk the format allows once given twice, or placed where
// the format forbids it. LodePNG and libpng disagree on what such files show.
const AMBIGUOUS = [
  ['a second PLTE after IDAT', paletteImage({ after: [BLUE] })],
  ['two PLTEs before IDAT', paletteImage({ before: [BLUE] })],
  ['a tRNS after IDAT', paletteImage({ after: [chunk('tRNS', Buffer.from([0, 255]))] })],
  ['two tRNS chunks', paletteImage({ trns: [255, 255], before: [chunk('tRNS', Buffer.from([0, 0]))] })],
  ['an RGB colour key after IDAT', rgbImage({ after: [KEY] })],
  ['a gAMA after PLTE', paletteImage({ before: [chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f]))] })],
];

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: files decoders read differently come back unchanged`, async (t) => {
    for (const [name, input] of AMBIGUOUS) {
      await t.test(name, async () => {
        const { value, error } = await call(input, { iterations: 1 });
        assert.equal(error, undefined);
        assert.deepEqual(value, input);
      });
    }
  });
}

const image = rgbaPng(12, 12);
// A chunk named with a NUL byte, placed before IEND.
const nulNamed = Buffer.concat([image.subarray(0, image.length - 12), chunk('te\0t', Buffer.from('x')), chunk('IEND')]);

// [name, input, expected]: files that decode fine never fail.
const TRAILING = [
  ['two PNG files one after the other', Buffer.concat([image, rgbaPng(4, 4)]), 'optimised'],
  ['an IDAT chunk after IEND', Buffer.concat([image, chunk('IDAT', Buffer.from([1, 2, 3]))]), 'optimised'],
  ['a chunk whose name holds a NUL byte', nulNamed, 'unchanged'],
];

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: bytes after the image, or odd chunk names, never make a readable file fail`, async (t) => {
    for (const [name, input, expected] of TRAILING) {
      await t.test(name, async () => {
        const { value, error } = await call(input, { iterations: 1 });
        assert.equal(error, undefined);
        if (expected === 'unchanged') return assert.deepEqual(value, input);
        assert.ok(value.length < image.length, 'smaller than the image alone');
        assert.ok(samePixels(image, value));
        assert.equal(chunkTypes(value).at(-1), 'IEND');
      });
    }
  });
}

// Decoded without a pixel over the palette's end by LodePNG (black), but the
// palette colour type is forced by the kept bKGD, which the encoder refuses.
const outOfPalette = encodePng({
  width: 4, height: 4, colorType: 3, palette: RED_GREEN, pixel: (x) => [x === 0 ? 5 : 1],
  before: [chunk('bKGD', Buffer.from([0]))],
});

test('an input the encoder refuses comes back unchanged, and nothing is printed', () => {
  const script = `
    const t = require(${JSON.stringify(path.join(__dirname, '..'))});
    const input = Buffer.from(${JSON.stringify(outOfPalette.toString('base64'))}, 'base64');
    const out = t.optimizeZopfliPngSync(input, { keepChunks: ['bKGD'], iterations: 1 });
    t.optimizeZopfliPng(input, { keepChunks: ['bKGD'], iterations: 1 }).then((again) => {
      process.exitCode = out.equals(input) && again.equals(input) ? 0 : 3;
    });`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.stdout, '');
  assert.equal(child.stderr, '');
  assert.equal(child.status, 0);
});

const count = (buf, type) => chunkTypes(buf).filter((t) => t === type).length;
// IHDR, gAMA, PLTE, tRNS, hIST, IDAT, IEND: each chunk in its place.
const paletteWithHist = encodePng({
  width: 8, height: 8, colorType: 3, palette: [[1, 2, 3], [200, 100, 0], [0, 90, 200]], trns: [0, 255, 128],
  pixel: (x, y) => [(x * y) % 3], before: [chunk('hIST', Buffer.from([0, 1, 0, 2, 0, 3]))],
});
const withTrns = Buffer.concat([
  paletteWithHist.subarray(0, 33), chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f])), paletteWithHist.subarray(33),
]);

// [keepChunks, chunk, copies wanted]: the encoder writes its own tRNS when the
// result needs one; the hIST described a palette the result may not have.
const KEPT = [
  [['tRNS'], 'tRNS', null],
  [['gAMA', 'gAMA'], 'gAMA', 1],
  [['hIST'], 'hIST', 0],
];

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: kept chunks never make an invalid file`, async (t) => {
    for (const [keepChunks, type, copies] of KEPT) {
      await t.test(`keepChunks ${JSON.stringify(keepChunks)}`, async () => {
        const { value } = await call(withTrns, { keepChunks, iterations: 1 });
        assert.ok(value.length < withTrns.length, 'optimised');
        const plain = (await call(withTrns, { iterations: 1 })).value;
        assert.equal(count(value, type), copies ?? count(plain, type));
        assert.ok(samePixels(withTrns, value));
      });
    }
  });
}

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: a Proxy of an array is an array, and 64-bit typed arrays are bytes`, async () => {
    const keepChunks = new Proxy(['gAMA'], {});
    const kept = await call(withTrns, { keepChunks, iterations: 1 });
    assert.equal(count(kept.value, 'gAMA'), 1);
    for (const Type of [BigInt64Array, BigUint64Array]) {
      const padded = Buffer.concat([image, Buffer.alloc(8 - (image.length % 8))]);
      const view = new Type(padded.buffer, padded.byteOffset, padded.length / 8);
      const { value, error } = await call(view, { iterations: 1 });
      assert.equal(error, undefined, Type.name);
      assert.ok(value.length < image.length && samePixels(image, value), Type.name);
    }
  });
}

test('the fixtures really are what the cases say', () => {
  assert.deepEqual(chunkTypes(AMBIGUOUS[0][1]), ['IHDR', 'PLTE', 'IDAT', 'PLTE', 'IEND']);
  assert.ok(SIGNATURE.equals(nulNamed.subarray(0, 8)));
  assert.deepEqual(chunkTypes(withTrns), ['IHDR', 'gAMA', 'PLTE', 'tRNS', 'hIST', 'IDAT', 'IEND']);
});

// A chunk whose CRC is wrong.
const badCrc = (c) => {
  const damaged = Buffer.from(c);
  damaged[damaged.length - 1] ^= 0xff;
  return damaged;
};
const zlib = require('node:zlib');
const iccp = (compressed) => chunk('iCCP', Buffer.concat([Buffer.from('icc\0\0'), compressed]));
// The image data's zlib stream followed by bytes of no use.
const withTrailingImageData = (png) => {
  const types = chunkTypes(png);
  let at = 8;
  const parts = [png.subarray(0, 8)];
  for (const type of types) {
    const length = png.readUInt32BE(at);
    const whole = png.subarray(at, at + 12 + length);
    parts.push(type === 'IDAT' ? chunk('IDAT', Buffer.concat([whole.subarray(8, 8 + length), Buffer.from([1, 2, 3, 4, 5])])) : whole);
    at += 12 + length;
  }
  return Buffer.concat(parts);
};
const opaquePalette = paletteImage();
const rgbClean = rgbImage();
const text = chunk('tEXt', Buffer.from('Comment\0made here'));

// [name, input, what it shows (a clean file), options]: damage that LodePNG
// refuses and libpng reads past, in chunks the result drops or after the image
// data. Each is optimised to a file that shows what libpng showed.
const LENIENT = [
  ['a tEXt with a bad CRC before IDAT', rgbImage({ before: [badCrc(text)] }), rgbClean],
  ['a tEXt with a bad CRC after IDAT', rgbImage({ after: [badCrc(text)] }), rgbClean],
  ['a bKGD of the wrong length', rgbImage({ before: [chunk('bKGD', Buffer.from([0, 1]))] }), rgbClean],
  ['an sBIT out of range', rgbImage({ before: [chunk('sBIT', Buffer.from([9, 9, 9]))] }), rgbClean],
  ['a tRNS longer than the palette', paletteImage({ trns: [0, 0, 0] }), opaquePalette],
  ['a tRNS of the wrong size for RGB', rgbImage({ trns: [0, 0, 0, 60] }), rgbClean],
  ['an iCCP with a bad zlib header', rgbImage({ before: [iccp(Buffer.from([0x78, 0x00, 1, 2, 3]))] }), rgbClean],
  ['an iCCP of 20 MB', rgbImage({ before: [iccp(zlib.deflateSync(Buffer.alloc(20 << 20)))] }), rgbClean],
  ['image data with bytes after its zlib stream', withTrailingImageData(rgbClean), rgbClean],
];

// [name, input, options, message]: damage in what the result keeps, or in a critical chunk.
const STILL_REFUSED = [
  ['a bad CRC on IDAT', Buffer.concat([rgbClean.subarray(0, 33), badCrc(rgbClean.subarray(33, rgbClean.length - 12)), rgbClean.subarray(-12)]), {},
    /^Decoding error 57: /],
  ['a bKGD of the wrong length that is to be kept', rgbImage({ before: [chunk('bKGD', Buffer.from([0, 1]))] }), { keepChunks: ['bKGD'] },
    /^Decoding error 45: /],
];

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: damage only LodePNG refuses, in what the result drops, is optimised away`, async (t) => {
    for (const [name, input, shows] of LENIENT) {
      await t.test(name, async () => {
        const { value, error } = await call(input, { iterations: 1 });
        assert.equal(error, undefined);
        assert.ok(value.length < input.length, `${value.length} bytes, not smaller than ${input.length}`);
        assert.ok(samePixels(value, shows), 'shows what libpng showed');
      });
    }
    for (const [name, input, options, message] of STILL_REFUSED) {
      await t.test(name, async () => {
        const { error } = await call(input, { iterations: 1, ...options });
        assert.match(error?.message ?? 'no error', message);
      });
    }
  });
}

'use strict';
// What the job hands back: the same pixels in no more bytes, for every kind of PNG.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const {
  KINDS, KIND_WIDTH: W, KIND_HEIGHT: H, encodePng, rgbaPng, noisyPng, pattern, chunk, chunkTypes, decode, firstPixelDifference,
  samePixels,
} = require('./png-fixtures');
const { tightpng } = require('./harness');

const opt = (input, options = {}) => tightpng.optimizeZopfliPngSync(input, { iterations: 1, ...options });

test('every colour type and bit depth: same pixels, fewer bytes', async (t) => {
  for (const [name, kind, keyed] of KINDS) {
    await t.test(name, () => {
      const input = encodePng({ width: W, height: H, ...kind });
      const before = Buffer.from(input);
      const output = opt(input);
      assert.ok(output.length < input.length, `${output.length} < ${input.length}`);
      assert.deepEqual(input, before, 'the input is not changed');
      // pngjs drops the colour of colour-keyed pixels (0,0,0,0) where the PNG
      // keeps it, so for those only their transparency can be compared here.
      assert.equal(firstPixelDifference(decode(input), decode(output), { lossyTransparent: keyed }), -1);
    });
  }
});

// The first 32 hex digits of the sha256 of what the distribution's
// zopflipng 1.0.3 writes (`zopflipng -y in.png out.png`, its defaults) for
// each input: the default must be its bytes, whatever our patches to zopfli,
// LodePNG and the job change for speed.
const ZOPFLIPNG_OUTPUTS = [
  ['grey 8-bit', '8b4fe37081da386e4f20c98fccd7b42f'],
  ['grey 4-bit', '8847632a740e3e733b17536a9e6d1a2a'],
  ['grey 1-bit', 'c1287a44a192e362008d56eaa125acce'],
  ['grey 16-bit', 'ec15f3ebe4b1389455a68b8cee6c891f'],
  ['grey + alpha', 'f858265b7f8aa396a9f072574476730d'],
  ['RGB', 'c986d9beb3fc657d7b2aafb8dc3a411c'],
  ['RGB 16-bit', '9f80d02c78004bad233e5a86590dd903'],
  ['RGBA', '168d6579731e143a5c07677779030bae'],
  ['RGBA 16-bit', '4ee3df6b920c71ba7a769c38ff8dabb4'],
  ['palette', 'c60a5a2c04696b5f8239e9083b41135e'],
  ['palette 4-bit', 'df5e4fa4c36cbed90a1a6a22661dd07e'],
  ['palette with transparency', 'c9b05a83c784f9a1970063e12727a74d'],
  ['interlaced RGBA', 'd5c26ece1e63979a04bf9eba897f4320'],
  ['interlaced palette', 'e47525363ce596d939f03af291ed206e'],
  ['RGB with a colour key', '0e12bc5f408119728863c4d26b46a89b'],
  ['grey with a colour key', '98d2331dd3cdb3f3bf167adfe52b5d9b'],
  ['noisy 48x48', '3b7467f40be88d7a64134df30108e725'],
  ['128x96 RGB, patterned with noise', '6d94c4588a5ba884ffe08c2c1b20a8d9'],
];

function zopflipngInput(name) {
  const kind = KINDS.find(([n]) => n === name);
  if (kind) return encodePng({ width: W, height: H, ...kind[1] });
  if (name === 'noisy 48x48') return noisyPng(48);
  let seed = 3;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >>> 16;
  return encodePng({
    width: 128, height: 96, colorType: 2,
    pixel: (x, y) => [pattern(x, y, 0), pattern(x >> 2, y, 1) ^ (rnd() & 3), (x * y) & 0xf8],
  });
}

test('the default writes zopflipng\'s own bytes, at 1 thread and at 4', () => {
  for (const [name, sha256] of ZOPFLIPNG_OUTPUTS) {
    const input = zopflipngInput(name);
    for (const threads of [1, 4]) {
      const output = tightpng.optimizeZopfliPngSync(input, { threads });
      assert.equal(crypto.createHash('sha256').update(output).digest('hex').slice(0, 32), sha256, `${name}, ${threads} threads`);
    }
  }
});

test('a colour-keyed pixel keeps its colour', () => {
  // pngjs cannot show the colour of a keyed pixel, so compare the colours of
  // both files with their tRNS chunks removed (an RGBA result keeps its own).
  const [, kind] = KINDS.find(([name]) => name === 'RGB with a colour key');
  const input = encodePng({ width: W, height: H, ...kind });
  const a = decode(stripChunk(input, 'tRNS'));
  const b = decode(stripChunk(opt(input), 'tRNS'));
  for (let i = 0; i < a.data.length; i += 4) {
    assert.deepEqual([...b.data.subarray(i, i + 3)], [...a.data.subarray(i, i + 3)], `pixel ${i / 4}`);
  }
});

function stripChunk(buf, type) {
  const parts = [buf.subarray(0, 8)];
  for (let p = 8; p < buf.length; ) {
    const len = buf.readUInt32BE(p);
    if (buf.toString('latin1', p + 4, p + 8) !== type) parts.push(buf.subarray(p, p + 12 + len));
    p += 12 + len;
  }
  return Buffer.concat(parts);
}

test('when nothing smaller is found, the input bytes come back in a new Buffer', () => {
  const once = opt(rgbaPng(16, 16));
  const again = opt(once);
  assert.notEqual(again, once);
  assert.deepEqual(again, once);
  // Not even an output of equal length is taken.
  const tiny = encodePng({ width: 1, height: 1, colorType: 0, pixel: () => [0], level: 9 });
  const back = opt(tiny);
  assert.ok(back.length <= tiny.length);
  assert.ok(samePixels(tiny, back));
});

test('lossyTransparent may change the colour of fully transparent pixels, nothing else', () => {
  // Half the pixels are fully transparent with noisy colours; the rest vary in alpha.
  const pixel = (x, y) => (x < 8 ? [pattern(x, y, 3), pattern(y, x, 5), x * y, 0] : [x * 10, y * 10, 50, x * 15]);
  const input = encodePng({ width: 16, height: 16, colorType: 6, pixel });
  const lossless = opt(input);
  const lossy = opt(input, { lossyTransparent: true });
  assert.equal(firstPixelDifference(decode(input), decode(lossless)), -1);
  assert.equal(firstPixelDifference(decode(input), decode(lossy), { lossyTransparent: true }), -1);
  assert.ok(lossy.length < lossless.length, 'dropping hidden colours pays');
  assert.notEqual(firstPixelDifference(decode(input), decode(lossy)), -1, 'some hidden colour did change');
});

test('lossy8bit stores 16-bit channels with 8 bits', () => {
  // The low bytes carry information, so only the option may drop them; they
  // stay close to the high bytes, where every 16-to-8-bit rounding agrees.
  const sample = (hi) => hi * 256 + (hi ^ 1);
  const input = encodePng({ width: 8, height: 8, colorType: 2, bitDepth: 16, pixel: (x, y) => [sample(x * 30), sample(y * 30), sample(9)] });
  const kept = opt(input);
  const reduced = opt(input, { lossy8bit: true });
  assert.equal(kept[24], 16, 'kept at 16 bits without the option');
  assert.equal(reduced[24], 8, 'the IHDR bit depth is 8');
  assert.ok(samePixels(input, reduced));
});

test('keepChunks keeps a text chunk that is dropped otherwise', () => {
  const text = chunk('tEXt', Buffer.from('Comment\0made by a test', 'latin1'));
  const input = encodePng({ width: 8, height: 8, colorType: 6, pixel: (x, y) => [x, y, 3, 255], after: [text] });
  assert.ok(!chunkTypes(opt(input)).includes('tEXt'));
  const kept = opt(input, { keepChunks: ['tEXt'] });
  assert.ok(chunkTypes(kept).includes('tEXt'));
  assert.ok(kept.includes(Buffer.from('made by a test')));
  assert.ok(samePixels(input, kept));
});

test('an animated PNG is optimised as an animation; a damaged one fails like any other', () => {
  // Two frames of 4 x 4; the second is stored in fdAT and differs from the first.
  const w = 4;
  const h = 4;
  const acTL = Buffer.alloc(8);
  acTL.writeUInt32BE(2, 0);
  const fcTL = (seq) => {
    const b = Buffer.alloc(26);
    b.writeUInt32BE(seq, 0);
    b.writeUInt32BE(w, 4);
    b.writeUInt32BE(h, 8);
    b.writeUInt16BE(1, 20);
    b.writeUInt16BE(10, 22);
    return chunk('fcTL', b);
  };
  const second = encodePng({ width: w, height: h, colorType: 6, pixel: () => [255, 0, 0, 255] });
  const secondIdat = second.subarray(33 + 8, second.length - 12 - 4);
  const seq = Buffer.alloc(4);
  seq.writeUInt32BE(2, 0);
  const input = encodePng({
    width: w,
    height: h,
    colorType: 6,
    pixel: (x, y) => [0, x * 60, y * 60, 255],
    before: [chunk('acTL', acTL), fcTL(0)],
    after: [fcTL(1), chunk('fdAT', Buffer.concat([seq, secondIdat]))],
  });
  assert.deepEqual(chunkTypes(input), ['IHDR', 'acTL', 'fcTL', 'IDAT', 'fcTL', 'fdAT', 'IEND']);
  const out = opt(input);
  assert.ok(out.length < input.length);
  assert.deepEqual(chunkTypes(out), ['IHDR', 'acTL', 'fcTL', 'IDAT', 'fcTL', 'fdAT', 'IEND']);
  // A damaged animated PNG still fails like any other.
  const broken = Buffer.from(input);
  broken[broken.indexOf('IDAT') + 6] ^= 0xff;
  assert.throws(() => opt(broken), { constructor: Error, message: /^Decoding error 57: / });
});

test('a Buffer that is a window into a larger ArrayBuffer optimises exactly the window', () => {
  const png = rgbaPng(10, 10);
  const block = new Uint8Array(png.length + 100).fill(0xab);
  block.set(png, 37);
  const snapshot = Buffer.from(block);
  const window = Buffer.from(block.buffer, 37, png.length);
  assert.deepEqual(opt(window), opt(Buffer.from(png)));
  assert.deepEqual(Buffer.from(block), snapshot, 'the memory around and under the window is unchanged');
});

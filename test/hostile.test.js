'use strict';
// Hostile and damaged files: each gives an Error with the module's message or
// a PNG showing the input's pixels, through both calls, and the process lives on.
const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { SIGNATURE, chunk, encodePng, chunkTypes, samePixels, decode } = require('./png-fixtures');
const { ROADS } = require('./harness');

const palette = [[0, 0, 0], [255, 0, 0], [0, 0, 255]];
const base = encodePng({
  width: 6,
  height: 5,
  colorType: 3,
  palette,
  trns: [255, 128, 0],
  pixel: (x, y) => [(x + y) % 3],
  before: [chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f]))],
  after: [chunk('tEXt', Buffer.from('Comment\0hostile'))],
});

function ihdr(width, height, bitDepth, colorType) {
  const b = Buffer.alloc(13);
  b.writeUInt32BE(width, 0);
  b.writeUInt32BE(height, 4);
  b[8] = bitDepth;
  b[9] = colorType;
  return chunk('IHDR', b);
}

function png(header, ...chunks) {
  return Buffer.concat([SIGNATURE, header, ...chunks, chunk('IEND')]);
}

// Raw scanlines of an 8-bit RGB image of the given size, filter 0.
const rgbRows = (w, h) => Buffer.alloc(h * (1 + 3 * w), 7).fill(0, 0, 1);

// Every offset at which a chunk of the base file starts or ends.
function chunkBoundaries(buf) {
  const cuts = [8];
  for (let p = 8; p + 8 <= buf.length; ) {
    p += 12 + buf.readUInt32BE(p);
    cuts.push(p, p - 4);
  }
  return cuts.filter((c) => c < buf.length);
}

const hugeLength = Buffer.from(base);
hugeLength.writeUInt32BE(2 ** 31, 33); // the length of the chunk after IHDR

const CASES = [
  ...chunkBoundaries(base).map((cut) => [`truncated at byte ${cut}`, base.subarray(0, cut)]),
  ['IDAT inflating to less than the image needs', png(ihdr(8, 8, 8, 2), chunk('IDAT', zlib.deflateSync(rgbRows(8, 7))))],
  ['IDAT inflating to more than the image needs', png(ihdr(8, 8, 8, 2), chunk('IDAT', zlib.deflateSync(rgbRows(8, 9))))],
  ['a zero-length IDAT', png(ihdr(8, 8, 8, 2), chunk('IDAT'))],
  ['no IDAT at all', png(ihdr(8, 8, 8, 2))],
  ['a chunk length of 2^31', hugeLength],
  ['100000 x 100000 pixels declared, with a tiny IDAT',
    png(ihdr(100000, 100000, 8, 6), chunk('IDAT', zlib.deflateSync(Buffer.alloc(100))))],
  ['a width of 0', png(ihdr(0, 4, 8, 2), chunk('IDAT', zlib.deflateSync(Buffer.alloc(4))))],
  ['a bit depth the colour type does not allow', png(ihdr(4, 4, 4, 2), chunk('IDAT', zlib.deflateSync(Buffer.alloc(28))))],
  ['IEND before IDAT', Buffer.concat([SIGNATURE, ihdr(2, 2, 8, 0), chunk('IEND'), chunk('IDAT', zlib.deflateSync(Buffer.alloc(6)))])],
  // Found by fuzzing: no IDAT the optimiser's own chunk walk reaches, and a
  // grey 16-bit image whose matches are compared through unaligned loads.
  ['fuzzer: chunk names with NUL bytes before IDAT', Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAUAAAAFAgMAAADwAc52AAAADFBMVEUAAAD/AAAA/wAAAP+bwBPcAAAAAnRYAAB//RshjAEAAAAaSURBVHgB' +
    'AQ8A8P8AGwAAbEAAsYAAxsAAGwAYyQOaDbqbEAAAAABJRU5ErkJggg==', 'base64')],
  ['fuzzer: a second PNG after IEND', Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAABn4ACQBSU04JAAkVu+bLAAAAMklEQVR4AQEnANj/AAAAAAkJCQIAAAkJCQAAAAAJ' +
    'CQkCAAAJCQkAAAAACQkJAgAACQkJC/0AqfWZ3BUAAAAASUVORK5CYIKJUE5HDQoaCgAAAA1JSERSAAAABAAAAAwEA/UAAE5ggic=', 'base64')],
  ['fuzzer: grey 16-bit', Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAAAMAAAADEAAAAAAj0zYgAAAAIElEQVR4AQEVAOr/AAAAIyhGUAAAASMpRlEAAAIjKkZSGFoCreTh6VkAAAAASUVORK5CYII=',
    'base64')],
];

function pngjsReads(buf) {
  try {
    decode(buf);
    return true;
  } catch {
    return false;
  }
}

test('the base file is sound, so its damaged copies test the damage', () => {
  assert.deepEqual(chunkTypes(base), ['IHDR', 'PLTE', 'tRNS', 'gAMA', 'IDAT', 'tEXt', 'IEND']);
});

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: hostile files give an Error or the same pixels, never a crash`, async (t) => {
    for (const [name, input] of CASES) {
      await t.test(name, async () => {
        const got = await call(input, { iterations: 1 });
        assert.equal(got.thrown, undefined);
        if (got.error) {
          assert.equal(got.error.constructor, Error);
          assert.match(got.error.message, /^Decoding error( \d+: .+)?$/);
        } else {
          assert.ok(got.value.length <= input.length);
          // Whatever comes back must still show what the input showed; where
          // pngjs refuses the input, the bytes must come back as they were.
          if (pngjsReads(input)) assert.ok(samePixels(input, got.value));
          else assert.deepEqual(got.value, input);
        }
      });
    }
  });
}

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: palette indices beyond the palette show as opaque black`, async () => {
    // pngjs refuses such a file; LodePNG, like libpng and browsers, shows the
    // missing entries as opaque black, and the result keeps showing that.
    const input = encodePng({ width: 4, height: 4, colorType: 3, palette, pixel: (x) => [x === 0 ? 1 : x * 60] });
    const { value } = await call(input, { iterations: 1 });
    const shown = decode(value);
    for (let x = 0; x < 4; x++) {
      const want = x === 0 ? [...palette[1], 255] : [0, 0, 0, 255];
      assert.deepEqual([...shown.data.subarray(x * 4, x * 4 + 4)], want, `pixel ${x}`);
    }
  });
}

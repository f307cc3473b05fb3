'use strict';
// Small PNG files built here, byte by byte, and an independent decoder (pngjs)
// to compare what they show, still and animated. Nothing in this file uses
// LodePNG or loads the module.
const zlib = require('zlib');
const { PNG } = require('pngjs');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

// zlib's own where Node.js has it (22 and later): the benchmarks write
// chunks of hundreds of megabytes with it.
function crc32(buf) {
  if (zlib.crc32) return zlib.crc32(buf);
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data = Buffer.alloc(0)) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Adam7 passes as [x0, y0, dx, dy].
const ADAM7 = [
  [0, 0, 8, 8],
  [4, 0, 8, 8],
  [0, 4, 4, 8],
  [2, 0, 4, 4],
  [0, 2, 2, 4],
  [1, 0, 2, 2],
  [0, 1, 1, 2],
];

// Packs one row of samples (numbers per channel) at the given bit depth.
function packRow(samples, bitDepth) {
  if (bitDepth === 8) return Buffer.from(samples);
  if (bitDepth === 16) {
    const out = Buffer.alloc(samples.length * 2);
    samples.forEach((s, i) => out.writeUInt16BE(s, i * 2));
    return out;
  }
  const out = Buffer.alloc(Math.ceil((samples.length * bitDepth) / 8));
  samples.forEach((s, i) => {
    const bit = i * bitDepth;
    out[bit >> 3] |= s << (8 - bitDepth - (bit & 7));
  });
  return out;
}

// The filtered (filter type 0) scanlines of the image, pass by pass when interlaced.
function scanlines({ width, height, colorType, bitDepth, interlace, pixel }) {
  const passes = interlace ? ADAM7 : [[0, 0, 1, 1]];
  const rows = [];
  for (const [x0, y0, dx, dy] of passes) {
    for (let y = y0; y < height; y += dy) {
      const samples = [];
      for (let x = x0; x < width; x += dx) samples.push(...pixel(x, y));
      if (samples.length === 0) continue;
      if (samples.length !== Math.ceil((width - x0) / dx) * CHANNELS[colorType]) throw new Error('bad pixel');
      rows.push(Buffer.from([0]), packRow(samples, bitDepth));
    }
  }
  return Buffer.concat(rows);
}

/**
 * Builds a PNG file. `pixel(x, y)` returns the samples of one pixel for the
 * colour type (palette indices for colour type 3). Options: palette (array of
 * [r, g, b]), trns (the tRNS payload as bytes), before (chunks placed before
 * IDAT), after (chunks placed after IDAT), level (zlib level).
 */
function encodePng(opts) {
  const { width, height, colorType, bitDepth = 8, interlace = false, level = 0 } = opts;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bitDepth;
  ihdr[9] = colorType;
  ihdr[12] = interlace ? 1 : 0;
  const parts = [SIGNATURE, chunk('IHDR', ihdr)];
  if (opts.palette) parts.push(chunk('PLTE', Buffer.from(opts.palette.flat())));
  if (opts.trns) parts.push(chunk('tRNS', Buffer.from(opts.trns)));
  parts.push(...(opts.before || []));
  parts.push(chunk('IDAT', zlib.deflateSync(scanlines({ ...opts, bitDepth }), { level })));
  parts.push(...(opts.after || []));
  parts.push(chunk('IEND'));
  return Buffer.concat(parts);
}

// A deterministic pattern with some structure, so that there is something to compress.
function pattern(x, y, k) {
  return (x * 37 + y * 11 + ((x ^ y) & 7) * 16 + k * 61) & 0xff;
}

// An RGBA image as pngjs writes it: the common case.
function rgbaPng(width = 16, height = 16, pixel = (x, y) => [pattern(x, y, 0), pattern(x, y, 1), 40, 255]) {
  return encodePng({ width, height, colorType: 6, pixel });
}

// A noisy 16 x 16 RGB image on which 1 and 2 iterations give different bytes,
// and a 48 x 48 one on which 1, 2 and 3 all do.
function noisyPng(size) {
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) >>> 16;
  return encodePng({
    width: size,
    height: size,
    colorType: 2,
    pixel: (x, y) => {
      const r = rnd();
      return [r & 0xf0, (r >> 4) & 0xc0, (x * y) & 0xff];
    },
  });
}

// Decodes to 8-bit RGBA with pngjs: { width, height, data }.
// pngjs turns colour-keyed transparent pixels (tRNS on grey or RGB) into 0,0,0,0.
function decode(buf) {
  const png = PNG.sync.read(buf);
  return { width: png.width, height: png.height, data: png.data };
}

// Index of the first pixel where the two decoded images differ, or -1.
// With lossyTransparent the colour of pixels whose alpha is 0 may differ.
function firstPixelDifference(a, b, { lossyTransparent = false } = {}) {
  if (a.width !== b.width || a.height !== b.height) return 0;
  for (let i = 0; i < a.data.length; i += 4) {
    if (a.data[i + 3] !== b.data[i + 3]) return i / 4;
    if (lossyTransparent && a.data[i + 3] === 0) continue;
    if (a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2]) return i / 4;
  }
  return -1;
}

function samePixels(a, b, opts) {
  return firstPixelDifference(decode(a), decode(b), opts) === -1;
}

// The chunk types of a PNG file, in order.
function chunkTypes(buf) {
  const types = [];
  for (let p = 8; p + 8 <= buf.length; ) {
    const len = buf.readUInt32BE(p);
    types.push(buf.toString('latin1', p + 4, p + 8));
    p += 12 + len;
  }
  return types;
}

// A small image of every colour type and bit depth, for the tables of cases:
// [name, encodePng options without width and height, colour-keyed?]
const KIND_WIDTH = 12;
const KIND_HEIGHT = 10;
const kindPalette = Array.from({ length: 16 }, (_, i) => [i * 16, 255 - i * 16, (i * 40) & 255]);
const kindGrey = (x, y) => pattern(x, y, 0);
const KINDS = [
  ['grey 8-bit', { colorType: 0, pixel: (x, y) => [kindGrey(x, y)] }],
  ['grey 4-bit', { colorType: 0, bitDepth: 4, pixel: (x, y) => [kindGrey(x, y) >> 4] }],
  ['grey 1-bit', { colorType: 0, bitDepth: 1, pixel: (x, y) => [(x + y) & 1] }],
  ['grey 16-bit', { colorType: 0, bitDepth: 16, pixel: (x, y) => [kindGrey(x, y) * 256 + (x & 3)] }],
  ['grey + alpha', { colorType: 4, pixel: (x, y) => [kindGrey(x, y), (y * 25) & 255] }],
  ['RGB', { colorType: 2, pixel: (x, y) => [kindGrey(x, y), pattern(x, y, 1), 7] }],
  ['RGB 16-bit', { colorType: 2, bitDepth: 16, pixel: (x, y) => [kindGrey(x, y) * 256, 1000 + x, 65535 - y] }],
  ['RGBA', { colorType: 6, pixel: (x, y) => [kindGrey(x, y), pattern(x, y, 1), 7, (x * 20) & 255] }],
  ['RGBA 16-bit', { colorType: 6, bitDepth: 16, pixel: (x, y) => [x * 3000, y * 3000, 5, 65535 - x * 100] }],
  ['palette', { colorType: 3, palette: kindPalette, pixel: (x, y) => [(x + y) % 16] }],
  ['palette 4-bit', { colorType: 3, bitDepth: 4, palette: kindPalette, pixel: (x, y) => [(x * y) % 16] }],
  ['palette with transparency',
    { colorType: 3, palette: kindPalette, trns: [0, 128, 255, 10], pixel: (x, y) => [(x + 2 * y) % 16] }],
  ['interlaced RGBA', { colorType: 6, interlace: true, pixel: (x, y) => [kindGrey(x, y), y * 9, x * 9, 200 + x] }],
  ['interlaced palette', { colorType: 3, interlace: true, palette: kindPalette, pixel: (x, y) => [(x ^ y) % 16] }],
  ['RGB with a colour key', { colorType: 2, trns: [0, 10, 0, 20, 0, 30], pixel: (x, y) => ((x + y) % 3 ? [10, 20, 30] : [x, y, 99]) }, true],
  ['grey with a colour key', { colorType: 0, trns: [0, 77], pixel: (x, y) => [x % 2 ? 77 : y * 20] }, true],
];

// An animated PNG. `frames`: [{ x, y, w, h, delayNum, delayDen, dispose, blend,
// pixel(x, y) }], x and y within the frame, pixel as for encodePng. The first
// frame is the still image unless `hidden` (a pixel function for a default
// image of the canvas's size that is not part of the animation) is given.
function encodeApng(opts) {
  const { width, height, colorType, bitDepth = 8, frames, hidden, plays = 0, level = 6 } = opts;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bitDepth;
  ihdr[9] = colorType;
  const parts = [SIGNATURE, chunk('IHDR', ihdr)];
  if (opts.palette) parts.push(chunk('PLTE', Buffer.from(opts.palette.flat())));
  if (opts.trns) parts.push(chunk('tRNS', Buffer.from(opts.trns)));
  parts.push(...(opts.before || []));
  const actl = Buffer.alloc(8);
  actl.writeUInt32BE(frames.length, 0);
  actl.writeUInt32BE(plays, 4);
  parts.push(chunk('acTL', actl));
  let seq = 0;
  const data = (w, h, pixel) => zlib.deflateSync(scanlines({ width: w, height: h, colorType, bitDepth, pixel }), { level });
  const fctl = (f) => {
    const b = Buffer.alloc(26);
    b.writeUInt32BE(seq++, 0);
    b.writeUInt32BE(f.w, 4);
    b.writeUInt32BE(f.h, 8);
    b.writeUInt32BE(f.x || 0, 12);
    b.writeUInt32BE(f.y || 0, 16);
    b.writeUInt16BE(f.delayNum ?? 1, 20);
    b.writeUInt16BE(f.delayDen ?? 10, 22);
    b[24] = f.dispose || 0;
    b[25] = f.blend || 0;
    return chunk('fcTL', b);
  };
  frames.forEach((f, i) => {
    if (i === 0 && !hidden) {
      parts.push(fctl(f), chunk('IDAT', data(f.w, f.h, f.pixel)));
      return;
    }
    if (i === 0) parts.push(chunk('IDAT', data(width, height, hidden)));
    parts.push(fctl(f));
    const s = Buffer.alloc(4);
    s.writeUInt32BE(seq++, 0);
    parts.push(chunk('fdAT', Buffer.concat([s, data(f.w, f.h, f.pixel)])));
  });
  parts.push(...(opts.after || []));
  parts.push(chunk('IEND'));
  return Buffer.concat(parts);
}

// The chunks of a PNG file: [{ type, data }].
function chunksOf(buf) {
  const out = [];
  for (let p = 8; p + 12 <= buf.length; ) {
    const len = buf.readUInt32BE(p);
    out.push({ type: buf.toString('latin1', p + 4, p + 8), data: buf.subarray(p + 8, p + 8 + len) });
    p += 12 + len;
  }
  return out;
}

// Reads an animated PNG's frames without decoding them.
function readApng(buf) {
  const chunks = chunksOf(buf);
  const ihdr = chunks[0].data;
  const anim = { width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), frames: [], defaultIsFrame: false, sequence: [] };
  const header = chunks.filter((c) => c.type === 'PLTE' || c.type === 'tRNS');
  let idatSeen = false;
  for (const c of chunks) {
    if (c.type === 'acTL') anim.plays = c.data.readUInt32BE(4);
    if (c.type === 'fcTL') {
      const d = c.data;
      anim.sequence.push(d.readUInt32BE(0));
      anim.frames.push({
        w: d.readUInt32BE(4), h: d.readUInt32BE(8), x: d.readUInt32BE(12), y: d.readUInt32BE(16),
        delayNum: d.readUInt16BE(20), delayDen: d.readUInt16BE(22), dispose: d[24], blend: d[25], parts: [],
      });
      if (!idatSeen) anim.defaultIsFrame = true;
    }
    if (c.type === 'IDAT') {
      idatSeen = true;
      if (anim.defaultIsFrame) anim.frames[0].parts.push(c.data);
    }
    if (c.type === 'fdAT') {
      anim.sequence.push(c.data.readUInt32BE(0));
      anim.frames[anim.frames.length - 1].parts.push(c.data.subarray(4));
    }
  }
  // Each frame as a still PNG that pngjs can read.
  for (const f of anim.frames) {
    const fi = Buffer.from(ihdr);
    fi.writeUInt32BE(f.w, 0);
    fi.writeUInt32BE(f.h, 4);
    f.png = Buffer.concat([SIGNATURE, chunk('IHDR', fi), ...header.map((c) => chunk(c.type, c.data)),
      chunk('IDAT', Buffer.concat(f.parts)), chunk('IEND')]);
  }
  return anim;
}

// What a viewer shows after each frame: RGBA canvases, composited by the
// format's rules from frames decoded by pngjs.
function compositeApng(buf) {
  const anim = readApng(buf);
  const { width, height } = anim;
  let canvas = Buffer.alloc(width * height * 4);
  const shown = [];
  anim.frames.forEach((f, i) => {
    const before = Buffer.from(canvas);
    const { data } = decode(f.png);
    for (let y = 0; y < f.h; y++) {
      for (let x = 0; x < f.w; x++) {
        const s = (y * f.w + x) * 4;
        const d = ((f.y + y) * width + f.x + x) * 4;
        const sa = data[s + 3];
        if (f.blend === 0 || sa === 255) {
          data.copy(canvas, d, s, s + 4);
        } else if (sa !== 0) {
          const da = canvas[d + 3];
          if (da === 0) {
            data.copy(canvas, d, s, s + 4);
            continue;
          }
          const u = sa * 255;
          const v = (255 - sa) * da;
          const al = u + v;
          for (let k = 0; k < 3; k++) canvas[d + k] = Math.floor((data[s + k] * u + canvas[d + k] * v) / al);
          canvas[d + 3] = Math.floor(al / 255);
        }
      }
    }
    shown.push(Buffer.from(canvas));
    const dispose = f.dispose === 2 && i === 0 ? 1 : f.dispose;
    if (dispose === 1) {
      for (let y = f.y; y < f.y + f.h; y++) canvas.fill(0, (y * width + f.x) * 4, (y * width + f.x + f.w) * 4);
    } else if (dispose === 2) {
      canvas = before;
    }
  });
  return shown;
}

module.exports = {
  SIGNATURE,
  chunk,
  crc32,
  encodePng,
  pattern,
  rgbaPng,
  noisyPng,
  KINDS,
  KIND_WIDTH,
  KIND_HEIGHT,
  encodeApng,
  readApng,
  compositeApng,
  chunksOf,
  chunkTypes,
  decode,
  firstPixelDifference,
  samePixels,
};

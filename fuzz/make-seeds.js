#!/usr/bin/env node
'use strict';
// Writes the seed corpora: a small valid PNG of each colour type (and a few
// variants) for fuzz_optimize, pairs of them for fuzz_verify, and each behind
// an options byte for fuzz_threads.
const fs = require('fs');
const path = require('path');
const { encodePng, encodeApng, pattern, chunk } = require('../test/png-fixtures');

const [optimizeDir, verifyDir, threadsDir] = process.argv.slice(2);
const palette = [[0, 0, 0], [255, 0, 0], [0, 255, 0], [0, 0, 255]];
const seeds = {
  grey: encodePng({ width: 5, height: 4, colorType: 0, pixel: (x, y) => [pattern(x, y, 0)] }),
  grey2: encodePng({ width: 5, height: 4, colorType: 0, bitDepth: 2, pixel: (x, y) => [(x + y) & 3] }),
  grey16: encodePng({ width: 3, height: 3, colorType: 0, bitDepth: 16, pixel: (x, y) => [x * 9000 + y] }),
  greyalpha: encodePng({ width: 4, height: 4, colorType: 4, pixel: (x, y) => [x * 60, y * 60] }),
  rgb: encodePng({ width: 4, height: 3, colorType: 2, pixel: (x, y) => [x * 50, y * 50, 9] }),
  rgbkey: encodePng({ width: 4, height: 3, colorType: 2, trns: [0, 9, 0, 9, 0, 9], pixel: (x) => (x & 1 ? [9, 9, 9] : [x, 0, 0]) }),
  rgba: encodePng({ width: 4, height: 4, colorType: 6, pixel: (x, y) => [x * 60, y * 60, 3, x ? 255 : 0] }),
  rgba16: encodePng({ width: 2, height: 2, colorType: 6, bitDepth: 16, pixel: (x, y) => [x, y, 65535, 40000] }),
  palette: encodePng({ width: 5, height: 5, colorType: 3, palette, pixel: (x, y) => [(x * y) & 3] }),
  palettetrns: encodePng({ width: 5, height: 5, colorType: 3, bitDepth: 2, palette, trns: [0, 100], pixel: (x, y) => [(x + y) & 3] }),
  interlaced: encodePng({ width: 9, height: 9, colorType: 6, interlace: true, pixel: (x, y) => [x * 20, y * 20, 0, 255] }),
  text: encodePng({ width: 2, height: 2, colorType: 0, pixel: () => [1], after: [chunk('tEXt', Buffer.from('k\0v'))] }),
  // Animations: frames drawn over and disposed of in each way, a hidden
  // default image, a palette.
  apng: encodeApng({
    width: 6, height: 5, colorType: 6, frames: [
      { x: 0, y: 0, w: 6, h: 5, pixel: (x, y) => [x * 40, y * 50, 9, 255] },
      { x: 1, y: 1, w: 3, h: 2, dispose: 1, blend: 1, pixel: (x) => [200, 0, 0, x ? 128 : 0] },
      { x: 2, y: 0, w: 2, h: 5, dispose: 2, pixel: () => [0, 0, 255, 255] },
      { x: 0, y: 0, w: 6, h: 5, blend: 1, pixel: (x, y) => [x, y, 0, (x + y) & 1 ? 255 : 0] },
    ],
  }),
  apnghidden: encodeApng({
    width: 4, height: 4, colorType: 3, palette, hidden: (x, y) => [(x + y) & 3], frames: [
      { x: 0, y: 0, w: 2, h: 2, pixel: () => [1] },
      { x: 1, y: 1, w: 3, h: 3, dispose: 2, pixel: (x) => [x & 3] },
    ],
  }),
};

fs.mkdirSync(optimizeDir, { recursive: true });
fs.mkdirSync(verifyDir, { recursive: true });
const names = Object.keys(seeds);
for (const name of names) fs.writeFileSync(path.join(optimizeDir, `${name}.png`), seeds[name]);

// fuzz_verify reads: one byte (lossy transparency), the first file as a
// FuzzedDataProvider random-length string (backslashes doubled, ended by "\x"),
// then the second file.
const escape = (buf) => Buffer.from([...buf].flatMap((b) => (b === 0x5c ? [b, b] : [b])));
names.forEach((name, i) => {
  const other = seeds[names[(i + 1) % names.length]];
  for (const [suffix, second] of [['same', seeds[name]], ['other', other]]) {
    const seed = Buffer.concat([Buffer.from([i & 1]), escape(seeds[name]), Buffer.from('\\x'), second]);
    fs.writeFileSync(path.join(verifyDir, `${name}-${suffix}`), seed);
  }
});

// fuzz_threads reads one byte of options, then the file.
if (threadsDir) {
  fs.mkdirSync(threadsDir, { recursive: true });
  names.forEach((name, i) => {
    fs.writeFileSync(path.join(threadsDir, name), Buffer.concat([Buffer.from([(i * 5) & 31]), seeds[name]]));
  });
}

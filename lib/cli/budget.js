'use strict';
// The command's memory budget: what one job is expected to need, from the
// pixels its file declares and the level, and the admission of jobs so that
// the needs of the running ones add up to no more than the budget. The
// library's calls know nothing of it.
const fs = require('fs');
const os = require('os');
const { SIGNATURE, HEAD_SIZE, CHUNK_HEAD, imageHeader, chunks } = require('../png');

// Peak memory of one job in MiB, by level, when its file declares 0, 1, 4
// and 16 megapixels (every frame's, for an animation); in between the need
// is interpolated, beyond 16 MP extended along the last segment. Measured by
// bench/memory.js (npm run bench:memory; bench/results/memory-*.md): one
// promise call in a fresh process on all 15 cores, VmHWM after it less VmHWM
// before it, the largest over synthetic and real images, with half of it
// added: in the command, where jobs overlap and follow one another in one
// process, a job holds more than alone (fifteen 8 MP images under a budget
// of 4 GiB: four at a time, a peak of 1.92 GiB, against 642 MiB for one
// alone in a fresh process; at 50 MP level 4's row gives 3119 MiB, where
// one job alone needs 2432 MiB). What the helper threads free is handed
// back to the system after each job of a megapixel or more (on glibc its
// per-thread arenas would keep it: about 2.5 GiB after fifteen 8 MP images).
// "0" is an image of 100x100. Levels 5 to 9
// and the library default run with iterations: 1 (zopfli holds the same
// state whatever the count); at 16 MP they are measured on the
// photograph-like image (the largest still image at 4 MP) and the
// animation, levels 6 and 8 taken as 7 and 9. Their rows are measured on
// the build whose zopfli levels keep at most four master blocks in
// progress and run a large image's trials one after another
// (memory-window-*.json; an image measured again at a level and size
// replaces its earlier runs there). The rows are what
// `npm run bench:memory -- --table bench/results/memory-*.json` prints. The
// job's threads add to it, so the figures of the default thread count serve
// every --threads. Update the rows here when a job's memory changes;
// nothing else holds them.
const MEGAPIXELS = [0, 1, 4, 16];
const NEED_MIB = {
  still: {
    0: [5, 97, 324, 812],
    1: [9, 188, 561, 1223],
    2: [10, 185, 634, 1298],
    3: [11, 239, 716, 1270],
    4: [26, 323, 734, 1351],
    5: [42, 543, 978, 1667],
    6: [47, 711, 1207, 1911],
    7: [56, 747, 1096, 1911],
    8: [62, 732, 1094, 1965],
    9: [65, 892, 1137, 1965],
    default: [23, 457, 1015, 1749],
  },
  animation: {
    0: [9, 189, 685, 2180],
    1: [10, 204, 774, 2455],
    2: [12, 211, 771, 2457],
    3: [15, 232, 831, 2471],
    4: [15, 247, 895, 2526],
    5: [31, 550, 1163, 2752],
    6: [38, 786, 1468, 2732],
    7: [45, 938, 1536, 2732],
    8: [46, 945, 1479, 3196],
    9: [44, 906, 1505, 3196],
    default: [28, 426, 1130, 2635],
  },
};

// The share of the memory the system says is available that the command
// takes by default.
const DEFAULT_SHARE = 0.75;

// What the header (and, for an animation, the frame control chunks) of a
// file declares: { pixels, animated, complete }, where pixels counts every
// frame's; null when the file does not start as a PNG does. Reads the
// chunks' headers only, never their data: a few bytes per chunk, at most
// MAX_CHUNKS of them.
const MAX_CHUNKS = 100000;

function readAt(fd, length, position) {
  const buffer = Buffer.alloc(length);
  return fs.readSync(fd, buffer, 0, length, position) === length ? buffer : null;
}

// The bytes of the open file `fd` from `position`, fewer than `length` at its end.
function readUpTo(fd, position, length) {
  const buffer = Buffer.alloc(length);
  return buffer.subarray(0, fs.readSync(fd, buffer, 0, length, position));
}

function declaredImage(fd) {
  const head = readAt(fd, HEAD_SIZE, 0);
  const header = head && imageHeader(head);
  if (!header) return null;
  const canvas = header.width * header.height;
  let animated = false;
  let frames = 0;
  let declaredFrames = 0;
  let pixels = 0;
  let dataSeen = false;
  let stillIsFrame = false;
  let n = 0;
  for (const { at, type } of chunks((position, length) => readUpTo(fd, position, length), SIGNATURE.length, CHUNK_HEAD)) {
    if (n++ === MAX_CHUNKS) break;
    if (type === 'acTL') {
      const control = readAt(fd, 16, at);
      if (control) {
        animated = true;
        declaredFrames = control.readUInt32BE(8);
      }
    }
    if (type === 'fcTL') {
      const size = readAt(fd, 8, at + 12);
      if (size) {
        if (!dataSeen && frames === 0) stillIsFrame = true;
        frames++;
        pixels += size.readUInt32BE(0) * size.readUInt32BE(4);
      }
    }
    if (type === 'IDAT' && !dataSeen) {
      dataSeen = true;
      // The signal of an animation comes before the image data.
      if (!animated) return { pixels: canvas, animated: false, complete: true };
      if (!stillIsFrame) pixels += canvas;
    }
    if (type === 'IEND') return { pixels: frames > 0 ? pixels : canvas, animated: animated && frames > 0, complete: true };
  }
  // Cut short, or too many chunks to read: the frames it may still declare
  // are taken at the canvas's size.
  if (!animated) return { pixels: canvas, animated: false, complete: false };
  return { pixels: Math.max(pixels, pixels + (declaredFrames - frames) * canvas), animated: true, complete: false };
}

// The declared image of a file by its name; null when it cannot be read or
// is no PNG (its problem is reported when it is processed).
function declaredImageOf(file, open) {
  let fd;
  try {
    fd = open(file);
    return declaredImage(fd);
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// The rows of the table for the module's options: `filters` (zopfli on
// every strategy named) and an unknown level are taken as the largest row.
function needRows(options, animated) {
  const rows = NEED_MIB[animated ? 'animation' : 'still'];
  const key = options.filters !== undefined ? null : options.level ?? 'default';
  return key !== null && rows[key] ? [rows[key]] : Object.values(rows);
}

// The row's need in bytes at `pixels`.
function needAt(row, pixels) {
  const mp = pixels / 1e6;
  let i = 1;
  while (i < MEGAPIXELS.length - 1 && mp > MEGAPIXELS[i]) i++;
  const [x0, x1, y0, y1] = [MEGAPIXELS[i - 1], MEGAPIXELS[i], row[i - 1], row[i]];
  return Math.max(row[0], y0 + ((y1 - y0) * (mp - x0)) / (x1 - x0)) * 2 ** 20;
}

// The bytes a job on this file is expected to need at its peak: the decoded
// image's share by the table, plus the file's bytes (the input and a result
// no larger than it are held). An image above `maxPixels` is refused before
// any decoding and needs only its file's bytes.
function jobNeed(image, fileBytes, options) {
  if (!image) return 2 * fileBytes;
  const limit = options.maxPixels || Infinity;
  if (image.complete && image.pixels > limit) return 2 * fileBytes;
  const pixels = Math.min(image.pixels, limit);
  const need = Math.max(...needRows(options, image.animated).map((row) => needAt(row, pixels)));
  return Math.ceil(need + 2 * fileBytes);
}

// The memory the system says is available: MemAvailable where the system has
// /proc/meminfo, else what Node.js reports; never more than a control
// group's limit allows.
function availableMemory() {
  let available = null;
  try {
    const m = /^MemAvailable:\s+(\d+) kB$/m.exec(fs.readFileSync('/proc/meminfo', 'latin1'));
    if (m) available = Number(m[1]) * 1024;
  } catch {
    // no /proc here
  }
  if (available === null) available = process.availableMemory?.() ?? os.freemem();
  const limit = process.constrainedMemory?.();
  if (limit > 0 && limit < Number.MAX_SAFE_INTEGER) available = Math.min(available, limit);
  return available;
}

function defaultBudget() {
  return Math.floor(DEFAULT_SHARE * availableMemory());
}

// K, M, G and T are powers of 1024, as are KiB, MiB, GiB and TiB; KB, MB,
// GB and TB are powers of 1000; a bare number is bytes. Throws an Error
// whose message says what is expected.
const UNITS = { '': 1, b: 1, k: 2 ** 10, kib: 2 ** 10, kb: 1e3, m: 2 ** 20, mib: 2 ** 20, mb: 1e6,
  g: 2 ** 30, gib: 2 ** 30, gb: 1e9, t: 2 ** 40, tib: 2 ** 40, tb: 1e12 };

function parseSize(name, text) {
  const m = /^(\d+(?:\.\d+)?)\s*([a-z]*)$/i.exec(text ?? '');
  const unit = m && UNITS[m[2].toLowerCase()];
  const expected = `${name} takes a size such as 4G, 512M or 1.5GiB (K, M, G, T and KiB, MiB, GiB, TiB are ` +
    'powers of 1024; KB, MB, GB, TB powers of 1000; a bare number is bytes)';
  if (!unit) throw new Error(`${expected}, not '${text}'`);
  const bytes = Math.floor(Number(m[1]) * unit);
  if (!(bytes >= 1)) throw new Error(`${name} takes a size of at least 1 byte, not '${text}'`);
  if (bytes > Number.MAX_SAFE_INTEGER) throw new Error(`${name} takes a size of at most 8 PiB, not '${text}'`);
  return bytes;
}

// Runs `start(item, alone, release)` for the items in their order, at most
// `jobs` at once and only while the needs of those running add up to no more
// than `budget`; an item whose need alone exceeds the budget waits until
// nothing runs, then runs alone (`alone` true). An item holds its place until
// it settles or calls `release()` (once its job is done, so that the next
// job runs while its result is written). Stops starting items once
// `stopped()` is true. Resolves when every started item has settled; rejects
// with the first rejection of `start`. All on the main thread.
function admit(items, { jobs, budget, need, stopped = () => false }, start) {
  const queue = [...items];
  let running = 0;
  let unsettled = 0;
  let used = 0;
  return new Promise((resolve, reject) => {
    let failed = false;
    const pump = () => {
      while (!failed && queue.length > 0 && !stopped() && running < jobs) {
        const bytes = need(queue[0]);
        if (running > 0 && used + bytes > budget) break;
        const item = queue.shift();
        running++;
        unsettled++;
        used += bytes;
        let held = true;
        const release = () => {
          if (!held) return;
          held = false;
          running--;
          used -= bytes;
          pump();
        };
        Promise.resolve()
          .then(() => start(item, bytes > budget, release))
          .then(() => {
            unsettled--;
            if (held) release();
            else pump();
          }, (e) => {
            failed = true;
            reject(e);
          });
      }
      if (unsettled === 0 && !failed) resolve();
    };
    pump();
  });
}

module.exports = { NEED_MIB, MEGAPIXELS, needAt, DEFAULT_SHARE, declaredImage, declaredImageOf, jobNeed, availableMemory, defaultBudget, parseSize,
  admit };

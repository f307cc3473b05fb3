'use strict';
// The level option and -o/--level: every level keeps the pixels, the chunk
// rules and the thread-count independence; level 9 is `best`; iterations and
// filters given take precedence; a large image's segmented deflate joins into
// one sound stream; the command reads -o as the level.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { KINDS, KIND_WIDTH, KIND_HEIGHT, encodePng, noisyPng, pattern, samePixels, chunkTypes, chunksOf, chunk } = require('./png-fixtures');
const { tightpng, runCli, tempDir, SIZES_NOT_THREADS } = require('./harness');

const LEVELS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
const opt = (input, options) => tightpng.optimizeZopfliPngSync(input, { iterations: 1, ...options });

// The filter type of every row of a non-interlaced file.
function rowFilters(png) {
  const idat = [];
  for (let p = 8; p + 8 <= png.length; p += 12 + png.readUInt32BE(p)) {
    if (png.toString('latin1', p + 4, p + 8) === 'IDAT') idat.push(png.subarray(p + 8, p + 8 + png.readUInt32BE(p)));
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const height = png.readUInt32BE(20);
  const stride = raw.length / height;
  return Array.from({ length: height }, (_, y) => raw[y * stride]);
}

test('every level shows the same pixels, is never larger, and gives the same bytes at 1 and 4 threads', () => {
  const images = [noisyPng(24), ...KINDS.map(([, kind]) => encodePng({ width: KIND_WIDTH, height: KIND_HEIGHT, ...kind }))];
  // Level 9 is best, whose own tests cover it; the slower levels, which take
  // minutes under the sanitizers, on fewer of the images.
  const taken = (level) => (level >= 5 ? 1 : level >= 3 ? 3 : images.length);
  for (const level of LEVELS.filter((l) => l < 9)) {
    for (const [i, input] of images.slice(0, taken(level)).entries()) {
      const one = opt(input, { level, threads: 1 });
      assert.ok(one.length <= input.length, `level ${level}, image ${i}`);
      assert.ok(samePixels(input, one), `level ${level}, image ${i}`);
      assert.ok(opt(input, { level, threads: 4 }).equals(one), `level ${level}, image ${i}: threads`);
    }
  }
});

test('level 9 is no larger than any other level on any kind of image', SIZES_NOT_THREADS, () => {
  for (const [name, kind] of KINDS) {
    const input = encodePng({ width: KIND_WIDTH, height: KIND_HEIGHT, ...kind });
    const nine = opt(input, { level: 9, threads: 2 }).length;
    for (const level of LEVELS.slice(0, 9)) assert.ok(nine <= opt(input, { level, threads: 2 }).length, `${name}: level ${level}`);
  }
});

test('level 9 is best; iterations and filters given take precedence over the level\'s own', SIZES_NOT_THREADS, () => {
  const input = encodePng({ width: 30, height: 24, colorType: 2, pixel: (x, y) => [pattern(x, y, 0), (x * y) & 0xff, y * 9] });
  assert.ok(opt(input, { level: 9 }).equals(opt(input, { best: true })));
  // Level 5's own count for small images is 8 iterations.
  assert.ok(tightpng.optimizeZopfliPngSync(input, { level: 5 }).equals(tightpng.optimizeZopfliPngSync(input, { level: 5, iterations: 8 })));
  for (const level of [1, 3, 6]) {
    const out = opt(input, { level, filters: '2' });
    assert.ok(samePixels(input, out));
    if (!out.equals(input)) assert.deepEqual([...new Set(rowFilters(out))], [2], `level ${level}`);
  }
});

test('levels keep the chunks asked for and the lossy rules', SIZES_NOT_THREADS, () => {
  const text = chunk('tEXt', Buffer.from('Comment\0kept'));
  const plain = encodePng({ width: 20, height: 12, colorType: 6, pixel: (x, y) => (x < 4 ? [x * 50, y, 7, 0] : [x * 9, y * 20, 90, 255]) });
  const withText = Buffer.concat([plain.subarray(0, 33), text, plain.subarray(33)]);
  for (const level of [0, 4, 5]) {
    assert.ok(chunkTypes(opt(withText, { level, keepChunks: ['tEXt'] })).includes('tEXt'), `level ${level}`);
    assert.ok(!chunkTypes(opt(withText, { level })).includes('tEXt'), `level ${level}`);
    const lossy = opt(plain, { level, lossyTransparent: true });
    assert.ok(samePixels(plain, lossy, { lossyTransparent: true }));
    assert.ok(lossy.length <= opt(plain, { level }).length, `level ${level}: allowing loss never costs bytes`);
  }
});

test('an input whose own stream no encoding beats comes back with that stream in one IDAT and only the chunks kept', SIZES_NOT_THREADS, () => {
  // Level 9's file, its stream split in three IDATs behind a tEXt: the stream
  // is what level 0's quick encodings cannot match.
  const best = opt(noisyPng(24), { level: 9 });
  const parts = chunksOf(best);
  assert.deepEqual(parts.map((c) => c.type), ['IHDR', 'IDAT', 'IEND']);
  const stream = parts[1].data;
  const third = Math.ceil(stream.length / 3);
  const text = chunk('tEXt', Buffer.from('Comment\0kept'));
  const input = Buffer.concat([
    best.subarray(0, 33),
    text,
    ...[0, 1, 2].map((i) => chunk('IDAT', stream.subarray(i * third, (i + 1) * third))),
    chunk('IEND'),
  ]);
  for (const level of [0, 4]) assert.ok(opt(input, { level }).equals(best), `level ${level}`);
  const kept = opt(input, { level: 0, keepChunks: ['tEXt'] });
  assert.deepEqual(chunkTypes(kept), ['IHDR', 'tEXt', 'IDAT', 'IEND']);
  assert.equal(kept.length, best.length + text.length);
  assert.ok(samePixels(input, kept));
});

test('a large input whose own stream beats level 0 comes back as that stream at 1 and 4 threads', SIZES_NOT_THREADS, () => {
  // Level 1's file behind a tEXt: level 0's encodings (whole, and for the
  // larger image ranked on a sample) are longer than its stream, so they may
  // stop short; the result is that stream, the tEXt dropped.
  let seed = 11;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) & 15;
  for (const [width, height] of [[400, 200], [600, 500]]) {
    const picture = encodePng({
      width, height, colorType: 2,
      pixel: (x, y) => [(x + noise()) & 255, (y * 2 + noise()) & 255, ((x ^ y) + noise()) & 255],
    });
    const stream = opt(picture, { level: 1 });
    const text = chunk('tEXt', Buffer.from('Comment\0dropped'));
    const input = Buffer.concat([stream.subarray(0, 33), text, stream.subarray(33)]);
    const one = opt(input, { level: 0, threads: 1 });
    assert.ok(one.equals(stream), `${width}x${height}: the input's own stream`);
    assert.ok(opt(input, { level: 0, threads: 4 }).equals(one), `${width}x${height}: 4 threads`);
    assert.ok(samePixels(input, one), `${width}x${height}`);
  }
});

test('a large image deflated in segments (smooth and incompressible parts) decodes to the same pixels', () => {
  // 700 x 420 RGBA: 1.18 MB of filtered rows, two segments.
  let seed = 7;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) & 255;
  const input = encodePng({
    width: 700, height: 420, colorType: 6,
    pixel: (x, y) => (y > 300 ? [noise(), noise(), noise(), 255] : [x & 255, y & 255, (x + y) & 255, 255]),
  });
  for (const level of [0, 1]) {
    const out = tightpng.optimizeZopfliPngSync(input, { level });
    assert.ok(out.length < input.length, `level ${level}`);
    assert.ok(samePixels(input, out), `level ${level}`);
  }
});

test('level 0 ranks a large image on its sample of rows: the smaller of its two strategies either way, the same bytes at 1 and 4 threads', () => {
  // 640 x 480, past the sampling size: minimum sum wins on 8-bit grey,
  // filter type 0 on 4-bit grey, each by a quarter or more.
  const kinds = new Map(KINDS);
  for (const [name, winner] of [['grey 8-bit', 'm'], ['grey 4-bit', '0']]) {
    const input = encodePng({ width: 640, height: 480, ...kinds.get(name) });
    const by = (filters) => opt(input, { level: 0, filters });
    const one = opt(input, { level: 0, threads: 1 });
    assert.ok(one.equals(by(winner)), `${name}: ${one.length} bytes, ${by('0').length} by 0, ${by('m').length} by m`);
    assert.ok(samePixels(input, one), name);
    assert.ok(opt(input, { level: 0, threads: 4 }).equals(one), `${name}: threads`);
  }
});

test('levels 2 to 4 refine a large image in segments whose matches reach back past their start, at any thread count', () => {
  // 1700 x 1000 RGBA: 6.8 MB of filtered rows, four refined segments at
  // level 2 and two at level 3; four
  // rows of noise repeated, a period of 27 KB. One piece stores two periods
  // (the first rows filter differently), about 49 KB; a segment on its own
  // would store its first period again.
  let seed = 11;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) & 255;
  const period = Array.from({ length: 4 }, () => Buffer.from(Array.from({ length: 1700 * 4 }, noise)));
  const input = encodePng({ width: 1700, height: 1000, colorType: 6, pixel: (x, y) => period[y % 4].subarray(x * 4, x * 4 + 4) });
  for (const level of [2, 3]) {
    const one = opt(input, { level, threads: 1 });
    assert.ok(one.length < 2.5 * 4 * 1700 * 4, `level ${level}: ${one.length} bytes`);
    assert.ok(samePixels(input, one), `level ${level}`);
    assert.ok(opt(input, { level, threads: 4 }).equals(one), `level ${level}: threads`);
  }
});

test('past 65,536 pixels, each colour plan converted once for all its encodings, every kind still shrinks, shows the same pixels and gives the same bytes at 1 and 4 threads', () => {
  const wanted = ['grey 16-bit', 'RGB', 'palette with transparency', 'palette 4-bit', 'RGB with a colour key', 'interlaced RGBA'];
  for (const [name, kind] of KINDS.filter(([n]) => wanted.includes(n))) {
    const input = encodePng({ width: 320, height: 240, ...kind });
    for (const level of [1, 4]) {
      const one = opt(input, { level, threads: 1 });
      assert.ok(one.length < input.length, `${name}, level ${level}: ${one.length} of ${input.length}`);
      assert.ok(samePixels(input, one), `${name}, level ${level}`);
      assert.ok(opt(input, { level, threads: 4 }).equals(one), `${name}, level ${level}: threads`);
    }
  }
});

test('the command: -o N is the level, -d the folder', (t) => {
  const dir = tempDir(t);
  const input = noisyPng(24);
  const file = path.join(dir, 'a.png');
  for (const args of [['-o', '2'], ['-o2'], ['--level', '2'], ['-o', 'max', '--iterations', '1']]) {
    fs.writeFileSync(file, input);
    const r = runCli(['-q', ...args, file], { cwd: dir });
    assert.equal(r.status, 0, `${args}: ${r.stderr}`);
    const level = args.includes('max') ? 9 : 2;
    assert.ok(fs.readFileSync(file).equals(opt(input, { level })), String(args));
    assert.deepEqual(fs.readdirSync(dir), ['a.png'], `${args}: no folder appears`);
  }
  const out = path.join(dir, 'out');
  fs.writeFileSync(file, input);
  assert.equal(runCli(['-q', '-d', out, file]).status, 0);
  assert.ok(fs.readFileSync(path.join(out, 'a.png')).equals(opt(input, { level: 4 })), 'the default level is 4');
});

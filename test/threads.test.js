'use strict';
// One job on many threads: the same bytes at every thread count, counts far
// above the cores, and one budget of helper threads for the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const { KINDS, KIND_WIDTH, KIND_HEIGHT, encodePng, noisyPng, pattern, chunk, samePixels } = require('./png-fixtures');
const { tightpng, runNode } = require('./harness');

// The machine's own count too, once: on two cores it is already in the list.
const THREAD_COUNTS = [...new Set([1, 2, 3, os.availableParallelism()])];

// Larger than one of zopfli's master blocks of 1,000,000 bytes, so that
// several are compressed at once.
const twoMasterBlocks = encodePng({
  width: 520, height: 520, colorType: 6, level: 1,
  pixel: (x, y) => [pattern(x, y, 0), pattern(x >> 2, y, 1), (x * y) & 0xff, 255],
});

// Runs of zero bytes longer than zopfli's window and than its run counter,
// broken by bands of noise, one band repeated most of a window later: the
// match finder's shortcuts for long runs, its farthest matches, and both
// across the chunks of a range whose matches are found at once.
const noiseBand = (x, y) => (y >= 70 && y < 80) || (y >= 150 && y < 153 && x < 300);
const longRuns = encodePng({
  width: 1000, height: 200, colorType: 0, level: 1,
  pixel: (x, y) => [noiseBand(x, y) ? pattern(x, y, 2) : y >= 100 && y < 110 ? pattern(x, y - 30, 2) : 0],
});

// Smooth tones in 16 levels with a little noise: matches that would run past
// the end of one of zopfli's blocks, which the block's own search cuts short.
let toneSeed = 1;
const toneNoise = () => ((toneSeed = (toneSeed * 1103515245 + 12345) & 0x7fffffff) >> 16) & 15;
const quantisedTones = encodePng({
  width: 256, height: 256, colorType: 0, level: 1,
  pixel: (x, y) => [(128 + 60 * Math.sin(x / 17) * Math.cos(y / 23) + 40 * Math.sin((x + y) / 9) + toneNoise()) & 0xf0],
});

const CASES = [
  ...KINDS.map(([name, kind]) => [name, encodePng({ width: KIND_WIDTH, height: KIND_HEIGHT, ...kind }), {}]),
  ['noisy RGB, 2 iterations', noisyPng(48), { iterations: 2 }],
  ['lossy transparency', encodePng({ width: 24, height: 24, colorType: 6, pixel: (x, y) => [x * 9, y, 3, (x + y) % 3 ? 255 : 0] }),
    { lossyTransparent: true }],
  ['a kept bKGD, which keeps the colour type', encodePng({
    width: 16, height: 16, colorType: 2, pixel: (x, y) => [x * 16, y * 16, 0], before: [chunk('bKGD', Buffer.from([0, 1, 0, 2, 0, 3]))],
  }), { keepChunks: ['bKGD'] }],
  ['two master blocks', twoMasterBlocks, {}],
  ['long runs of one byte', longRuns, {}],
  ['quantised smooth tones', quantisedTones, {}],
];

test('every thread count gives the bytes of one thread', async (t) => {
  for (const [name, input, options] of CASES) {
    await t.test(name, async () => {
      const base = { iterations: 1, ...options };
      const one = tightpng.optimizeZopfliPngSync(input, { ...base, threads: 1 });
      for (const threads of THREAD_COUNTS.slice(1)) {
        const sync = tightpng.optimizeZopfliPngSync(input, { ...base, threads });
        const promised = await tightpng.optimizeZopfliPng(input, { ...base, threads });
        assert.ok(sync.equals(one), `sync, ${threads} threads`);
        assert.ok(promised.equals(one), `promise, ${threads} threads`);
      }
    });
  }
});

// Grey rows of 2,101 bytes, 4.4 MB in all: more of zopfli's master blocks
// than are in progress at once, each with a band of noise (stored blocks,
// which align the output to a byte wherever the master before ended) and
// runs of zeros.
let noiseState = 0x9e3779b9;
const bandNoise = () => {
  noiseState ^= noiseState << 13;
  noiseState ^= noiseState >>> 17;
  noiseState ^= noiseState << 5;
  return (noiseState >>> 0) & 0xff;
};
const manyMasterBlocks = encodePng({
  width: 2100, height: 2100, colorType: 0, level: 1,
  pixel: (x, y) => [y % 500 < 60 && x < 1500 ? bandNoise() : 0],
});

test('more master blocks than are in progress at once: zopfli\'s own stream at every thread count', () => {
  // The library default returns zopfli's encoding or, were its stream refused
  // by the check, the input itself.
  const one = tightpng.optimizeZopfliPngSync(manyMasterBlocks, { iterations: 1, threads: 1 });
  assert.ok(one.length < manyMasterBlocks.length, `${one.length} bytes from ${manyMasterBlocks.length}`);
  assert.ok(samePixels(one, manyMasterBlocks));
  for (const threads of THREAD_COUNTS.slice(1)) {
    assert.ok(tightpng.optimizeZopfliPngSync(manyMasterBlocks, { iterations: 1, threads }).equals(one), `${threads} threads`);
  }
});

test('many jobs at once share one budget of helper threads', () => {
  // 16 promise calls with the default thread count, in a child process whose
  // thread count is sampled while they run.
  const cores = os.availableParallelism();
  const script = `
    const fs = require('fs');
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { noisyPng } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const threadsNow = () => Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    const before = threadsNow();
    let most = 0;
    const timer = setInterval(() => (most = Math.max(most, threadsNow())), 5);
    const jobs = Array.from({ length: 16 }, (_, i) => tightpng.optimizeZopfliPng(noisyPng(40 + i), { iterations: 8 }));
    Promise.all(jobs).then(() => {
      clearInterval(timer);
      console.log(JSON.stringify({ before, most }));
    });`;
  const r = runNode(['-e', script], { env: { ...process.env, UV_THREADPOOL_SIZE: '16' } });
  assert.equal(r.status, 0, r.stderr);
  const { before, most } = JSON.parse(r.stdout);
  // The pool's 16 threads plus at most one helper per core, never 16 per job.
  assert.ok(most <= before + 16 + cores, `${most} threads at most, ${before} before, ${cores} cores`);
});

test('a thread count far above the cores is the cores, on both calls', () => {
  // 2 ** 30 and 2 ** 32 + 2 ** 30 once made the size of a piece divide by zero; in a child, so a crash
  // fails this test alone.
  const script = `
    const assert = require('assert');
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { noisyPng } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const input = noisyPng(48);
    const one = tightpng.optimizeZopfliPngSync(input, { iterations: 1, threads: 1 });
    (async () => {
      for (const threads of [2 ** 30, 2 ** 32 + 2 ** 30, 1e9]) {
        assert.ok(tightpng.optimizeZopfliPngSync(input, { iterations: 1, threads }).equals(one), 'sync ' + threads);
        assert.ok((await tightpng.optimizeZopfliPng(input, { iterations: 1, threads })).equals(one), 'promise ' + threads);
      }
      console.log('ok');
    })();`;
  const r = runNode(['-e', script]);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'ok');
});

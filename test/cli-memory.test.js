'use strict';
// The command's memory budget: the admission of jobs, the need read from a
// file's header, --memory, and the notice for a file that runs alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { rgbaPng, encodeApng, pattern, samePixels } = require('./png-fixtures');
const { runNode, BIN, tempDir } = require('./harness');
const { admit, declaredImage, jobNeed, parseSize, NEED_MIB, MEGAPIXELS } = require('../lib/cli/budget');

// Items whose jobs end only when the test says so: what runs at once is
// seen without any timing.
function heldJobs() {
  const running = new Map();
  const log = [];
  const start = (item, alone) => {
    log.push({ item, alone, with: [...running.keys()] });
    return new Promise((resolve, reject) => running.set(item, { resolve, reject }));
  };
  const settle = async (item, how = 'resolve', value) => {
    running.get(item)[how](value);
    running.delete(item);
    await new Promise(setImmediate);
  };
  return { running, log, start, settle };
}

test('admission: jobs start in order while their needs fit the budget; one too large runs alone', async () => {
  const needs = { a: 40, b: 40, c: 30, big: 500, d: 10, e: 10 };
  const jobs = heldJobs();
  const done = admit(['a', 'b', 'c', 'big', 'd', 'e'], { jobs: 8, budget: 100, need: (i) => needs[i] }, jobs.start);
  await new Promise(setImmediate);
  // c would make 110: it waits, and nothing passes it.
  assert.deepEqual([...jobs.running.keys()], ['a', 'b']);
  await jobs.settle('a');
  assert.deepEqual([...jobs.running.keys()], ['b', 'c']);
  await jobs.settle('c');
  assert.deepEqual([...jobs.running.keys()], ['b'], 'the one over the budget waits for every other job');
  await jobs.settle('b');
  assert.deepEqual([...jobs.running.keys()], ['big']);
  await jobs.settle('big');
  assert.deepEqual([...jobs.running.keys()], ['d', 'e']);
  await jobs.settle('d');
  await jobs.settle('e');
  await done;
  assert.deepEqual(jobs.log.map((l) => [l.item, l.alone, l.with]), [
    ['a', false, []], ['b', false, ['a']], ['c', false, ['b']], ['big', true, []], ['d', false, []], ['e', false, ['d']],
  ]);
});

test('admission: --jobs bounds it too, a stop starts nothing more, a failing job rejects', async () => {
  const jobs = heldJobs();
  const done = admit([1, 2, 3], { jobs: 2, budget: 1e12, need: () => 1 }, jobs.start);
  await new Promise(setImmediate);
  assert.deepEqual([...jobs.running.keys()], [1, 2]);
  await jobs.settle(1);
  await jobs.settle(2);
  await jobs.settle(3);
  await done;

  let stopped = false;
  const stopping = heldJobs();
  const ended = admit([1, 2, 3], { jobs: 1, budget: 1e12, need: () => 1, stopped: () => stopped }, stopping.start);
  await new Promise(setImmediate);
  stopped = true;
  await stopping.settle(1);
  await ended;
  assert.deepEqual(stopping.log.map((l) => l.item), [1]);

  const failing = heldJobs();
  const rejected = assert.rejects(admit([1, 2], { jobs: 2, budget: 1e12, need: () => 1 }, failing.start), /broken/);
  await new Promise(setImmediate);
  await failing.settle(2, 'reject', new Error('broken'));
  await rejected;
  await assert.doesNotReject(admit([], { jobs: 1, budget: 1, need: () => 1 }, failing.start));
});

test('the need comes from the declared pixels: every frame of an animation, and nothing for a refused image', (t) => {
  const dir = tempDir(t);
  const frame = (w, h) => ({ w, h, pixel: (x, y) => [pattern(x, y, 0), y, x, 255] });
  const still = rgbaPng(30, 20);
  const cases = [
    ['a still image', still, { pixels: 600, animated: false, complete: true }],
    ['an animation whose first frame is the still image', encodeApng({ width: 20, height: 10, colorType: 6,
      frames: [frame(20, 10), frame(5, 4), frame(20, 10)] }), { pixels: 420, animated: true, complete: true }],
    ['an animation with a default image that is no frame', encodeApng({ width: 20, height: 10, colorType: 6,
      hidden: (x, y) => [x, y, 0, 255], frames: [frame(6, 5)] }), { pixels: 230, animated: true, complete: true }],
    ['a file cut after its header', still.subarray(0, 33), { pixels: 600, animated: false, complete: false }],
    ['no PNG', Buffer.from('not a PNG, but long enough to hold a header'), null],
  ];
  for (const [name, bytes, expected] of cases) {
    const file = path.join(dir, 'f.png');
    fs.writeFileSync(file, bytes);
    const fd = fs.openSync(file, 'r');
    try {
      assert.deepEqual(declaredImage(fd), expected, name);
    } finally {
      fs.closeSync(fd);
    }
  }
  // The measured points, followed between them and beyond the last, never
  // less for more pixels; the file's bytes twice on top.
  for (const [kind, rows] of Object.entries(NEED_MIB)) {
    for (const [level, row] of Object.entries(rows)) {
      const options = level === 'default' ? {} : { level: Number(level) };
      const need = (mp) => jobNeed({ pixels: mp * 1e6, animated: kind === 'animation', complete: true }, 1000, options);
      MEGAPIXELS.forEach((mp, i) => assert.equal(need(mp), row[i] * 2 ** 20 + 2000, `${kind} ${level} at ${mp} MP`));
      const slope = (row.at(-1) - row.at(-2)) / (MEGAPIXELS.at(-1) - MEGAPIXELS.at(-2));
      assert.ok(Math.abs(need(50) - need(16) - 34 * slope * 2 ** 20) < 2, `${kind} ${level} beyond the last point`);
      const sizes = [0, 0.01, 0.5, 1, 2, 4, 10, 16, 50, 100];
      sizes.slice(1).forEach((mp, i) => assert.ok(need(mp) >= need(sizes[i]), `${kind} ${level} at ${mp} MP`));
    }
  }
  const image = { pixels: 10e6, animated: false, complete: true };
  assert.ok(jobNeed(image, 1000, { level: 9 }) > jobNeed(image, 1000, { level: 0 }));
  const largest = Math.max(...Object.keys(NEED_MIB.still).map((l) => jobNeed(image, 1000, l === 'default' ? {} : { level: Number(l) })));
  assert.equal(jobNeed(image, 1000, { level: 0, filters: '0' }), largest, 'filters: the largest row');
  assert.equal(jobNeed(image, 1000, { level: 4, maxPixels: 1e6 }), 2000, 'refused before decoding');
  assert.equal(jobNeed({ ...image, complete: false }, 1000, { level: 4, maxPixels: 1e6 }), jobNeed({ ...image, pixels: 1e6 }, 1000, { level: 4 }),
    'what a cut walk may have missed counts up to maxPixels');
  assert.equal(jobNeed(null, 1000, { level: 4 }), 2000);
});

test('the need table is what the stored measurements give (npm run bench:memory -- --table)', () => {
  const results = path.join(__dirname, '..', 'bench', 'results');
  const files = fs.readdirSync(results).filter((f) => /^memory-.*\.json$/.test(f)).map((f) => path.join(results, f));
  const r = runNode([path.join(__dirname, '..', 'bench', 'memory.js'), '--table', ...files]);
  assert.equal(r.status, 0, r.stderr);
  // Printed as an object literal; through JSON, so it compares by value.
  const printed = JSON.parse(JSON.stringify(vm.runInNewContext(`({${r.stdout}})`)));
  assert.deepEqual(printed, NEED_MIB,
    'lib/cli/budget.js holds the rows of bench/results/memory-*.json');
});

test('--memory sizes: binary K/M/G/T and KiB forms, decimal KB/MB/GB/TB, bare bytes; errors say what is expected', () => {
  const sizes = [['4G', 4 * 2 ** 30], ['512M', 512 * 2 ** 20], ['1.5GiB', 1.5 * 2 ** 30], ['64k', 65536], ['2GB', 2e9],
    ['300 MB', 300e6], ['1T', 2 ** 40], ['1000', 1000], ['1b', 1]];
  for (const [text, bytes] of sizes) assert.equal(parseSize('--memory', text), bytes, text);
  const wrong = [['', /such as 4G/], ['lots', /such as 4G, 512M or 1\.5GiB .*not 'lots'/], ['4X', /not '4X'/],
    ['-1G', /not '-1G'/], ['1e9', /not '1e9'/], ['0', /at least 1 byte, not '0'/], ['0.1', /at least 1 byte/],
    ['9000T', /at most 8 PiB/]];
  for (const [text, message] of wrong) assert.throws(() => parseSize('--memory', text), message, text);
});

// Counts the module's calls in flight; each is held a little, so that jobs
// the budget would let run together do overlap. Only on the main thread: the
// WebAssembly module's threads are workers, which run the preload too.
const COUNTING = `
  if (!require('worker_threads').isMainThread) return;
  const t = require(${JSON.stringify(path.join(__dirname, '..'))});
  const optimize = t.optimizeZopfliPng;
  let running = 0;
  let most = 0;
  t.optimizeZopfliPng = async (...args) => {
    most = Math.max(most, ++running);
    try {
      const out = await optimize(...args);
      await new Promise((resolve) => setTimeout(resolve, 50));
      return out;
    } finally {
      running--;
    }
  };
  process.on('exit', () => process.stderr.write('calls at once: ' + most + '\\n'));
`;

test('--memory 1M: small files run one at a time, each said to run alone, and are all optimised', (t) => {
  const dir = tempDir(t);
  const counting = path.join(dir, 'counting.js');
  fs.writeFileSync(counting, COUNTING);
  const images = path.join(dir, 'images');
  fs.mkdirSync(images);
  const files = ['a.png', 'b.png', 'c.png'];
  files.forEach((name, i) => fs.writeFileSync(path.join(images, name), rgbaPng(16 + i, 16)));
  const run = (args) => runNode(['--require', counting, BIN, '--iterations', '1', '-j', '3', ...args, images]);

  const r = run(['--memory', '1M']);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stderr, /calls at once: 1\n/);
  for (const [i, name] of files.entries()) {
    const notice = new RegExp(`${name}: needs about [\\d.]+ MiB for the ${(16 + i) * 16} pixels it declares at level 4, ` +
      'more than the memory budget of 1\\.0 MiB \\(--memory\\): it runs alone');
    assert.match(r.stderr, notice);
    const now = fs.readFileSync(path.join(images, name));
    assert.ok(now.length < rgbaPng(16 + i, 16).length && samePixels(now, rgbaPng(16 + i, 16)), name);
  }
  assert.match(r.stderr, /3 optimised, 0 unchanged, 0 skipped, 0 failed/);

  // A budget they fit in together: no notice.
  const together = run(['--memory', '2G', '-n']);
  assert.equal(together.status, 0, together.stderr);
  assert.doesNotMatch(together.stderr, /runs alone/);
});

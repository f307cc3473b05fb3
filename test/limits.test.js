'use strict';
// Limits and cancellation for services: a declared-size limit checked before
// decoding, and an AbortSignal that stops a job and frees its threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const zlib = require('node:zlib');
const { SIGNATURE, chunk, noisyPng, rgbaPng } = require('./png-fixtures');
const { ROADS, tightpng, runNode, SANITIZED } = require('./harness');

// A 10000 x 10000 RGBA image in a few kilobytes: rows of zeros compress to
// nothing. Its IDAT holds only the first MiB of the rows, so an image that was
// decoded would fail with another message than the declared size's.
function bomb(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const idat = zlib.deflateSync(Buffer.alloc(Math.min(height * (1 + width * 4), 1 << 20)));
  return Buffer.concat([SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', idat), chunk('IEND')]);
}

for (const [road, call] of Object.entries(ROADS)) {
  test(`${road}: maxPixels refuses a larger declared image before decoding it`, async () => {
    const got = await call(bomb(10000, 10000), { maxPixels: 50e6 });
    assert.equal(got.error?.constructor, Error);
    assert.equal(got.error.message, 'Image declares 10000 x 10000 = 100000000 pixels, more than maxPixels 50000000');
    const small = rgbaPng(10, 10);
    assert.ok((await call(small, { maxPixels: 100, iterations: 1 })).value, 'exactly at the limit');
    const refused = (await call(small, { maxPixels: 99, iterations: 1 })).error;
    assert.match(refused.message, /100 pixels, more than maxPixels 99$/);
    assert.equal(refused.code, 'ERR_MAX_PIXELS', 'a code a service can answer 413 on');
    assert.ok((await call(small, { maxPixels: 0, iterations: 1 })).value, '0 is no limit, as for the command');
  });
}

test('a signal already aborted rejects at once; the synchronous call refuses a signal', async () => {
  const controller = new AbortController();
  controller.abort(new Error('client went away'));
  const error = await tightpng.optimizeZopfliPng(noisyPng(16), { signal: controller.signal }).catch((e) => e);
  assert.equal(error.name, 'AbortError');
  assert.equal(error.code, 'ABORT_ERR');
  assert.equal(error.cause.message, 'client went away');
  assert.throws(() => tightpng.optimizeZopfliPngSync(noisyPng(16), { signal: controller.signal }), TypeError);
  const wrong = await tightpng.optimizeZopfliPng(noisyPng(16), { signal: {} }).catch((e) => e);
  assert.equal(wrong.message, "Wrong type for option 'signal': expected an AbortSignal");
});

test('an abort rejects a job still running with AbortError at once; after completion it changes nothing', () => {
  // In a child, which gives up on a job the abort did not stop (it would run
  // for hours) and exits with it still running; the sanitizer's leak check
  // stays on for the aborted job's memory.
  const giveUpMs = SANITIZED ? 60000 : 10000;
  const script = `
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { noisyPng } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const input = noisyPng(16);
    (async () => {
      const finished = new AbortController();
      const out = await tightpng.optimizeZopfliPng(input, { iterations: 1, signal: finished.signal });
      finished.abort();
      const unchanged = out.equals(tightpng.optimizeZopfliPngSync(input, { iterations: 1 }));

      const controller = new AbortController();
      let settled = false;
      const job = tightpng.optimizeZopfliPng(noisyPng(64), { iterations: 1e6, signal: controller.signal })
        .then(() => 'finished', (e) => e)
        .finally(() => (settled = true));
      await new Promise((resolve) => setTimeout(resolve, 200));
      const pending = !settled;
      const aborted = process.hrtime.bigint();
      controller.abort(new Error('client went away'));
      const gaveUp = new Promise((resolve) => setTimeout(() => resolve('still running'), ${giveUpMs}));
      const got = await Promise.race([job, gaveUp]);
      const ms = Number(process.hrtime.bigint() - aborted) / 1e6;
      console.log(JSON.stringify({ unchanged, pending, name: got.name ?? got, code: got.code, cause: got.cause?.message, ms }));
      process.exit(0);
    })();`;
  const r = runNode(['-e', script]);
  assert.equal(r.status, 0, r.stderr);
  const { unchanged, pending, name, code, cause, ms } = JSON.parse(r.stdout);
  assert.ok(unchanged, 'a finished job keeps its bytes when aborted afterwards');
  assert.ok(pending, 'the job was still running when aborted');
  assert.equal(name, 'AbortError');
  assert.equal(code, 'ABORT_ERR');
  assert.equal(cause, 'client went away');
  // The job would take hours; the sanitizer runs are several times slower.
  assert.ok(ms < (SANITIZED ? 30000 : 2000), `rejected ${ms} ms after the abort`);
});

test('aborted while running, at any thread count, jobs stop and leave no thread busy', () => {
  // In a child: jobs that would take minutes, aborted after 300 ms; the time
  // to rejection, then the process's CPU time over the next half second.
  const script = `
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { noisyPng } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const controller = new AbortController();
    const jobs = [1, 2, 4, 8].map((threads) =>
      tightpng.optimizeZopfliPng(noisyPng(64), { iterations: 1e6, threads, signal: controller.signal }).catch((e) => e.name));
    setTimeout(async () => {
      const aborted = process.hrtime.bigint();
      controller.abort();
      const names = await Promise.all(jobs);
      const ms = Number(process.hrtime.bigint() - aborted) / 1e6;
      const before = process.cpuUsage();
      setTimeout(() => {
        const used = process.cpuUsage(before);
        console.log(JSON.stringify({ names, ms, cpuMs: (used.user + used.system) / 1000 }));
      }, 500);
    }, 300);`;
  const r = runNode(['-e', script]);
  assert.equal(r.status, 0, r.stderr);
  const { names, ms, cpuMs } = JSON.parse(r.stdout);
  assert.deepEqual(names, ['AbortError', 'AbortError', 'AbortError', 'AbortError']);
  // The job would take hours; the sanitizer runs are several times slower.
  assert.ok(ms < (SANITIZED ? 30000 : 5000), `rejected ${ms} ms after the abort`);
  assert.ok(cpuMs < 250, `${cpuMs} ms of CPU in the half second after`);
});

test('a stop landing in the colour plans\' passes over a large image: AbortError, or under timeout the same pixels', () => {
  // In a child: an opaque grey image of 200 levels, 4 megapixels, at level 3,
  // whose colour plans make whole-image passes (grey depths, the colour count,
  // the conversions) in its first few hundred milliseconds; each moment is a
  // job of its own, aborted or timed out then.
  const script = `
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { encodePng, samePixels } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const grey = (x, y) => { const v = (x * 7 + y * 3) % 200; return [v, v, v, 255]; };
    const input = encodePng({ width: 2048, height: 2048, colorType: 6, pixel: grey });
    const moments = [0, 10, 25, 50, 80, 120, 180, 260];
    (async () => {
      const answers = [];
      for (const ms of moments) {
        const controller = new AbortController();
        const job = tightpng.optimizeZopfliPng(input, { level: 3, iterations: 1, signal: controller.signal });
        setTimeout(() => controller.abort(), ms);
        answers.push(await job.then(() => 'finished', (e) => e.name));
        const timed = await tightpng.optimizeZopfliPng(input, { level: 3, iterations: 1, timeout: ms + 1 });
        answers.push(samePixels(timed, input) ? 'same pixels' : 'other pixels');
      }
      console.log(JSON.stringify(answers));
    })();`;
  const r = runNode(['-e', script]);
  assert.equal(r.status, 0, r.stderr);
  const answers = JSON.parse(r.stdout);
  assert.deepEqual(answers, Array(8).fill(['AbortError', 'same pixels']).flat());
});

test('image data that inflates far past its declared size is refused without inflating it all', () => {
  // A 1 x 1 image whose data inflates to 256 MiB; in a child, whose peak
  // memory is read after the refusal.
  const script = `
    const zlib = require('zlib');
    const fs = require('fs');
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { SIGNATURE, chunk } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const ihdr = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0]);
    const deflate = zlib.createDeflate({ level: 9 });
    const parts = [];
    deflate.on('data', (d) => parts.push(d));
    deflate.on('end', async () => {
      const bomb = Buffer.concat([SIGNATURE, chunk('IHDR', ihdr), chunk('IDAT', Buffer.concat(parts)), chunk('IEND')]);
      const peak = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024;
      const before = peak();
      const messages = [];
      for (const call of [tightpng.optimizeZopfliPngSync, tightpng.optimizeZopfliPng]) {
        try { await call(bomb); messages.push('no error'); } catch (e) { messages.push(e.message); }
      }
      console.log(JSON.stringify({ messages, grewMiB: peak() - before, bytes: bomb.length }));
    });
    const zeros = Buffer.alloc(1 << 20);
    (function feed(left) {
      while (left > 0 && deflate.write(zeros)) left--;
      if (left > 0) deflate.once('drain', () => feed(left - 1)); else deflate.end();
    })(256);`;
  const r = runNode(['-e', script]);
  assert.equal(r.status, 0, r.stderr);
  const { messages, grewMiB } = JSON.parse(r.stdout);
  assert.deepEqual(messages, Array(2).fill('Decoding error 91: invalid decompressed idat size'));
  assert.ok(grewMiB < 64, `peak memory grew by ${grewMiB} MiB`);
});

test('many jobs on one signal: one listener, no MaxListenersExceededWarning, all aborted', () => {
  const script = `
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { noisyPng } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const warnings = [];
    process.on('warning', (w) => warnings.push(w.name));
    const controller = new AbortController();
    const jobs = Array.from({ length: 16 }, () =>
      tightpng.optimizeZopfliPng(noisyPng(32), { iterations: 1e6, threads: 1, signal: controller.signal }).catch((e) => e.name));
    setTimeout(async () => {
      controller.abort();
      const names = await Promise.all(jobs);
      setImmediate(() => console.log(JSON.stringify({ names: [...new Set(names)], warnings })));
    }, 100);`;
  const r = runNode(['-e', script]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { names: ['AbortError'], warnings: [] });
});

// [what, options, abort points in ms, or as fractions of the job's own time]
const LONG_PIECES = [
  ['a filter trial of a large image', {}, [1000, 2000, 3000]],
  // Ranked in segments, then the smallest deflated by libdeflate in one
  // piece, which takes most of the second half.
  ['a level\'s whole-image deflate', { level: 2 }, [0.5, 0.6, 0.7]],
];

for (const [what, options, points] of LONG_PIECES) test(`an abort reaches inside a long piece of work: ${what}`, () => {
  // One piece that took seconds before anything asked for the abort; the
  // bound is a hang guard many times the time an abort now takes.
  const script = `
    const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { encodePng, pattern } = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
    const input = encodePng({ width: 2000, height: 1500, colorType: 2, level: 1,
      pixel: (x, y) => [pattern(x, y, 0), pattern(x * 3, y, 1), (x * y) & 255] });
    // Three jobs, each aborted at another point of its work.
    const points = ${JSON.stringify(points)};
    const started = Date.now();
    if (points[0] < 1) tightpng.optimizeZopfliPngSync(input, { ...${JSON.stringify(options)}, threads: 1 });
    const own = Date.now() - started;
    Promise.all(points.map((p) => (p < 1 ? p * own : p)).map((at) => new Promise((resolve) => {
      const controller = new AbortController();
      const job = tightpng.optimizeZopfliPng(input, { ...${JSON.stringify(options)}, threads: 1, signal: controller.signal });
      setTimeout(async () => {
        const aborted = process.hrtime.bigint();
        controller.abort();
        const name = await job.then(() => 'finished', (e) => e.name);
        resolve({ name, ms: Number(process.hrtime.bigint() - aborted) / 1e6 });
      }, at);
    }))).then((answers) => console.log(JSON.stringify(answers)));`;
  const r = runNode(['-e', script]);
  assert.equal(r.status, 0, r.stderr);
  const answers = JSON.parse(r.stdout);
  // Points set as fractions of a run measured beside other tests may come
  // after a quicker job's end; such a job is no answer, but one must be.
  const relative = points[0] < 1;
  assert.ok(answers.some((a) => a.name === 'AbortError'), JSON.stringify(answers));
  for (const { name, ms } of answers) {
    if (relative && name === 'finished') continue;
    assert.equal(name, 'AbortError');
    // Under the sanitizers a decoding alone takes seconds: only a hang is told there.
    assert.ok(ms < (SANITIZED ? 60000 : 400), `answered ${ms} ms after the abort`);
  }
});

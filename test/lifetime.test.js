'use strict';
// Worker threads and process exit with jobs in flight, each in a child process
// so that a crash fails one test and not the run.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { envExitingWithJobsInFlight, runNode, SANITIZED } = require('./harness');

// The lines that give a script (the child's main thread or a worker) the
// module and the PNG fixtures.
const prelude = `
  const tightpng = require(${JSON.stringify(path.join(__dirname, '..'))});
  const fixtures = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))});
  const threads = require('node:worker_threads');
`;

// Source for `new threads.Worker(code, { eval: true })` inside a child.
const workerCode = (body) => JSON.stringify(prelude + body);

function runChild(body, env = process.env, timeout = undefined) {
  return runNode(['-e', prelude + body], { env, ...(timeout && !SANITIZED ? { timeout } : {}) });
}

function assertClean(r) {
  assert.equal(r.signal, null, `ended by a signal\n${r.stderr}`);
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /FATAL|Abort/);
  assert.equal(r.stdout.trim().split('\n').pop(), 'ok');
}

test('loads in several worker threads at once; both calls work in each', () => {
  const r = runChild(`
    const code = ${workerCode(`
      const png = fixtures.rgbaPng(8, 8);
      const sync = tightpng.optimizeZopfliPngSync(png, { iterations: 1 });
      tightpng.optimizeZopfliPng(png, { iterations: 1 }).then((async) => {
        threads.parentPort.postMessage({ sync, same: sync.equals(async), keys: Object.keys(tightpng) });
      });
    `)};
    const want = tightpng.optimizeZopfliPngSync(fixtures.rgbaPng(8, 8), { iterations: 1 });
    const runs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
      const w = new threads.Worker(code, { eval: true });
      w.once('message', resolve);
      w.once('error', reject);
    }));
    Promise.all(runs).then((results) => {
      for (const r of results) {
        if (!r.same || !want.equals(Buffer.from(r.sync))) throw new Error('a worker got other bytes');
        if (r.keys.join() !== 'optimizeZopfliPngSync,optimizeZopfliPng') throw new Error('keys: ' + r.keys);
      }
      console.log('ok');
    });
  `);
  assertClean(r);
});

// A worker that starts a dozen jobs that would run for ever, and ends itself
// 300 ms after it is told to.
const endlessWorker = workerCode(`
  for (let i = 0; i < 12; i++) tightpng.optimizeZopfliPng(fixtures.noisyPng(48), { iterations: 2 ** 31 - 1 });
  threads.parentPort.once('message', () => setTimeout(() => process.exit(0), 300));
  threads.parentPort.postMessage('started');
`);
// Three rounds of a worker ended by `end`, which calls done(ms) with the time
// its end took; the times come out as JSON.
const threeRounds = (end) => `
  const times = [];
  (function round() {
    const w = new threads.Worker(${endlessWorker}, { eval: true });
    const done = (ms) => {
      times.push(ms);
      if (times.length < 3) round();
      else console.log(JSON.stringify(times) + '\\nok');
    };
    w.once('message', () => { ${end} });
  })();
`;

// The process or a worker ending with jobs queued and running, each in a
// child with a pool of four threads: { what, script, bound, wait }, `bound`
// the limit in ms on each time the script prints before 'ok', beyond the
// `wait` the script itself adds to it. A script that calls process.exit itself prints the moment it does,
// and the time counts from then to the child's end. Where the child's
// process ends with jobs still running (`exits`), the sanitizer's leak check
// is off for it (envExitingWithJobsInFlight); where it outlives them, it is on.
const EXITS = [
  { what: 'the process exits with four jobs running', exits: true, bound: 2000, script: `
    for (let i = 0; i < 4; i++) tightpng.optimizeZopfliPng(fixtures.noisyPng(48));
    require('fs').writeSync(1, Date.now() + '\\nok\\n');
    process.exit(0);` },
  { what: 'the process exits 300 ms into eight long jobs, four of them queued', exits: true, bound: 2000, script: `
    for (let i = 0; i < 8; i++) tightpng.optimizeZopfliPng(fixtures.noisyPng(48), { iterations: 20000 });
    setTimeout(() => {
      require('fs').writeSync(1, Date.now() + '\\nok\\n');
      process.exit(0);
    }, 300);` },
  { what: 'a worker exits by itself with a job in flight', script: `
    const w = new threads.Worker(${workerCode(`
      tightpng.optimizeZopfliPng(fixtures.noisyPng(48), { iterations: 4 });
      process.exit(0);
    `)}, { eval: true });
    w.once('exit', () => setTimeout(() => console.log('ok'), 2000));` },
  { what: 'a worker terminated while its jobs run takes nothing down; the main thread goes on', script: `
    const w = new threads.Worker(${workerCode(`
      for (let i = 0; i < 4; i++) tightpng.optimizeZopfliPng(fixtures.noisyPng(48), { iterations: 4 });
      threads.parentPort.postMessage('started');
    `)}, { eval: true });
    const main = tightpng.optimizeZopfliPng(fixtures.noisyPng(48), { iterations: 4 });
    w.once('message', async () => {
      await w.terminate();
      const out = await main;
      // Outlive the terminated worker's jobs, whose completions come later.
      setTimeout(() => console.log(out.length > 0 ? 'ok' : 'empty result'), 3000);
    });` },
  { what: 'worker.terminate() with queued and running jobs, three times', exits: true, bound: 1000,
    script: threeRounds('setTimeout(() => { const t = Date.now(); w.terminate().then(() => done(Date.now() - t)); }, 300);') },
  { what: "the worker's own process.exit() with queued and running jobs, three times", exits: true, bound: 1000, wait: 300,
    script: threeRounds("const t = Date.now(); w.postMessage('exit'); w.once('exit', () => done(Date.now() - t));") },
];

for (const { what, script, bound, wait = 0, exits } of EXITS) {
  test(`exit with jobs in flight: ${what}`, () => {
    const r = runChild(script, { ...(exits ? envExitingWithJobsInFlight() : process.env), UV_THREADPOOL_SIZE: '4' });
    assertClean(r);
    if (!bound) return;
    const printed = JSON.parse(r.stdout.trim().split('\n')[0]);
    const times = Array.isArray(printed) ? printed : [Date.now() - printed];
    // Under the sanitizer runs the teardown alone takes seconds.
    const limit = (SANITIZED ? 8000 : bound) + wait;
    for (const ms of times) assert.ok(ms < limit, `took ${ms} ms: ${times.join(', ')}`);
  });
}

test('workers that each load the module one after another share one set of helper threads', () => {
  const r = runChild(`
    const code = ${workerCode(`
      tightpng.optimizeZopfliPng(fixtures.noisyPng(48), { iterations: 1, threads: 8 })
        .then(() => threads.parentPort.postMessage('done'));
    `)};
    const count = () => Number(/Threads:\\s+(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1]);
    (async () => {
      const counts = [];
      for (let i = 0; i < 6; i++) {
        const w = new threads.Worker(code, { eval: true });
        await new Promise((resolve) => w.once('exit', resolve));
        counts.push(count());
      }
      console.log(JSON.stringify(counts) + '\\nok');
    })();
  `);
  assertClean(r);
  const counts = JSON.parse(r.stdout.trim().split('\n')[0]);
  assert.ok(counts[5] <= counts[0] + 2, `threads after each worker: ${counts.join(', ')}`);
});

test('worker.terminate() and process.exit() stop a worker busy in an endless synchronous call', () => {
  // The worker blocks in a call that would never end; terminate() must
  // return soon, and so must process.exit() with another such worker.
  const r = runChild(`
    const endless = ${workerCode(`
      threads.parentPort.postMessage('started');
      tightpng.optimizeZopfliPngSync(fixtures.noisyPng(48), { iterations: 2 ** 31 - 1 });
    `)};
    const started = (w) => new Promise((resolve) => w.once('message', () => setTimeout(resolve, 200)));
    (async () => {
      const first = new threads.Worker(endless, { eval: true });
      await started(first);
      const before = Date.now();
      await first.terminate();
      const terminateMs = Date.now() - before;
      const second = new threads.Worker(endless, { eval: true });
      await started(second);
      console.log(terminateMs < 5000 ? 'ok' : 'terminate took ' + terminateMs + ' ms');
      process.exit(0);
    })();
  `);
  assertClean(r);
});

// A worker starting promise calls as fast as it can when terminated: each
// round must end with the worker gone and the process alive.
for (const [how, loop] of [
  ['one call after another', 'for (;;) tightpng.optimizeZopfliPng(png, { level: 0 });'],
  ['six in a row, then a turn of the loop', 'for (;;) { for (let i = 0; i < 6; i++) tightpng.optimizeZopfliPng(png, { level: 0 }); await new Promise(setImmediate); }'],
]) {
  test(`a worker terminated while it starts promise calls (${how}), twenty times over`, () => {
    const r = runChild(`
      const code = ${workerCode(`
        const png = fixtures.rgbaPng(8, 8);
        threads.parentPort.postMessage('started');
        (async () => { ${loop} })();
      `)};
      let rounds = 0;
      (function round() {
        const w = new threads.Worker(code, { eval: true });
        w.once('message', () => setTimeout(() => w.terminate().then(() => {
          if (++rounds < 20) round();
          else console.log('ok');
        }), 20));
      })();
    `);
    assertClean(r);
  });
}

test('worker.terminate() ends a synchronous call within a second whenever it lands', () => {
  // Each round terminates the worker a little later after it said it was
  // about to call: first while the call copies its input (the padding after
  // IEND makes that copy last a few milliseconds), then as its job starts,
  // then while the job runs.
  const delays = [0, 0, 2, 5, 10, 20, 50, 200];
  const r = runChild(`
    const code = ${workerCode(`
      const input = Buffer.concat([fixtures.noisyPng(48), Buffer.alloc(64 << 20)]);
      threads.parentPort.postMessage('calling');
      tightpng.optimizeZopfliPngSync(input, { iterations: 2 ** 31 - 1 });
    `)};
    const delays = ${JSON.stringify(delays)};
    const times = [];
    (function round() {
      const w = new threads.Worker(code, { eval: true });
      w.once('message', () => setTimeout(() => {
        const t = Date.now();
        w.terminate().then(() => {
          times.push(Date.now() - t);
          if (times.length < delays.length) round();
          else console.log(JSON.stringify(times) + '\\nok');
        });
      }, delays[times.length]));
    })();
  `, process.env, 30000);
  assertClean(r);
  const times = JSON.parse(r.stdout.trim().split('\n')[0]);
  const bound = SANITIZED ? 8000 : 1000;
  for (const ms of times) assert.ok(ms < bound, `took ${ms} ms: ${times.join(', ')}`);
});

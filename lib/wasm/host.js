'use strict';
// The WebAssembly module behind the interface the native module gives
// index.js: optimizeZopfliPngSync(input, record), optimizeZopfliPng(input,
// record, word) with the settings record lib/options.js made, and
// cancelWord(). One instance per thread that loads it, with its own pool of
// pthread workers (one per core and one for a job started on a thread of its
// own), made when it loads.
//
// Threads: everything here runs on the loading thread's event loop. The
// synchronous call runs the job on that thread, its helpers on pthreads; the
// promise call starts the job on a pthread and waits for its done word with
// Atomics.waitAsync, so the event loop goes on.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { checkPrebuilt } = require('../manifest');
const { moduleJobs, fixedSharedMemory } = require('./jobs');

// Checks the files against the manifest written with them, when there is one
// (an installed package).
function checkFiles(dir) {
  const manifestPath = path.join(dir, '..', 'manifest.json');
  if (fs.existsSync(manifestPath)) checkPrebuilt(manifestPath, path.basename(dir), dir);
}

function load(dir) {
  if (typeof WebAssembly !== 'object' || typeof SharedArrayBuffer !== 'function') {
    throw new Error('this JavaScript engine has no WebAssembly with shared memory (threads)');
  }
  checkFiles(dir);
  const create = require(path.join(dir, 'tightpng.js'));
  let module;
  try {
    module = create({ wasmMemory: fixedSharedMemory(os.totalmem()) });
  } catch (e) {
    // What the module throws while it starts need not be an Error.
    throw e instanceof Error ? e : new Error(`the module failed to start: ${String(e)}`);
  }
  // The factory's instance is ready once it returns (compiled synchronously);
  // the `then` it carries is only for its pthread workers.
  delete module.then;
  return module;
}

// Node pipes each worker's output into process.stdout and stderr, one error
// listener apiece; with a worker per core, the caller's own first listener
// would pass the default limit and print a leak warning. The limit grows by
// the workers' share.
function allowWorkerPipes(workers) {
  for (const stream of [process.stdout, process.stderr]) {
    const limit = stream.getMaxListeners();
    if (limit !== 0 && Number.isFinite(limit)) stream.setMaxListeners(limit + workers);
  }
}

function createHost(dir) {
  const m = load(dir);
  // Helpers start loading now; a synchronous call made before the event loop
  // has run once uses the calling thread alone.
  m._tightpng_start_helpers();
  // The pool's workers never keep the process alive; a job in flight does,
  // through a timer, as the native module's queued work does.
  const unrefWorkers = () => {
    for (const w of [...m.PThread.unusedWorkers, ...m.PThread.runningWorkers]) w.unref?.();
  };
  unrefWorkers();
  allowWorkerPipes(m.PThread.unusedWorkers.length + m.PThread.runningWorkers.length);
  let running = 0;
  let keepAlive = null;
  const jobs = moduleJobs(m);
  // The input's bytes, as the binding copies them.
  const bytesOf = (input) => new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  // The job's result as a Buffer (`timedOut` as the native module sets it),
  // or the Error it failed with.
  const finish = (job) => {
    const result = jobs.finish(job);
    if (result instanceof Error) return result;
    const buffer = Buffer.from(result.buffer, result.byteOffset, result.byteLength);
    if (result.timedOut) Object.defineProperty(buffer, 'timedOut', { value: true });
    return buffer;
  };

  // Cancel words live in the module's memory, where the job reads them; each
  // is given back by releaseCancelWord once nothing will set it.
  const wordPointers = new WeakMap();
  function releaseCancelWord(word) {
    const ptr = wordPointers.get(word);
    if (ptr === undefined) return;
    wordPointers.delete(word);
    m._free(ptr);
  }
  function cancelWord() {
    const { ptr, word } = jobs.newWord();
    wordPointers.set(word, ptr);
    return word;
  }

  function optimizeZopfliPngSync(input, record) {
    const job = jobs.newJob(record, bytesOf(input), 0);
    m._tightpng_job_run(job);
    const result = finish(job);
    if (result instanceof Error) throw result;
    return result;
  }

  function optimizeZopfliPng(input, record, word) {
    let job;
    try {
      job = jobs.newJob(record, bytesOf(input), word ? wordPointers.get(word) : 0);
      jobs.start(job);
    } catch (e) {
      return Promise.reject(e);
    }
    running++;
    keepAlive ??= setInterval(() => {}, 1 << 30);
    const settle = async () => {
      await jobs.whenDone(job);
      running--;
      if (running === 0) {
        clearInterval(keepAlive);
        keepAlive = null;
      }
      unrefWorkers();
      const result = finish(job);
      if (result instanceof Error) throw result;
      return result;
    };
    return settle();
  }

  return { optimizeZopfliPngSync, optimizeZopfliPng, cancelWord, releaseCancelWord, files: require('../path-files') };
}

module.exports = { createHost };

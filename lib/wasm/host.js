'use strict';
// The WebAssembly module behind the interface the native module gives
// index.js: optimizeZopfliPngSync, optimizeZopfliPng(input, options, word) and
// cancelWord(). One instance per thread that loads it, with its own pool of
// pthread workers (one per core and one for a job started on a thread of its
// own), made when it loads.
//
// Threads: everything here runs on the loading thread's event loop. The
// synchronous call runs the job on that thread, its helpers on pthreads; the
// promise call starts the job on a pthread and waits for its done word with
// Atomics.waitAsync, so the event loop goes on.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { prepareJob } = require('./options');

const FIELDS = 8; // the numbers of tightpng_job_new's `fields`, in src/wasm/binding.cc's order

// Checks the files against the manifest written with them, when there is one
// (an installed package), so a damaged file gives a clear error.
function checkFiles(dir) {
  const manifestPath = path.join(dir, '..', 'manifest.json');
  if (!fs.existsSync(manifestPath)) return;
  const entry = JSON.parse(fs.readFileSync(manifestPath, 'utf8'))[path.basename(dir)];
  if (!entry) throw new Error('not listed in prebuilds/manifest.json');
  for (const [name, want] of Object.entries(entry.files)) {
    const bytes = fs.readFileSync(path.join(dir, name));
    const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    if (bytes.length !== want.size || sha256 !== want.sha256) {
      throw new Error(`${name} is damaged: ${bytes.length} bytes with sha256 ${sha256}, expected ${want.size} bytes with ${want.sha256}; reinstall tightpng`);
    }
  }
}

function load(dir) {
  if (typeof WebAssembly !== 'object' || typeof SharedArrayBuffer !== 'function') {
    throw new Error('this JavaScript engine has no WebAssembly with shared memory (threads)');
  }
  checkFiles(dir);
  const create = require(path.join(dir, 'tightpng.js'));
  const module = create({});
  // The factory's instance is ready once it returns (compiled synchronously);
  // the `then` it carries is only for its pthread workers.
  delete module.then;
  return module;
}

function createHost(dir) {
  const m = load(dir);
  const defaultThreads = m._tightpng_default_threads();
  // Helpers start loading now; a synchronous call made before the event loop
  // has run once uses the calling thread alone.
  m._tightpng_start_helpers();
  // The pool's workers never keep the process alive; a job in flight does,
  // through a timer, as the native module's queued work does.
  const unrefWorkers = () => {
    for (const w of [...m.PThread.unusedWorkers, ...m.PThread.runningWorkers]) w.unref?.();
  };
  unrefWorkers();
  let running = 0;
  let keepAlive = null;
  const heap32 = () => new Int32Array(m.wasmMemory.buffer);
  const heapU8 = () => new Uint8Array(m.wasmMemory.buffer);

  // Copies `bytes` into the module's memory; the caller frees it.
  function copyIn(bytes) {
    const ptr = m._malloc(Math.max(bytes.length, 1));
    if (ptr === 0) throw new Error('Decoding error 83: memory allocation failed');
    heapU8().set(bytes, ptr);
    return ptr;
  }

  function newJob(args, cancelPtr) {
    const { settings: s, bytes } = prepareJob(args, defaultThreads);
    const fields = new Int32Array([s.lossyTransparent ? 1 : 0, s.lossy8bit ? 1 : 0, s.iterations, s.iterationsLarge,
      s.iterationsGiven ? 1 : 0, s.best ? 1 : 0, s.level, s.threads]);
    const chunks = Buffer.concat(s.chunks.map((name) => Buffer.from(`${name}\0`, 'utf8')));
    const ptrs = [copyIn(bytes), copyIn(new Uint8Array(fields.buffer)), copyIn(Uint8Array.from(s.strategies)), copyIn(chunks)];
    try {
      const job = m._tightpng_job_new(ptrs[0], bytes.length, ptrs[1], ptrs[2], s.strategies.length, ptrs[3],
        chunks.length, cancelPtr);
      if (job === 0) throw new Error('Decoding error 83: memory allocation failed');
      return job;
    } finally {
      for (const p of ptrs) m._free(p);
    }
  }

  // The job's result, freed: a Buffer, or the Error it failed with.
  function finish(job) {
    try {
      const status = m._tightpng_job_status(job);
      if (status !== 0) return new Error(readString(m._tightpng_job_message(job)));
      const ptr = m._tightpng_job_output(job);
      const size = m._tightpng_job_output_size(job);
      return Buffer.from(heapU8().subarray(ptr, ptr + size));
    } finally {
      m._tightpng_job_free(job);
    }
  }

  function readString(ptr) {
    const heap = heapU8();
    let end = ptr;
    while (heap[end] !== 0) end++;
    return Buffer.from(heap.subarray(ptr, end)).toString('utf8');
  }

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
    const ptr = m._malloc(4);
    if (ptr === 0) throw new Error('Decoding error 83: memory allocation failed');
    const word = new Int32Array(m.wasmMemory.buffer, ptr, 1);
    word[0] = 0;
    wordPointers.set(word, ptr);
    return word;
  }

  function optimizeZopfliPngSync(...args) {
    const job = newJob(args, 0);
    m._tightpng_job_run(job);
    const result = finish(job);
    if (result instanceof Error) throw result;
    return result;
  }

  function optimizeZopfliPng(input, options, word) {
    const args = word === undefined ? [input] : [input, options];
    let job;
    try {
      job = newJob(args, word ? wordPointers.get(word) : 0);
    } catch (e) {
      return Promise.reject(e);
    }
    if (m._tightpng_job_start(job) !== 0) {
      m._tightpng_job_free(job);
      return Promise.reject(new Error('no thread could be started for the job'));
    }
    running++;
    keepAlive ??= setInterval(() => {}, 1 << 30);
    const done = m._tightpng_job_done_word(job) >> 2;
    const settle = async () => {
      // A wait that ends early (the word not yet set) is simply waited again.
      while (Atomics.load(heap32(), done) === 0) await Atomics.waitAsync(heap32(), done, 0).value;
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

  return { optimizeZopfliPngSync, optimizeZopfliPng, cancelWord, releaseCancelWord };
}

module.exports = { createHost };

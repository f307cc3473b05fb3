'use strict';
// Jobs in a loaded WebAssembly module, for every host that loads one (Node.js
// in lib/wasm/host.js, the browser's worker in lib/web/worker.js): a settings
// record (lib/options.js) and bytes in, a job made in the module's memory,
// its result read out and the job freed. Plain data only; no host API is used here, so the browser
// loads this file as it is (importScripts), and Node.js with require.
//
// Threads: whichever thread holds the module's main instance (the one that
// created it); a job started on a pthread is only read once its done word is
// set.
(function define(exportTo) {
  const OUT_OF_MEMORY = 'Decoding error 83: memory allocation failed';
  const PAGE = 65536;
  const SMALLEST_PAGES = 4096;
  // 4 GiB less a page: the allocator reads the size as 32 bits, so a full
  // 4 GiB would read as none.
  const MOST_PAGES = 65535;

  // The memory for a threaded module: shared, of a size that never changes,
  // the largest the engine gives of `maxBytes` (under 4 GiB) halved down to
  // 256 MiB. A shared memory grown by one thread is seen late by the bounds
  // checks of atomics and bulk-memory operations on the others (V8), so
  // memory one thread had just taken would trap on another; fixed, it never
  // grows, and a job that needs more fails with OUT_OF_MEMORY. Pages never
  // written take no physical memory.
  function fixedSharedMemory(maxBytes) {
    let pages = Math.max(Math.min(MOST_PAGES, Math.floor(maxBytes / PAGE)), SMALLEST_PAGES);
    for (;;) {
      try {
        return new WebAssembly.Memory({ initial: pages, maximum: pages, shared: true });
      } catch (e) {
        if (pages <= SMALLEST_PAGES) {
          throw new Error(`no shared WebAssembly memory of ${pages * PAGE} bytes could be reserved: ${e.message}`);
        }
        pages = Math.max(Math.floor(pages / 2), SMALLEST_PAGES);
      }
    }
  }

  // The calls on module `m` (an emscripten instance of src/wasm/binding.cc).
  function moduleJobs(m) {
    // The memory as it is now: a threaded module's is fixed; a
    // single-threaded one grows and keeps HEAPU8 current itself.
    const memory = () => (m.wasmMemory ? m.wasmMemory.buffer : m.HEAPU8.buffer);
    const heapU8 = () => new Uint8Array(memory());

    // Copies `bytes` into the module's memory; the caller frees it.
    function copyIn(bytes) {
      const ptr = m._malloc(Math.max(bytes.length, 1));
      if (ptr === 0) throw new Error(OUT_OF_MEMORY);
      heapU8().set(bytes, ptr);
      return ptr;
    }

    // A job on a copy of `bytes` with the settings `record` (from
    // lib/options.js); `cancelPtr` the word that stops it, or 0.
    function newJob(record, bytes, cancelPtr) {
      const { fields, strategies } = record;
      const chunks = new TextEncoder().encode(record.chunks.map((name) => `${name}\0`).join(''));
      const ptrs = [copyIn(bytes), copyIn(new Uint8Array(fields.buffer, fields.byteOffset, fields.byteLength)),
        copyIn(strategies), copyIn(chunks)];
      try {
        const job = m._tightpng_job_new(ptrs[0], bytes.length, ptrs[1], ptrs[2], strategies.length, ptrs[3],
          chunks.length, cancelPtr);
        if (job === 0) throw new Error(OUT_OF_MEMORY);
        return job;
      } finally {
        for (const p of ptrs) m._free(p);
      }
    }

    function readString(ptr) {
      const heap = heapU8();
      let end = ptr;
      while (heap[end] !== 0) end++;
      return new TextDecoder().decode(heap.slice(ptr, end));
    }

    // The job's result, and the job freed: a Uint8Array of its own (with
    // `timedOut` true when the job ran past its timeout), or the Error it
    // failed with (its `code` set where the job gives one).
    function finish(job) {
      try {
        const status = m._tightpng_job_status(job);
        if (status !== 0) {
          const error = new Error(readString(m._tightpng_job_message(job)));
          const code = readString(m._tightpng_job_error_code(job));
          if (code) error.code = code;
          return error;
        }
        const ptr = m._tightpng_job_output(job);
        const output = heapU8().slice(ptr, ptr + m._tightpng_job_output_size(job));
        if (m._tightpng_job_timed_out(job)) Object.defineProperty(output, 'timedOut', { value: true });
        return output;
      } finally {
        m._tightpng_job_free(job);
      }
    }

    // A word in the module's memory for a job's cancel flag, set to 0: its
    // address, and the Int32Array that views it. Freed with m._free.
    function newWord() {
      const ptr = m._malloc(4);
      if (ptr === 0) throw new Error(OUT_OF_MEMORY);
      const word = new Int32Array(memory(), ptr, 1);
      word[0] = 0;
      return { ptr, word };
    }

    // Starts the job on a pthread of its own; when none could be started,
    // frees the job and throws.
    function start(job) {
      if (m._tightpng_job_start(job) !== 0) {
        m._tightpng_job_free(job);
        throw new Error('no thread could be started for the job');
      }
    }

    // Resolves once a started job's done word is set; a wait that ends early
    // is simply waited again.
    async function whenDone(job) {
      const done = m._tightpng_job_done_word(job) >> 2;
      const heap32 = () => new Int32Array(memory());
      while (Atomics.load(heap32(), done) === 0) await Atomics.waitAsync(heap32(), done, 0).value;
    }

    return { newJob, finish, newWord, start, whenDone, OUT_OF_MEMORY };
  }

  exportTo({ moduleJobs, fixedSharedMemory });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngJobs = api));

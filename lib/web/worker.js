'use strict';
// The browser's worker: holds one instance of the WebAssembly module and runs
// the jobs lib/web/index.mjs sends it. A classic worker script, so it loads
// the module's glue and the shared job code with importScripts, from the
// URLs the page's entry gives it.
//
// Messages in:  { type: 'load', urls: { options, jobs, glue, wasm }, threaded }
//               { type: 'run', id, input, options, hasOptions }   (input: an ArrayBuffer)
//               { type: 'cancel', id }
// Messages out: { type: 'ready', threads } or { type: 'failed', message }
//               { type: 'done', id, output } or { type: 'done', id, error: { name, message, code } }
//
// Threads: this worker's own thread runs everything here. In the threaded
// module each job runs on a pthread of its own, so this thread stays free to
// start the job's helpers and to take a cancel; in the single-threaded one a
// job runs here, and a cancel is the page terminating the worker.
let instance = null;
let jobs = null;
let defaultThreads = 1;
let threaded = false;
const cancelWords = new Map();

async function load({ urls, threaded: withThreads, compiled }) {
  importScripts(urls.options, urls.jobs, urls.size, urls.glue);
  threaded = withThreads;
  const base = new URL('.', urls.glue).href;
  // The factory's promise resolves to the instance once it is compiled.
  instance = await createTightpng({
    // The threaded module's memory, as large as the browser gives.
    ...(withThreads ? { wasmMemory: self.tightpngJobs.fixedSharedMemory(2 ** 32) } : {}),
    // Every file is found beside the glue, but the threaded module's
    // tightpng.wasm, which is Node.js's own file.
    locateFile: (name) => (name.endsWith('.wasm') ? urls.wasm : new URL(name, base).href),
    mainScriptUrlOrBlob: urls.glue,
    // A module the page compiled already is only instantiated here.
    ...(compiled ? {
      instantiateWasm: (imports, receive) => {
        WebAssembly.instantiate(compiled, imports).then((instance) => receive(instance, compiled),
          (e) => self.postMessage({ type: 'failed', message: String(e?.message ?? e) }));
        return {};
      },
    } : {}),
  });
  jobs = self.tightpngJobs.moduleJobs(instance);
  if (threaded) {
    defaultThreads = instance._tightpng_default_threads();
    instance._tightpng_start_helpers();
  }
  return defaultThreads;
}

function errorOf(e) {
  const name = e instanceof TypeError || e instanceof RangeError ? e.name : 'Error';
  return { name, message: String(e?.message ?? e), code: e?.code };
}

async function run({ id, input, options, hasOptions }) {
  let job;
  let cancel = null;
  try {
    const args = hasOptions ? [new Uint8Array(input), options] : [new Uint8Array(input)];
    if (options !== null && typeof options === 'object') self.tightpngPng.checkDeclaredSize(args[0], options.maxPixels);
    const record = self.tightpngOptions.readJobArguments(args);
    if (threaded) {
      cancel = jobs.newWord();
      cancelWords.set(id, cancel);
      job = jobs.newJob(record, args[0], cancel.ptr);
      jobs.start(job);
      await jobs.whenDone(job);
    } else {
      job = jobs.newJob(record, args[0], 0);
      instance._tightpng_job_run(job);
    }
    const result = jobs.finish(job);
    if (result instanceof Error) throw result;
    self.postMessage({ type: 'done', id, output: result.buffer, timedOut: result.timedOut === true }, [result.buffer]);
  } catch (e) {
    self.postMessage({ type: 'done', id, error: errorOf(e) });
  } finally {
    if (cancel) {
      cancelWords.delete(id);
      instance._free(cancel.ptr);
    }
  }
}

self.onmessage = ({ data }) => {
  if (data.type === 'load') {
    load(data).then((threads) => self.postMessage({ type: 'ready', threads }),
      (e) => self.postMessage({ type: 'failed', message: String(e?.message ?? e) }));
  } else if (data.type === 'run') {
    run(data);
  } else if (data.type === 'cancel') {
    const cancel = cancelWords.get(data.id);
    if (cancel) Atomics.store(cancel.word, 0, 1);
  }
};

// tightpng in the browser: optimizeZopfliPng(input, options) with a
// Uint8Array (or any ArrayBuffer view) in and a Uint8Array out, the same
// options, errors and bytes as in Node.js. Plain static files, no bundler:
// every file is found relative to this module's own URL.
//
// Where the page is cross-origin isolated (SharedArrayBuffer available), one
// worker holds the threaded module and runs every call at once, each job on
// its own pthreads; its memory is one fixed block, held while the page lives.
// Elsewhere each call takes a worker of its own with the single-threaded module
// (compiled once), so several calls still use several cores, and the worker
// ends with its call, giving its memory back.
//
// Threads: the page's thread sends work and settles promises; the workers
// (lib/web/worker.js) run the jobs.

// lib/options.js, run for its effect: a classic script shared with Node.js
// and the worker, it sets self.tightpngOptions here.
import '../options.js';

const { readSignal, abortError, isCancelled } = self.tightpngOptions;
const here = import.meta.url;
const at = (relative) => new URL(relative, here).href;
const SHARED = { options: at('../options.js'), jobs: at('../wasm/jobs.js'), size: at('../png.js') };
const MODULES = {
  threaded: { glue: at('../../prebuilds/wasm32-web/tightpng-web.js'), wasm: at('../../prebuilds/wasm32/tightpng.wasm') },
  single: { glue: at('../../prebuilds/wasm32-web/tightpng-web-single.js'), wasm: at('../../prebuilds/wasm32-web/tightpng-web-single.wasm') },
};

/** Whether calls here run on many threads (the page is cross-origin isolated). */
export const threaded = globalThis.crossOriginIsolated === true && typeof SharedArrayBuffer === 'function';

// An error sent back by a worker, as the Node.js module would throw it.
function errorFrom({ name, message, code }) {
  const error = name === 'TypeError' ? new TypeError(message) : name === 'RangeError' ? new RangeError(message) : new Error(message);
  if (code) error.code = code;
  return error;
}

// The single-threaded module, compiled once for every worker that runs it.
let compiledSingle = null;

// A worker with the module loaded: resolves to { worker, threads }.
async function startWorker(kind) {
  const urls = { ...SHARED, ...MODULES[kind] };
  let compiled = null;
  if (kind === 'single') {
    compiledSingle ??= WebAssembly.compileStreaming(fetch(urls.wasm)).catch((e) => {
      compiledSingle = null;
      throw new Error(`tightpng: the WebAssembly module could not be loaded from ${urls.wasm}: ${e.message}`);
    });
    compiled = await compiledSingle;
  }
  return new Promise((resolve, reject) => {
    const worker = new Worker(at('./worker.js'));
    const fail = (why) => {
      worker.terminate();
      reject(new Error(`tightpng: the WebAssembly module could not be loaded from ${urls.glue}: ${why}`));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      fail(event.message || 'its worker script failed to load');
    };
    worker.onmessage = ({ data }) => {
      if (data.type === 'ready') resolve({ worker, threads: data.threads });
      else if (data.type === 'failed') fail(data.message);
    };
    worker.postMessage({ type: 'load', urls, threaded: kind === 'threaded', compiled });
  });
}

// The options as the worker can receive them: a value that cannot be sent
// (a function, a symbol) becomes one that fails the same type check. Each
// key is read once, here.
function sendable(options) {
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) return options;
  const plain = (v) => (typeof v === 'function' || typeof v === 'symbol' ? {} : Array.isArray(v) ? v.map(plain) : v);
  const out = {};
  for (const key of Object.keys(options)) if (key !== 'signal') out[key] = plain(options[key]);
  return out;
}

function resultOf(data) {
  const output = new Uint8Array(data.output);
  if (data.timedOut) Object.defineProperty(output, 'timedOut', { value: true });
  return output;
}

// One call on a loaded worker: resolves with the output bytes (`timedOut` as
// the Node.js module sets it).
function runOn(worker, id, bytes, [hasOptions, options], signal, onAbort) {
  return new Promise((resolve, reject) => {
    const settle = ({ data }) => {
      if (data.type !== 'done' || data.id !== id) return;
      worker.removeEventListener('message', settle);
      signal?.removeEventListener('abort', abort);
      if (data.error) reject(signal?.aborted && isCancelled(data.error) ? abortError(signal) : errorFrom(data.error));
      else resolve(resultOf(data));
    };
    const abort = () => {
      if (onAbort()) {
        worker.removeEventListener('message', settle);
        reject(abortError(signal));
      }
    };
    worker.addEventListener('message', settle);
    signal?.addEventListener('abort', abort, { once: true });
    worker.postMessage({ type: 'run', id, input: bytes.buffer, options, hasOptions }, [bytes.buffer]);
  });
}

let shared = null; // the threaded worker, once started
let nextId = 1;

/**
 * Optimises a PNG without changing a pixel: the optimised bytes, or the
 * input's own when nothing smaller could be made and verified.
 * @param {ArrayBufferView} input
 * @param {object} [options] the Node.js module's options, `signal` included
 * @returns {Promise<Uint8Array>}
 */
export async function optimizeZopfliPng(input, options) {
  if (typeof WebAssembly !== 'object') throw new Error('tightpng: this browser has no WebAssembly');
  if (!ArrayBuffer.isView(input) || input instanceof DataView) throw new TypeError('input must be a buffer');
  const signal = readSignal(options);
  if (signal?.aborted) throw abortError(signal);
  const plain = [arguments.length >= 2, sendable(options)];
  const bytes = new Uint8Array(input.buffer, input.byteOffset, input.byteLength).slice();
  const id = nextId++;
  if (threaded) {
    shared ??= startWorker('threaded').catch((e) => {
      shared = null;
      throw e;
    });
    const { worker } = await shared;
    return runOn(worker, id, bytes, plain, signal, () => {
      worker.postMessage({ type: 'cancel', id });
      return false; // the job ends itself, with the abort's error
    });
  }
  const { worker } = await startWorker('single');
  try {
    return await runOn(worker, id, bytes, plain, signal, () => true);
  } finally {
    worker.terminate();
  }
}

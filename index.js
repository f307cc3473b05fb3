'use strict';
// Loads the native module: a local build first, then the prebuilt module for
// this platform. When neither loads, the error says what was tried.
// TIGHTPNG_ADDON_PATH names another build to load instead (the sanitizer run).
// The promise call is wrapped to take an AbortSignal and to stop its jobs
// when the process exits.
const path = require('path');

const platform = `${process.platform}-${process.arch}`;
const candidates = process.env.TIGHTPNG_ADDON_PATH ? [path.resolve(process.env.TIGHTPNG_ADDON_PATH)] : [
  path.join(__dirname, 'build', 'Release', 'tightpng.node'),
  path.join(__dirname, 'prebuilds', platform, 'tightpng.napi.node'),
];

function loadNative() {
  const tried = [];
  for (const file of candidates) {
    try {
      return require(file);
    } catch (e) {
      tried.push(`  ${file}: ${e.code === 'MODULE_NOT_FOUND' ? 'not found' : e.message}`);
    }
  }
  throw new Error(
    `tightpng: no native module could be loaded for ${platform}. Tried:\n${tried.join('\n')}\n` +
      'Build it from source in the package folder with "npm run compile" ' +
      '(needs a C++ compiler, cmake, and apt or TIGHTPNG_DEPS_DIR; see the README).',
  );
}

const native = loadNative();

// The cancel word of every job in flight: set on exit, so that queued jobs
// never start and running ones stop at their next piece of work.
const inFlight = new Set();
process.once('exit', () => {
  for (const word of inFlight) Atomics.store(word, 0, 1);
});

function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function isAbortSignal(value) {
  return typeof AbortSignal === 'function' && value instanceof AbortSignal;
}

// `signal`, read once; undefined when the options have none.
function signalOf(options) {
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) return undefined;
  return options.signal;
}

function optimizeZopfliPng(...args) {
  let signal;
  try {
    signal = signalOf(args[1]);
  } catch (e) {
    return Promise.reject(e);
  }
  if (signal !== undefined && !isAbortSignal(signal)) {
    return Promise.reject(new TypeError("Wrong type for option 'signal'"));
  }
  if (signal?.aborted) return Promise.reject(abortError(signal));
  const word = new Int32Array(new SharedArrayBuffer(4));
  const stop = () => Atomics.store(word, 0, 1);
  const call = args.length >= 2 ? [args[0], args[1], word] : [args[0]];
  const promise = native.optimizeZopfliPng(...call);
  inFlight.add(word);
  signal?.addEventListener('abort', stop, { once: true });
  return promise.then(
    (result) => {
      inFlight.delete(word);
      signal?.removeEventListener('abort', stop);
      return result;
    },
    (error) => {
      inFlight.delete(word);
      signal?.removeEventListener('abort', stop);
      throw signal?.aborted && error.message === 'The operation was aborted' ? abortError(signal) : error;
    },
  );
}

function optimizeZopfliPngSync(...args) {
  const signal = signalOf(args[1]);
  if (signal !== undefined) {
    throw new TypeError("Wrong type for option 'signal': the synchronous call cannot be aborted");
  }
  return native.optimizeZopfliPngSync(...args);
}

module.exports = { optimizeZopfliPngSync, optimizeZopfliPng };
// For the command's safe writes; not part of the documented interface.
Object.defineProperty(module.exports, 'copyExtendedAttributes', { value: native.copyExtendedAttributes });

'use strict';
// Loads the native module: a local build first, then the prebuilt module for
// this platform. When neither loads, the error says what was tried.
// TIGHTPNG_ADDON_PATH names another build to load instead (the sanitizer run).
// Both calls are wrapped for the options read here (`signal`, `maxPixels`),
// and the promise call to stop its jobs when the process exits.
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

// The keys read here rather than by the native module, each read once;
// undefined when the options have none.
function keyOf(options, key) {
  if (options === null || (typeof options !== 'object' && typeof options !== 'function')) return undefined;
  return options[key];
}

// Throws unless the image's header declares at most `maxPixels` pixels: a
// small file can declare an image whose decoding takes gigabytes.
function checkDeclaredSize(input, maxPixels) {
  if (maxPixels === undefined) return;
  if (typeof maxPixels !== 'number' || !(maxPixels > 0)) throw new TypeError("Wrong type for option 'maxPixels'");
  if (!ArrayBuffer.isView(input) || input.byteLength < 24) return;
  const bytes = Buffer.from(input.buffer, input.byteOffset, input.byteLength);
  if (bytes.toString('latin1', 12, 16) !== 'IHDR') return;
  const width = bytes.readUInt32BE(16);
  const height = bytes.readUInt32BE(20);
  if (width * height > maxPixels) {
    throw new Error(`Image declares ${width} x ${height} = ${width * height} pixels, more than maxPixels ${maxPixels}`);
  }
}

function optimizeZopfliPng(...args) {
  let signal;
  try {
    signal = keyOf(args[1], 'signal');
    if (signal !== undefined && !isAbortSignal(signal)) throw new TypeError("Wrong type for option 'signal'");
    if (signal?.aborted) throw abortError(signal);
    checkDeclaredSize(args[0], keyOf(args[1], 'maxPixels'));
  } catch (e) {
    return Promise.reject(e);
  }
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
  if (keyOf(args[1], 'signal') !== undefined) {
    throw new TypeError("Wrong type for option 'signal': the synchronous call cannot be aborted");
  }
  checkDeclaredSize(args[0], keyOf(args[1], 'maxPixels'));
  return native.optimizeZopfliPngSync(...args);
}

module.exports = { optimizeZopfliPngSync, optimizeZopfliPng };
// For the command's safe writes; not part of the documented interface.
Object.defineProperty(module.exports, 'copyExtendedAttributes', { value: native.copyExtendedAttributes });

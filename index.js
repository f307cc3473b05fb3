'use strict';
// Loads the native module: a local build first, then the prebuilt module for
// this platform. When neither loads, the error says what was tried.
// TIGHTPNG_ADDON_PATH names another build to load instead (the sanitizer run).
// Both calls read their options here (lib/options.js, the `maxPixels` check
// of lib/png.js), and the promise call stops its jobs when the
// process exits.
const fs = require('fs');
const path = require('path');
const { checkDeclaredSize } = require('./lib/png');
const { readJobArguments, readSignal, optionValue, abortError, isCancelled } = require('./lib/options');

const platform = `${process.platform}-${process.arch}`;
const BUILD_TOOLS = 'cmake-js@8 node-addon-api@8 node-api-headers@1';

// "1", "true", "yes" and "on" mean yes; unset, empty, "0", "false", "no" and "off" mean no.
const yes = (value) => /^(1|true|yes|on)$/i.test(String(value ?? '').trim());

// On Linux, whether the C library is musl (Alpine), for which no prebuild exists.
function isMusl() {
  if (process.platform !== 'linux') return false;
  const report = process.report?.getReport?.();
  return Boolean(report) && !report.header?.glibcVersionRuntime;
}

// A damaged prebuild gives a clear error instead of a crash while loading.
// lib/manifest (and crypto) is loaded only then: a local build needs neither.
const checkPrebuild = (file) =>
  require('./lib/manifest').checkPrebuilt(path.join(__dirname, 'prebuilds', 'manifest.json'), platform, file);

// One at a time, so that the C library (a report of a few milliseconds) is
// looked at only once the local build did not load.
function* candidates() {
  if (process.env.TIGHTPNG_ADDON_PATH) {
    yield { file: path.resolve(process.env.TIGHTPNG_ADDON_PATH) };
    return;
  }
  yield { file: path.join(__dirname, 'build', 'Release', 'tightpng.node') };
  // Asked to build from source: only a local build will do.
  if (yes(process.env.TIGHTPNG_BUILD_FROM_SOURCE) || yes(process.env.npm_config_build_from_source)) return;
  if (isMusl()) return;
  yield { file: path.join(__dirname, 'prebuilds', platform, 'tightpng.napi.node'), check: checkPrebuild };
}

// What to do when nothing loaded, for the situation at hand.
function advice() {
  let own = null;
  try {
    own = JSON.parse(fs.readFileSync(path.join(__dirname, 'package.json'), 'utf8')).name;
  } catch {
    // no package.json beside this file
  }
  if (own !== 'tightpng') {
    return 'This file is not in the tightpng package folder: it seems to have been bundled. A native module cannot be ' +
      'bundled; mark tightpng as external (esbuild --external:tightpng, webpack externals, Rollup external, ' +
      'Vite ssr.external) and install it beside the bundle.';
  }
  const why = isMusl() ? `There is no prebuilt module for musl (Alpine) on ${platform}. ` : '';
  return `${why}Build it from source in ${__dirname}:\n  npm install --no-save --omit=dev ${BUILD_TOOLS} && npm run compile\n` +
    '(needs a C++17 compiler, CMake 3.15 or newer, patch, and apt or TIGHTPNG_DEPS_DIR; see the README).';
}

// The WebAssembly build of the same job, for hosts without a native module.
const WASM_DIR = path.join(__dirname, 'prebuilds', 'wasm32');

function loadWasm() {
  return require('./lib/wasm/host').createHost(WASM_DIR);
}

// One process warning for the native modules that were found but could not
// be loaded, naming each file and why, and what runs in their place.
function warnPassedOver(refused, instead) {
  if (refused.length === 0) return;
  const list = refused.map(({ file, why }) => `${file} (${why})`).join('; ');
  process.emitWarning(`tightpng: could not load the native module ${list}; running on ${instead} instead`, { code: 'TIGHTPNG_NATIVE_NOT_LOADED' });
}

function loadNative() {
  const tried = [];
  if (yes(process.env.TIGHTPNG_WASM)) {
    try {
      return loadWasm();
    } catch (e) {
      throw new Error(`tightpng: TIGHTPNG_WASM asks for the WebAssembly module, which could not be loaded from ${WASM_DIR}: ${e.message}`);
    }
  }
  // Native modules that are there but did not load: said once, when another
  // module is taken in their place.
  const refused = [];
  for (const { file, check } of candidates()) {
    try {
      if (!fs.existsSync(file)) throw Object.assign(new Error('not found'), { code: 'MODULE_NOT_FOUND' });
      if (check) check(file);
      const loaded = require(file);
      warnPassedOver(refused, file);
      return loaded;
    } catch (e) {
      const why = e.code === 'MODULE_NOT_FOUND' ? 'not found' : e.message;
      tried.push(`  ${file}: ${why}`);
      if (why !== 'not found') refused.push({ file, why });
    }
  }
  // Asked to build from source, only the native build will do.
  if (!process.env.TIGHTPNG_ADDON_PATH && !yes(process.env.TIGHTPNG_BUILD_FROM_SOURCE) && !yes(process.env.npm_config_build_from_source)) {
    try {
      const loaded = loadWasm();
      warnPassedOver(refused, 'the WebAssembly module, which is slower and cannot copy extended attributes');
      return loaded;
    } catch (e) {
      tried.push(`  ${path.join(WASM_DIR, 'tightpng.js')} (WebAssembly): ${e.code === 'MODULE_NOT_FOUND' ? 'not found' : e.message}`);
    }
  }
  throw new Error(`tightpng: no native module could be loaded for ${platform}. Tried:\n${tried.join('\n')}\n${advice()}`);
}

const native = loadNative();

// The cancel word of every job in flight: set on exit, so that queued jobs
// never start and running ones stop at their next piece of work.
const inFlight = new Set();
process.once('exit', () => {
  for (const word of inFlight) Atomics.store(word, 0, 1);
});

// The cancel words of the jobs in flight on each signal, and one listener per
// signal that stops them all, however many jobs share it.
const wordsBySignal = new WeakMap();

function listenFor(signal, word) {
  let words = wordsBySignal.get(signal);
  if (!words) {
    const listening = new Set();
    const stopAll = () => {
      for (const w of listening) Atomics.store(w, 0, 1);
    };
    words = { listening, stopAll };
    wordsBySignal.set(signal, words);
    signal.addEventListener('abort', stopAll, { once: true });
  }
  words.listening.add(word);
}

function stopListening(signal, word) {
  const words = wordsBySignal.get(signal);
  if (!words) return;
  words.listening.delete(word);
  if (words.listening.size > 0) return;
  signal.removeEventListener('abort', words.stopAll);
  wordsBySignal.delete(signal);
}

// Both calls read the options with lib/options.js and hand the module the
// settings record made of them.
function optimizeZopfliPng(...args) {
  let signal;
  let record;
  try {
    signal = readSignal(args[1]);
    if (signal?.aborted) throw abortError(signal);
    checkDeclaredSize(args[0], optionValue(args[1], 'maxPixels'));
    record = readJobArguments(args);
  } catch (e) {
    return Promise.reject(e);
  }
  // The WebAssembly module keeps its cancel words in its own memory.
  const word = native.cancelWord ? native.cancelWord() : new Int32Array(new SharedArrayBuffer(4));
  const promise = native.optimizeZopfliPng(args[0], record, word);
  inFlight.add(word);
  if (signal) listenFor(signal, word);
  const done = () => {
    inFlight.delete(word);
    if (signal) stopListening(signal, word);
    native.releaseCancelWord?.(word);
  };
  return promise.then(
    (result) => {
      done();
      return result;
    },
    (error) => {
      done();
      throw signal?.aborted && isCancelled(error) ? abortError(signal) : error;
    },
  );
}

function optimizeZopfliPngSync(...args) {
  readSignal(args[1], true);
  checkDeclaredSize(args[0], optionValue(args[1], 'maxPixels'));
  return native.optimizeZopfliPngSync(args[0], readJobArguments(args));
}

module.exports = { optimizeZopfliPngSync, optimizeZopfliPng };
// For the command's safe writes; not part of the documented interface.
// Where the module has no handles on folders, operations by path.
Object.defineProperty(module.exports, 'files', { value: native.files ?? require('./lib/path-files') });

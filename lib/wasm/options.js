'use strict';
// The arguments and options of both calls, read for the WebAssembly module by
// the rules the native module applies in C++ (src/node/module.cc and
// options.cc): the same order of keys, each read once, the same errors. No
// host API is used, so the browser's worker loads this file as it is
// (importScripts), and Node.js with require.
(function define(exportTo) {
  const STRATEGIES = { 0: 0, 1: 1, 2: 2, 3: 3, 4: 4, m: 5, e: 6, p: 7, b: 8 };
  const MAX_LEVEL = 9;
  const MAX_TIMEOUT = 2147483647;

  const wrongType = (key, expected) =>
    new TypeError(`Wrong type for option '${key}'${expected ? `: expected ${expected}` : ''}`);

  // The host's int32 conversion, fraction dropped and low 32 bits kept, NaN
  // and the infinities 0; fewer than one means one.
  const atLeastOne = (n) => Math.max(n | 0, 1);

  function readFilters(letters) {
    if (letters.length === 0) throw new TypeError("Option 'filters' names no filter strategy: use letters of 01234mepb");
    const out = [];
    for (const letter of letters) {
      if (!(letter in STRATEGIES)) {
        throw new TypeError(`Unknown filter strategy '${letter}' in option 'filters': use letters of 01234mepb`);
      }
      out.push(STRATEGIES[letter]);
    }
    return out;
  }

  // The settings of one call, or a thrown TypeError or RangeError.
  function readOptions(options, defaultThreads) {
    const s = {
      lossyTransparent: false, lossy8bit: false, iterations: 15, iterationsLarge: 5, iterationsGiven: false,
      best: false, level: -1, threads: defaultThreads, strategies: [], chunks: [], timeout: 0,
    };
    const read = (key) => (key in options ? { value: options[key] } : null);
    let v;
    if ((v = read('lossyTransparent'))) {
      if (typeof v.value !== 'boolean') throw wrongType('lossyTransparent');
      s.lossyTransparent = v.value;
    }
    if ((v = read('lossy8bit'))) {
      if (typeof v.value !== 'boolean') throw wrongType('lossy8bit');
      s.lossy8bit = v.value;
    }
    if ((v = read('more'))) {
      if (typeof v.value !== 'boolean') throw wrongType('more');
      if (v.value) {
        s.iterations *= 4;
        s.iterationsLarge *= 4;
        s.iterationsGiven = true;
      }
    }
    if ((v = read('iterations'))) {
      if (typeof v.value !== 'number') throw wrongType('iterations');
      s.iterations = s.iterationsLarge = atLeastOne(v.value);
      s.iterationsGiven = true;
    }
    if ((v = read('keepChunks'))) {
      if (!Array.isArray(v.value)) throw wrongType('keepChunks');
      const names = v.value;
      const length = names.length;
      for (let i = 0; i < length; i++) {
        const name = names[i];
        if (typeof name !== 'string') throw wrongType('keepChunks');
        s.chunks.push(name);
      }
    }
    if ((v = read('threads'))) {
      if (typeof v.value !== 'number') throw wrongType('threads', 'a number');
      s.threads = atLeastOne(v.value);
    }
    if ((v = read('filters'))) {
      if (typeof v.value !== 'string') throw wrongType('filters', 'a string of letters of 01234mepb');
      s.strategies = readFilters(v.value);
    }
    if ((v = read('best'))) {
      if (typeof v.value !== 'boolean') throw wrongType('best', 'true or false');
      s.best = v.value;
    }
    if ((v = read('level'))) {
      if (typeof v.value !== 'number') throw wrongType('level');
      if (!(v.value >= 0 && v.value <= MAX_LEVEL) || !Number.isInteger(v.value)) {
        throw new RangeError("Option 'level' must be a whole number from 0 to 9");
      }
      s.level = v.value;
    }
    if ((v = read('timeout'))) {
      if (typeof v.value !== 'number') throw wrongType('timeout', 'a number of milliseconds');
      if (!(v.value >= 0 && v.value <= MAX_TIMEOUT) || !Number.isInteger(v.value)) {
        throw new RangeError(`Option 'timeout' must be a whole number of milliseconds from 0 to ${MAX_TIMEOUT}`);
      }
      s.timeout = v.value;
    }
    return s;
  }

  // Both calls' arguments: the settings and a copy of the input's bytes (taken
  // after the options, so what a getter wrote into the input is optimised).
  function prepareJob(args, defaultThreads) {
    const input = args[0];
    if (args.length < 1 || !ArrayBuffer.isView(input) || input instanceof DataView) {
      throw new TypeError('input must be a buffer');
    }
    let settings = readOptions({}, defaultThreads);
    if (args.length >= 2) {
      const options = args[1];
      if (options === null || (typeof options !== 'object' && typeof options !== 'function')) {
        throw new TypeError('options must be an object');
      }
      settings = readOptions(options, defaultThreads);
    }
    settings.threads = Math.min(settings.threads, defaultThreads);
    const bytes = new Uint8Array(input.buffer, input.byteOffset, input.byteLength).slice();
    return { settings, bytes };
  }

  exportTo({ prepareJob });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngOptions = api));

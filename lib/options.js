'use strict';
// What the arguments and options of both calls mean, for every host: the
// native module and the WebAssembly one in Node.js (index.js), the browser's
// entry and its worker (lib/web). Each key is read once, in a fixed order (a
// getter or trap is observable), checked, and turned into a settings record
// of plain data that the module's binding copies into the job's settings
// (src/job/host_data.h); the errors here are the ones users see. No host API
// is used, so the browser loads this file as it is (the worker with
// importScripts, the entry as a module run for its effect), and Node.js with
// require.
(function define(exportTo) {
  // zopflipng's letters for its filter strategies, each at its number.
  const FILTER_LETTERS = '01234mepb';
  const MAX_LEVEL = 9;
  const MAX_TIMEOUT = 2147483647;
  // The longest list of chunk names an array's length may ask for.
  const MAX_LENGTH = 4294967295;
  // The record's numbers, in the order of SettingsField in src/job/host_data.h.
  const FIELD = { lossyTransparent: 0, lossy8bit: 1, more: 2, iterations: 3, threads: 4, best: 5, level: 6, timeout: 7 };
  const FIELD_COUNT = Object.keys(FIELD).length;
  // The `code` of a cancelled job's error, which the module's binding sets
  // (host_data.h's ErrorCodeOf) and AbortError carries.
  const ABORT_CODE = 'ABORT_ERR';

  const wrongType = (key, expected) =>
    new TypeError(`Wrong type for option '${key}'${expected ? `: expected ${expected}` : ''}`);

  // The host's int32 conversion, fraction dropped and low 32 bits kept, NaN
  // and the infinities 0; fewer than one means one.
  const atLeastOne = (n) => Math.max(n | 0, 1);

  const isObjectOrFunction = (value) => value !== null && (typeof value === 'object' || typeof value === 'function');

  // The character as UTF-8 carries it: a lone surrogate becomes U+FFFD.
  const asUtf8 = (letter) => (letter.length === 1 && letter >= '\uD800' && letter <= '\uDFFF' ? '\uFFFD' : letter);

  // The strategies' numbers, each once, in the order first named. Every
  // letter is checked, repeated or not.
  function readFilters(letters) {
    if (letters.length === 0) {
      throw new TypeError(`Option 'filters' names no filter strategy: use letters of ${FILTER_LETTERS}`);
    }
    const numbers = [];
    for (const letter of letters) {
      const number = FILTER_LETTERS.indexOf(letter);
      if (number < 0) {
        throw new TypeError(`Unknown filter strategy '${asUtf8(letter)}' in option 'filters': use letters of ${FILTER_LETTERS}`);
      }
      if (!numbers.includes(number)) numbers.push(number);
    }
    return Uint8Array.from(numbers);
  }

  // Every element's text, up to the array's length as the script sees it
  // (read through its traps if a Proxy); the first element that is not a
  // string (a hole reads as undefined) fails.
  function readChunkNames(names) {
    const length = names.length;
    const count = typeof length === 'number' && length > 0 && length <= MAX_LENGTH ? Math.trunc(length) : 0;
    const out = [];
    for (let i = 0; i < count; i++) {
      const name = names[i];
      if (typeof name !== 'string') throw wrongType('keepChunks');
      out.push(name);
    }
    return out;
  }

  // The options object's settings record, or a thrown TypeError or
  // RangeError: `fields` (Int32Array; 0 for a key not given, but level's -1),
  // `strategies` (Uint8Array; empty for the optimiser's own trials) and
  // `chunks` (the names to keep). A key counts when the `in` operator finds
  // it, own or inherited; keys are read in this order, so the first bad key
  // decides whatever the order of the keys in the object.
  function readOptions(options) {
    const fields = new Int32Array(FIELD_COUNT);
    fields[FIELD.level] = -1;
    let strategies = new Uint8Array(0);
    let chunks = [];
    const read = (key) => (key in options ? { value: options[key] } : null);
    const flag = (key, expected) => {
      const v = read(key);
      if (!v) return;
      if (typeof v.value !== 'boolean') throw wrongType(key, expected);
      fields[FIELD[key]] = v.value ? 1 : 0;
    };
    let v;
    flag('lossyTransparent');
    flag('lossy8bit');
    // Four times the iterations, unless `iterations` sets them.
    flag('more');
    if ((v = read('iterations'))) {
      if (typeof v.value !== 'number') throw wrongType('iterations');
      fields[FIELD.iterations] = atLeastOne(v.value);
    }
    if ((v = read('keepChunks'))) {
      if (!Array.isArray(v.value)) throw wrongType('keepChunks');
      chunks = readChunkNames(v.value);
    }
    if ((v = read('threads'))) {
      if (typeof v.value !== 'number') throw wrongType('threads', 'a number');
      fields[FIELD.threads] = atLeastOne(v.value);
    }
    if ((v = read('filters'))) {
      if (typeof v.value !== 'string') throw wrongType('filters', `a string of letters of ${FILTER_LETTERS}`);
      strategies = readFilters(v.value);
    }
    flag('best', 'true or false');
    if ((v = read('level'))) {
      if (typeof v.value !== 'number') throw wrongType('level');
      if (!(v.value >= 0 && v.value <= MAX_LEVEL) || !Number.isInteger(v.value)) {
        throw new RangeError(`Option 'level' must be a whole number from 0 to ${MAX_LEVEL}`);
      }
      fields[FIELD.level] = v.value;
    }
    if ((v = read('timeout'))) {
      if (typeof v.value !== 'number') throw wrongType('timeout', 'a number of milliseconds');
      if (!(v.value >= 0 && v.value <= MAX_TIMEOUT) || !Number.isInteger(v.value)) {
        throw new RangeError(`Option 'timeout' must be a whole number of milliseconds from 0 to ${MAX_TIMEOUT}`);
      }
      fields[FIELD.timeout] = v.value;
    }
    return { fields, strategies, chunks };
  }

  // Both calls' arguments (input, options): the settings record, once the
  // input is known to be a buffer. The module copies the input's bytes after
  // this, so what a getter wrote into the input is optimised.
  function readJobArguments(args) {
    const input = args[0];
    if (args.length < 1 || !ArrayBuffer.isView(input) || input instanceof DataView) {
      throw new TypeError('input must be a buffer');
    }
    if (args.length < 2) return readOptions({});
    if (!isObjectOrFunction(args[1])) throw new TypeError('options must be an object');
    return readOptions(args[1]);
  }

  // A key the hosts read themselves (`signal`, `maxPixels`), before the
  // others: undefined when the options are not an object.
  const optionValue = (options, key) => (isObjectOrFunction(options) ? options[key] : undefined);

  // The promise call's `signal`: undefined or an AbortSignal. With `sync`,
  // any signal is refused.
  function readSignal(options, sync = false) {
    const signal = optionValue(options, 'signal');
    if (sync && signal !== undefined) {
      throw new TypeError("Wrong type for option 'signal': the synchronous call cannot be aborted");
    }
    if (signal !== undefined && !(typeof AbortSignal === 'function' && signal instanceof AbortSignal)) {
      throw new TypeError("Wrong type for option 'signal': expected an AbortSignal");
    }
    return signal;
  }

  // The error an aborted call rejects with, on every host.
  function abortError(signal) {
    const error = new Error('The operation was aborted', { cause: signal.reason });
    error.name = 'AbortError';
    error.code = ABORT_CODE;
    return error;
  }

  // Whether the module's error (or a worker's copy of it) says its job was
  // cancelled.
  const isCancelled = (error) => error?.code === ABORT_CODE;

  exportTo({ readJobArguments, readSignal, optionValue, abortError, isCancelled, FILTER_LETTERS, MAX_LEVEL, FIELD });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngOptions = api));

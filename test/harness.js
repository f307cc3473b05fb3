'use strict';
// What the tests run things with: the module and its two calls, the command
// and node in child processes, temporary folders, and what the sanitizer and
// WebAssembly runs change. The PNGs themselves are built in png-fixtures.js.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// The two roads into the module, each giving { value } or { error }. The
// promise road must never throw: a throw is reported as { thrown }.
const tightpng = require('..');
const ROADS = {
  sync: async (...args) => {
    try {
      return { value: tightpng.optimizeZopfliPngSync(...args) };
    } catch (error) {
      return { error };
    }
  },
  async: async (...args) => {
    let promise;
    try {
      promise = tightpng.optimizeZopfliPng(...args);
    } catch (thrown) {
      return { thrown };
    }
    if (!(promise instanceof Promise)) return { thrown: new Error('did not return a promise') };
    try {
      return { value: await promise };
    } catch (error) {
      return { error };
    }
  },
};

// The environment for a child process that exits (or is stopped) while jobs
// are still running. Their memory goes back to the system with the process,
// so under the sanitizer run the leak check is off for such a child alone.
function envExitingWithJobsInFlight() {
  const env = { ...process.env };
  if (env.ASAN_OPTIONS) env.ASAN_OPTIONS += ':detect_leaks=0';
  return env;
}

// True in the sanitizer runs, which preload their runtime into node and are
// many times slower, and more so on a busy machine.
const SANITIZED = Boolean(process.env.LD_PRELOAD);
// The suite run against the WebAssembly module (npm run test:wasm).
const ON_WASM = process.env.TIGHTPNG_WASM === '1';
// What the command says once when it replaces files there.
const WASM_ATTRIBUTES_NOTE = /WebAssembly module, which cannot copy extended attributes/;

// How long a child process may run before a test gives up on it: a bound
// for a hang, not a speed check.
const CHILD_TIMEOUT_MS = SANITIZED ? 900000 : 120000;

// ThreadSanitizer looks for races, which the tests of threads, calls in
// flight, lifetimes and signals show. Tests that compare sizes and choices
// cost it many minutes and show no more of the threads; the plain and the
// ASan/UBSan runs check them. Given as a test's options.
const SIZES_NOT_THREADS = {
  skip: /libtsan/.test(process.env.LD_PRELOAD || '') ? 'compares sizes, not threads: left to the runs without ThreadSanitizer' : false,
};

// Runs `command` with sh, which execs node as "$NODE". A sanitizer runtime
// preloaded into node (the sanitizer runs) is kept from the shell itself,
// which it may crash, and given back to node.
function shellRunningNode(command, options = {}) {
  const env = { ...process.env, ...options.env, NODE: process.execPath, NODE_PRELOAD: process.env.LD_PRELOAD || '' };
  delete env.LD_PRELOAD;
  const script = `NODE() { LD_PRELOAD="$NODE_PRELOAD" "$NODE" "$@"; }; ${command}`;
  return spawnSync('sh', ['-c', script], { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS, ...options, env });
}

// node run with `args`: { status, signal, stdout, stderr }, text unless
// `encoding` is set to null (stdout then a Buffer).
function runNode(args, options = {}) {
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', timeout: CHILD_TIMEOUT_MS, ...options });
  // A child that could not start, or was stopped for running too long, says
  // so, not only its exit status.
  const stopped = r.error ? `\n(${r.error.message})` : '';
  return { status: r.status, signal: r.signal, stdout: r.stdout, stderr: String(r.stderr) + stopped };
}

// The command, run as a user would.
const BIN = path.join(__dirname, '..', 'bin', 'tightpng.js');
const runCli = (args, options = {}) => runNode([BIN, ...args], options);

// A temporary folder removed after the test `t`.
function tempDir(t, prefix = 'tightpng-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

module.exports = {
  tightpng,
  ROADS,
  runNode,
  runCli,
  BIN,
  shellRunningNode,
  envExitingWithJobsInFlight,
  tempDir,
  CHILD_TIMEOUT_MS,
  SANITIZED,
  SIZES_NOT_THREADS,
  ON_WASM,
  WASM_ATTRIBUTES_NOTE,
};

#!/usr/bin/env node
'use strict';
// npm run bench:wasm-bytes
//
// The WebAssembly module's bytes against the native module's (npm run
// build:wasm first), input by input:
// - every image of the benchmark corpus, library default, default threads;
// - every input of the threads fuzz target's corpus (fuzz/corpus-threads
//   after npm run fuzz, else its seeds), with the options its first byte
//   picks as fuzz_threads.cc reads it, at one thread and three.
// Each output, or the error's message, must be the same. Each module runs in
// a process of its own over all the inputs. Results:
// bench/results/wasm-bytes.{json,md}.
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-wasm-bytes-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// The options fuzz_threads.cc reads from a corpus entry's first byte.
function optionsOfPick(pick) {
  const options = { iterations: 1 + (pick & 1), lossyTransparent: Boolean(pick & 2), lossy8bit: Boolean(pick & 4),
    maxPixels: 1 << 16 };
  if (pick & 8) options.keepChunks = ['tEXt', 'bKGD', 'gAMA'];
  if (pick & 16) options.filters = '0mp';
  if (pick & 32) options.level = (pick >> 6) * 2 + (pick & 1);
  return options;
}

function fuzzInputs() {
  let dir = path.join(root, 'fuzz', 'corpus-threads');
  if (!fs.existsSync(dir) || fs.readdirSync(dir).length === 0) {
    const seeds = ['optimize', 'verify', 'threads'].map((n) => path.join(scratch, n));
    for (const d of seeds) fs.mkdirSync(d);
    const r = spawnSync(process.execPath, [path.join(root, 'fuzz', 'make-seeds.js'), ...seeds], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`fuzz/make-seeds.js failed:\n${r.stderr}`);
    dir = seeds[2];
  }
  return fs.readdirSync(dir).sort().map((name) => path.join(dir, name)).filter((f) => fs.statSync(f).size > 1);
}

// Every call of `calls` ([file, options, skip]) in one process on one
// module: the sha256 of each output, or its error's message.
function runAll(calls, wasm) {
  const list = path.join(scratch, 'calls.json');
  const out = path.join(scratch, `${wasm ? 'wasm' : 'native'}.json`);
  fs.writeFileSync(list, JSON.stringify(calls));
  const script = `
    const fs = require('fs');
    const crypto = require('crypto');
    const t = require(${JSON.stringify(root)});
    const results = [];
    for (const [file, options, skip] of JSON.parse(fs.readFileSync(${JSON.stringify(list)}, 'utf8'))) {
      const input = fs.readFileSync(file).subarray(skip);
      try {
        results.push(crypto.createHash('sha256').update(t.optimizeZopfliPngSync(input, options)).digest('hex'));
      } catch (e) {
        results.push('error: ' + e.message);
      }
    }
    fs.writeFileSync(${JSON.stringify(out)}, JSON.stringify(results));`;
  // The WebAssembly module's helpers start once the event loop has run.
  const r = spawnSync(process.execPath, ['-e', `setTimeout(() => { ${script} }, 200)`], {
    encoding: 'utf8', env: { ...process.env, TIGHTPNG_WASM: wasm ? '1' : '' }, maxBuffer: 1 << 26,
  });
  if (r.status !== 0) throw new Error(`the ${wasm ? 'WebAssembly' : 'native'} run failed:\n${r.stderr}`);
  return JSON.parse(fs.readFileSync(out, 'utf8'));
}

function main() {
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm32', 'tightpng.js'))) {
    throw new Error('build the WebAssembly module first: npm run build:wasm');
  }
  const corpus = fetchCorpus().map((e) => [e.file, {}, 0]);
  const fuzz = fuzzInputs().flatMap((file) => {
    const options = optionsOfPick(fs.readFileSync(file)[0]);
    return [1, 3].map((threads) => [file, { ...options, threads }, 1]);
  });
  const calls = [...corpus, ...fuzz];
  const started = Date.now();
  const native = runAll(calls, false);
  const wasm = runAll(calls, true);
  const differing = calls.filter((_, i) => native[i] !== wasm[i]).map(([file, options]) => ({ file: path.basename(file), options }));
  const count = (from, to) => ({ calls: to - from, same: calls.slice(from, to).filter((_, i) => native[from + i] === wasm[from + i]).length,
    errors: native.slice(from, to).filter((r) => r.startsWith('error')).length });
  const report = {
    date: new Date().toISOString().slice(0, 10), cores: os.availableParallelism(), cpu: os.cpus()[0]?.model, node: process.version,
    corpus: count(0, corpus.length), fuzz: { inputs: fuzz.length / 2, ...count(corpus.length, calls.length) }, differing,
    seconds: (Date.now() - started) / 1000,
  };
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'wasm-bytes.json'), `${JSON.stringify(report, null, 2)}\n`);
  fs.writeFileSync(path.join(resultsDir, 'wasm-bytes.md'), [
    '# The WebAssembly module\'s bytes against the native module\'s',
    '',
    `${report.date}, ${report.cores} cores (${report.cpu}), Node.js ${report.node}. Written by \`npm run bench:wasm-bytes\`.`,
    '',
    '| inputs | calls | same output or error | of them errors |',
    '| --- | ---: | ---: | ---: |',
    `| benchmark corpus, library default, default threads | ${report.corpus.calls} | ${report.corpus.same} | ${report.corpus.errors} |`,
    `| fuzz_threads corpus (${report.fuzz.inputs} inputs), its options, threads 1 and 3 | ${report.fuzz.calls} | ${report.fuzz.same} | ${report.fuzz.errors} |`,
    '',
    differing.length ? `Differing: ${differing.map((d) => `${d.file} ${JSON.stringify(d.options)}`).join('; ')}` : 'No input differs.',
    '',
  ].join('\n'));
  console.log(`corpus: ${report.corpus.same} of ${report.corpus.calls} the same; fuzz corpus: ${report.fuzz.same} of ${report.fuzz.calls} ` +
    `the same (${report.fuzz.errors} errors); ${report.seconds.toFixed(0)} s; wrote bench/results/wasm-bytes.json and .md`);
  if (differing.length) process.exit(1);
}

main();

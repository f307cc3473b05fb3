#!/usr/bin/env node
'use strict';
// npm run bench:wasm [-- --iterations N]
//
// The WebAssembly module (npm run build:wasm first) against the native one,
// paired image by image in one run, on the three largest benchmark images:
// wall time at one thread and at the default threads, the WebAssembly
// module's thread scaling, and each run's peak resident memory (the whole
// process). Every WebAssembly output is compared byte for byte with the
// native one. Results: bench/results/wasm.{json,md}.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const at = process.argv.indexOf('--iterations');
const options = at > 0 ? { iterations: Number(process.argv[at + 1]) } : {};
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-wasm-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// One call in a child process: seconds, peak memory and the output's path.
// The WebAssembly child lets its helper threads start before the call.
function run(file, threads, wasm) {
  const out = path.join(scratch, `${wasm ? 'wasm' : 'native'}-${threads}-${path.basename(file)}`);
  const script = `
    const fs = require('fs');
    const t = require(${JSON.stringify(root)});
    const input = fs.readFileSync(${JSON.stringify(file)});
    setTimeout(() => {
      const start = process.hrtime.bigint();
      const output = t.optimizeZopfliPngSync(input, ${JSON.stringify({ ...options, threads })});
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      fs.writeFileSync(${JSON.stringify(out)}, output);
      const peak = Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      console.log(JSON.stringify({ seconds, peak }));
    }, 200);`;
  const env = { ...process.env, TIGHTPNG_WASM: wasm ? '1' : '' };
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env });
  if (r.status !== 0) throw new Error(`${wasm ? 'wasm' : 'native'} run on ${file} failed:\n${r.stderr}`);
  return { ...JSON.parse(r.stdout), out };
}

function main() {
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm32', 'tightpng.js'))) {
    throw new Error('build the WebAssembly module first: npm run build:wasm');
  }
  const cores = os.availableParallelism();
  const files = fetchCorpus().map((e) => e.file);
  const largest = [...files].sort((a, b) => fs.statSync(b).size - fs.statSync(a).size).slice(0, 3);
  const rows = [];
  for (const file of largest) {
    const row = { image: path.basename(file).replace(/^.*--/, ''), bytes: fs.statSync(file).size, runs: {} };
    for (const threads of [1, cores]) {
      const native = run(file, threads, false);
      const wasm = run(file, threads, true);
      const same = fs.readFileSync(native.out).equals(fs.readFileSync(wasm.out));
      row.runs[threads] = { native, wasm, same, outBytes: fs.statSync(native.out).size };
      console.log(`${row.image}, ${threads} threads: native ${native.seconds.toFixed(2)} s, wasm ${wasm.seconds.toFixed(2)} s` +
        ` (${(wasm.seconds / native.seconds).toFixed(2)}x), ${same ? 'same bytes' : 'DIFFERENT BYTES'}`);
    }
    rows.push(row);
  }
  const report = { date: new Date().toISOString().slice(0, 10), cores, cpu: os.cpus()[0]?.model, node: process.version, options, rows };
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'wasm.json'), `${JSON.stringify(report, null, 2)}\n`);
  fs.writeFileSync(path.join(resultsDir, 'wasm.md'), markdown(report));
  console.log('wrote bench/results/wasm.json and wasm.md');
}

function markdown(report) {
  const mb = (n) => `${(n / 1048576).toFixed(0)} MB`;
  const lines = [
    '# The WebAssembly module against the native one',
    '',
    `${report.date}, ${report.cores} cores (${report.cpu}), Node.js ${report.node}, options ${JSON.stringify(report.options)}.`,
    'Written by `npm run bench:wasm`. Each pair run one after the other, each call in a fresh process; peak resident',
    'memory of the whole process.',
    '',
    '| image | threads | native s | wasm s | wasm / native | native peak | wasm peak | same bytes |',
    '| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |',
  ];
  for (const r of report.rows) {
    for (const [threads, x] of Object.entries(r.runs)) {
      lines.push(`| ${r.image} (${r.bytes} bytes) | ${threads} | ${x.native.seconds.toFixed(2)} | ${x.wasm.seconds.toFixed(2)} | ` +
        `${(x.wasm.seconds / x.native.seconds).toFixed(2)} | ${mb(x.native.peak)} | ${mb(x.wasm.peak)} | ${x.same ? 'yes' : 'no'} |`);
    }
  }
  lines.push('', 'Thread scaling (time at one thread over time at every core):', '');
  for (const r of report.rows) {
    const one = r.runs[1];
    const all = r.runs[report.cores];
    lines.push(`- ${r.image}: native ${(one.native.seconds / all.native.seconds).toFixed(1)}x, ` +
      `WebAssembly ${(one.wasm.seconds / all.wasm.seconds).toFixed(1)}x`);
  }
  lines.push('');
  return lines.join('\n');
}

main();

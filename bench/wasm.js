#!/usr/bin/env node
'use strict';
// npm run bench:wasm [-- --levels default,0,1,...] [-- --iterations N]
//
// The WebAssembly module (npm run build:wasm first) against the native one,
// paired call by call in one run, each call in a fresh process:
// - every image of the benchmark corpus at each level (and the library
//   default), at every core: the calls' time summed over the corpus, and
//   with the module's loading once (its median), as one run of the command
//   pays it;
// - the three largest benchmark images at the library default, at one thread
//   and at every core: wall time, the thread scaling and each run's peak
//   resident memory (the whole process).
// Every WebAssembly output is compared byte for byte with the native one.
// Results: bench/results/wasm.{json,md}.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const argument = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
};
const options = argument('--iterations') ? { iterations: Number(argument('--iterations')) } : {};
const LEVELS = (argument('--levels') ?? '0,1,2,3,4,5,6,default,7,8,9').split(',').map((l) => (l === 'default' ? null : Number(l)));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-wasm-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// One call in a child process: the module's loading and the call in seconds,
// peak memory and the output's path. The child lets the WebAssembly module's
// helper threads start before the call.
function run(file, callOptions, wasm) {
  const out = path.join(scratch, `${wasm ? 'wasm' : 'native'}.png`);
  const script = `
    const fs = require('fs');
    const loading = process.hrtime.bigint();
    const t = require(${JSON.stringify(root)});
    const load = Number(process.hrtime.bigint() - loading) / 1e9;
    const input = fs.readFileSync(${JSON.stringify(file)});
    setTimeout(() => {
      const start = process.hrtime.bigint();
      const output = t.optimizeZopfliPngSync(input, ${JSON.stringify(callOptions)});
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      fs.writeFileSync(${JSON.stringify(out)}, output);
      const peak = Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
      console.log(JSON.stringify({ load, seconds, peak }));
    }, 200);`;
  const env = { ...process.env, TIGHTPNG_WASM: wasm ? '1' : '' };
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env });
  if (r.status !== 0) throw new Error(`${wasm ? 'wasm' : 'native'} run on ${file} failed:\n${r.stderr}`);
  return { ...JSON.parse(r.stdout), output: fs.readFileSync(out) };
}

// The native call, then the WebAssembly one, on one file.
function pair(file, callOptions) {
  const native = run(file, callOptions, false);
  const wasm = run(file, callOptions, true);
  const same = native.output.equals(wasm.output);
  const outBytes = native.output.length;
  delete native.output;
  delete wasm.output;
  return { native, wasm, same, outBytes };
}

const levelName = (level) => (level === null ? 'library default' : `level ${level}`);

function main() {
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm32', 'tightpng.js'))) {
    throw new Error('build the WebAssembly module first: npm run build:wasm');
  }
  const cores = os.availableParallelism();
  const files = fetchCorpus().map((e) => e.file);
  const imageName = (file) => path.basename(file).replace(/^.*--/, '');
  const report = { date: new Date().toISOString().slice(0, 10), cores, cpu: os.cpus()[0]?.model, node: process.version, options, levels: [], rows: [] };
  // Written after every step, so that a run cut short keeps what it measured.
  const write = () => {
    fs.mkdirSync(resultsDir, { recursive: true });
    fs.writeFileSync(path.join(resultsDir, 'wasm.json'), `${JSON.stringify(report, null, 2)}\n`);
    fs.writeFileSync(path.join(resultsDir, 'wasm.md'), markdown(report));
  };
  for (const level of LEVELS) {
    const callOptions = level === null ? { ...options } : { ...options, level };
    const images = files.map((file) => ({ image: imageName(file), bytes: fs.statSync(file).size, ...pair(file, callOptions) }));
    const sum = (side) => images.reduce((n, x) => n + x[side].seconds, 0);
    const median = (side) => images.map((x) => x[side].load).sort((a, b) => a - b)[images.length >> 1];
    const entry = {
      level, images,
      native: { seconds: sum('native'), load: median('native') },
      wasm: { seconds: sum('wasm'), load: median('wasm') },
      same: images.every((x) => x.same),
    };
    report.levels.push(entry);
    write();
    console.log(`${levelName(level)}, ${images.length} images, ${cores} threads: native ${entry.native.seconds.toFixed(2)} s, ` +
      `wasm ${entry.wasm.seconds.toFixed(2)} s (${(entry.wasm.seconds / entry.native.seconds).toFixed(2)}x); with loading ` +
      `${(entry.native.seconds + entry.native.load).toFixed(2)} s and ${(entry.wasm.seconds + entry.wasm.load).toFixed(2)} s; ` +
      `${entry.same ? 'same bytes' : 'DIFFERENT BYTES'}`);
  }
  const largest = [...files].sort((a, b) => fs.statSync(b).size - fs.statSync(a).size).slice(0, 3);
  for (const file of largest) {
    const row = { image: imageName(file), bytes: fs.statSync(file).size, runs: {} };
    report.rows.push(row);
    for (const threads of [1, cores]) {
      const x = pair(file, { ...options, threads });
      row.runs[threads] = x;
      write();
      console.log(`${row.image}, ${threads} threads: native ${x.native.seconds.toFixed(2)} s, wasm ${x.wasm.seconds.toFixed(2)} s` +
        ` (${(x.wasm.seconds / x.native.seconds).toFixed(2)}x), ${x.same ? 'same bytes' : 'DIFFERENT BYTES'}`);
    }
  }
  console.log('wrote bench/results/wasm.json and wasm.md');
}

function markdown(report) {
  const mb = (n) => `${(n / 1048576).toFixed(0)} MiB`;
  const lines = [
    '# The WebAssembly module against the native one',
    '',
    `${report.date}, ${report.cores} cores (${report.cpu}), Node.js ${report.node}, options ${JSON.stringify(report.options)}.`,
    'Written by `npm run bench:wasm`. Each pair run one after the other, each call in a fresh process.',
    '',
    `Each level on every image of the benchmark corpus (${report.levels[0]?.images.length ?? 0} images), at ${report.cores} threads:`,
    'the calls\' time summed, and with the module\'s loading once (the median `require`), as one run of the command pays it.', '',
    '| level | native s | wasm s | wasm / native | per image | native s with loading | wasm s with loading | wasm / native | same bytes |',
    '| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |',
  ];
  for (const x of report.levels) {
    const ratios = x.images.map((i) => i.wasm.seconds / i.native.seconds);
    const withLoad = (side) => x[side].seconds + x[side].load;
    lines.push(`| ${x.level === null ? 'library default' : x.level} | ${x.native.seconds.toFixed(2)} | ${x.wasm.seconds.toFixed(2)} | ` +
      `${(x.wasm.seconds / x.native.seconds).toFixed(2)} | ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)} | ` +
      `${withLoad('native').toFixed(2)} | ${withLoad('wasm').toFixed(2)} | ${(withLoad('wasm') / withLoad('native')).toFixed(2)} | ${x.same ? 'yes' : 'no'} |`);
  }
  if (report.rows.length === 0) return `${lines.join('\n')}\n`;
  lines.push('', 'The three largest images at the library default; peak resident memory of the whole process:', '',
    '| image | threads | native s | wasm s | wasm / native | native peak | wasm peak | same bytes |',
    '| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |');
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
    if (!one || !all) continue;
    lines.push(`- ${r.image}: native ${(one.native.seconds / all.native.seconds).toFixed(1)}x, ` +
      `WebAssembly ${(one.wasm.seconds / all.wasm.seconds).toFixed(1)}x`);
  }
  lines.push('');
  return lines.join('\n');
}

main();

#!/usr/bin/env node
'use strict';
// node bench/level9-pairs.js BEFORE_DIR [--below PIXELS] [--report]
//
// Level 9 on every image of both sets (bench/corpus.json,
// bench/elsewhere.json, fetched by bench/fetch-corpus.js) below --below
// pixels (300,000 by default), smallest first, each run by the module of
// BEFORE_DIR (a checkout with its module built) and by this one in turn,
// each in a child process of its own, so the two times are paired. Results
// accumulate in bench/results/smallest-level9-small.json, one image a line
// (a run goes on where the last stopped); --report writes
// bench/results/smallest-level9-small.md from them.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const resultsJson = path.join(__dirname, 'results', 'smallest-level9-small.json');
const resultsMd = path.join(__dirname, 'results', 'smallest-level9-small.md');
const argValue = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const below = Number(argValue('--below') || 300000);

function images() {
  const list = [];
  for (const set of ['images', 'elsewhere']) {
    const dir = path.join(__dirname, 'cache', set);
    for (const f of fs.readdirSync(dir).filter((name) => name.endsWith('.png'))) {
      const file = path.join(dir, f);
      const png = fs.readFileSync(file);
      const pixels = png.readUInt32BE(16) * png.readUInt32BE(20);
      if (pixels < below) list.push({ set: set === 'images' ? 'corpus' : set, file, name: f, pixels, bytes: png.length });
    }
  }
  return list.sort((a, b) => a.pixels - b.pixels || a.name.localeCompare(b.name));
}

// Level 9 of `file` by the module in `dir`: its bytes and seconds.
function level9(dir, file) {
  const script = `const t = require(${JSON.stringify(path.resolve(dir))}); const fs = require('fs');
const input = fs.readFileSync(${JSON.stringify(file)}); const start = process.hrtime.bigint();
const out = t.optimizeZopfliPngSync(input, { level: 9 });
console.log(out.length, Number(process.hrtime.bigint() - start) / 1e9);`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`level 9 of ${file} by ${dir} failed: ${run.stderr}`);
  const [bytes, seconds] = run.stdout.trim().split(' ').map(Number);
  return { bytes, seconds };
}

function readResults() {
  if (!fs.existsSync(resultsJson)) return [];
  return fs.readFileSync(resultsJson, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

function report() {
  const rows = readResults();
  const sum = (key) => rows.reduce((total, r) => total + r[key], 0);
  const pct = (a, b) => `${((100 * (b - a)) / a).toFixed(2)}%`;
  const lines = [
    '# Level 9 below 300,000 pixels, before and after its small-image candidates',
    '',
    `${os.cpus().length} cores; each image by the module before and after in turn (child processes, the default threads), smallest first. Load average (1 min) at each image in the last column: the machine was shared, so the times are rough but paired.`,
    '',
    `${rows.length} images, before ${sum('before')} B in ${sum('beforeSeconds').toFixed(0)} s, after ${sum('after')} B in ${sum('afterSeconds').toFixed(0)} s (${pct(sum('before'), sum('after'))}).`,
    '',
    '| set | image | pixels | before B | after B | change | before s | after s | load |',
    '| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |',
    ...rows.map((r) => `| ${r.set} | ${r.name} | ${r.pixels} | ${r.before} | ${r.after} | ${pct(r.before, r.after)} | ${r.beforeSeconds.toFixed(1)} | ${r.afterSeconds.toFixed(1)} | ${r.load.toFixed(0)} |`),
    '',
  ];
  fs.writeFileSync(resultsMd, lines.join('\n'));
}

if (process.argv.includes('--report')) {
  report();
} else {
  const beforeDir = process.argv[2];
  if (!beforeDir) throw new Error('usage: node bench/level9-pairs.js BEFORE_DIR [--below PIXELS] [--report]');
  const done = new Set(readResults().map((r) => r.name));
  for (const image of images()) {
    if (done.has(image.name)) continue;
    const a = level9(beforeDir, image.file);
    const b = level9(root, image.file);
    const row = { set: image.set, name: image.name, pixels: image.pixels, bytes: image.bytes, before: a.bytes,
                  after: b.bytes, beforeSeconds: a.seconds, afterSeconds: b.seconds, load: os.loadavg()[0] };
    fs.appendFileSync(resultsJson, `${JSON.stringify(row)}\n`);
  }
  report();
}

#!/usr/bin/env node
'use strict';
// Eight different real PNGs of 50-250 KB: one after another with the
// synchronous call, against all eight at once on the promise API with eight
// pool threads; then resident memory after 100 and after 2,000 sequential
// promise calls on a tiny image. Run: node bench/parallel.js
const os = require('os');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const root = path.join(__dirname, '..');

function inChild(body, env = {}) {
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', body], { cwd: root, encoding: 'utf8', env: { ...process.env, ...env } });
  if (r.status !== 0) throw new Error(r.stderr);
  return JSON.parse(r.stdout);
}

const files = fetchCorpus().filter((c) => c.bytes >= 50e3 && c.bytes <= 250e3).slice(0, 8).map((c) => c.file);
if (files.length < 8) throw new Error(`only ${files.length} corpus images of 50-250 KB`);
const load = `const t = require('.'); const files = ${JSON.stringify(files)}.map((f) => require('fs').readFileSync(f));`;

// Each run gives its wall time and every image's own time.
const sequential = inChild(`${load}
  const s = Date.now(); const each = files.map((f) => { const t0 = Date.now(); t.optimizeZopfliPngSync(f); return Date.now() - t0; });
  console.log(JSON.stringify({ wall: Date.now() - s, each }));`);
const parallel = inChild(`${load}
  const s = Date.now();
  Promise.all(files.map((f) => t.optimizeZopfliPng(f).then(() => Date.now() - s))).then((each) => console.log(JSON.stringify({ wall: Date.now() - s, each })));`,
{ UV_THREADPOOL_SIZE: '8' });
const cores = os.availableParallelism();
const longest = Math.max(...sequential.each);
console.log(`8 images, ${files.reduce((s, f) => s + fs.statSync(f).size, 0)} bytes, ${cores} cores`);
files.forEach((f, i) => console.log(`  ${path.basename(f).padEnd(70)} alone ${(sequential.each[i] / 1000).toFixed(1).padStart(6)} s, all at once ${(parallel.each[i] / 1000).toFixed(1).padStart(6)} s`));
console.log(`sequential, synchronous: ${(sequential.wall / 1000).toFixed(1)} s`);
console.log(`all at once, promises, 8 pool threads: ${(parallel.wall / 1000).toFixed(1)} s`);
console.log(`speed-up ${(sequential.wall / parallel.wall).toFixed(2)}; the longest image alone takes ${(longest / 1000).toFixed(1)} s, ` +
  `which bounds it at ${(sequential.wall / longest).toFixed(2)} (0.8 x min(8, cores) = ${(0.8 * Math.min(8, cores)).toFixed(1)} needs jobs of equal cost)`);

const rss = inChild(`
  const t = require('.');
  const png = require('./test/png-fixtures').rgbaPng(8, 8);
  const rssAfter = async (n) => { for (let i = 0; i < n; i++) await t.optimizeZopfliPng(png, { iterations: 1 }); global.gc(); return process.memoryUsage().rss; };
  (async () => { const a = await rssAfter(100); const b = await rssAfter(1900); console.log(JSON.stringify([a, b])); })();`);
console.log(`resident memory after 100 promise calls: ${(rss[0] / 2 ** 20).toFixed(1)} MiB, after 2,000: ${(rss[1] / 2 ** 20).toFixed(1)} MiB`);

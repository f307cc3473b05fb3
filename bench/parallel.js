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

const sequential = inChild(`${load}
  const s = Date.now(); for (const f of files) t.optimizeZopfliPngSync(f); console.log(JSON.stringify(Date.now() - s));`);
const parallel = inChild(`${load}
  const s = Date.now(); Promise.all(files.map((f) => t.optimizeZopfliPng(f))).then(() => console.log(JSON.stringify(Date.now() - s)));`,
{ UV_THREADPOOL_SIZE: '8' });
const cores = os.availableParallelism();
console.log(`8 images, ${files.reduce((s, f) => s + fs.statSync(f).size, 0)} bytes, ${cores} cores`);
console.log(`sequential, synchronous: ${(sequential / 1000).toFixed(1)} s`);
console.log(`all at once, promises, 8 pool threads: ${(parallel / 1000).toFixed(1)} s`);
console.log(`speed-up ${(sequential / parallel).toFixed(2)} (expected at least ${(0.8 * Math.min(8, cores)).toFixed(1)})`);

const rss = inChild(`
  const t = require('.');
  const png = require('./test/fixtures').rgbaPng(8, 8);
  const rssAfter = async (n) => { for (let i = 0; i < n; i++) await t.optimizeZopfliPng(png, { iterations: 1 }); global.gc(); return process.memoryUsage().rss; };
  (async () => { const a = await rssAfter(100); const b = await rssAfter(1900); console.log(JSON.stringify([a, b])); })();`);
console.log(`resident memory after 100 promise calls: ${(rss[0] / 2 ** 20).toFixed(1)} MiB, after 2,000: ${(rss[1] / 2 ** 20).toFixed(1)} MiB`);

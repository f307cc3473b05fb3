#!/usr/bin/env node
'use strict';
// node bench/output-hashes.js OUT.json [--compare BEFORE.json]
//
// The sha256 of every output a restructure must keep: each image of the
// benchmark corpus at levels 0, 4 and 9 and at the library default, and each
// benchmark animation at the library default, from the native module; the
// corpus at levels 0 and 4 and the animations from the WebAssembly module
// where it is built (npm run build:wasm). With --compare, the hashes are
// checked against an earlier run's and every difference is listed (exit 1).
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// In a child: hash `module`'s outputs for the inputs and settings given on stdin.
function hashInChild() {
  const { inputs, settings } = JSON.parse(fs.readFileSync(0, 'utf8'));
  const { optimizeZopfliPngSync } = require(root);
  const out = {};
  for (const { name, options } of settings) {
    for (const file of inputs) {
      const key = `${name} ${path.basename(file)}`;
      try {
        out[key] = sha(optimizeZopfliPngSync(fs.readFileSync(file), options));
      } catch (e) {
        out[key] = `error: ${e.message}`;
      }
    }
  }
  process.stdout.write(JSON.stringify(out));
}

function hashes(module, inputs, settings) {
  const env = { ...process.env, TIGHTPNG_WASM: module === 'wasm' ? '1' : '' };
  const r = spawnSync(process.execPath, [__filename, '--child'], { input: JSON.stringify({ inputs, settings }), env,
    encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`${module}: ${r.stderr}`);
  return Object.fromEntries(Object.entries(JSON.parse(r.stdout)).map(([k, v]) => [`${module} ${k}`, v]));
}

function main() {
  const [outFile, flag, before] = process.argv.slice(2);
  if (!outFile) throw new Error('usage: node bench/output-hashes.js OUT.json [--compare BEFORE.json]');
  const { fetchCorpus } = require('./fetch-corpus');
  const { fetchAnimations } = require('./animations');
  const corpus = fetchCorpus().map((e) => e.file);
  const animations = fetchAnimations().map((e) => e.file);
  const levels = [0, 4, 9].map((level) => ({ name: `level ${level}`, options: { level } }));
  const libraryDefault = { name: 'default', options: {} };
  let all = {
    ...hashes('native', corpus, [...levels, libraryDefault]),
    ...hashes('native', animations, [libraryDefault]),
  };
  if (fs.existsSync(path.join(root, 'build-wasm', 'tightpng.wasm'))) {
    all = { ...all, ...hashes('wasm', corpus, levels.slice(0, 2)), ...hashes('wasm', animations, [libraryDefault]) };
  }
  fs.writeFileSync(outFile, `${JSON.stringify(all, null, 1)}\n`);
  console.log(`${Object.keys(all).length} outputs hashed into ${outFile}`);
  if (flag === '--compare') {
    const earlier = JSON.parse(fs.readFileSync(before, 'utf8'));
    const keys = [...new Set([...Object.keys(earlier), ...Object.keys(all)])];
    const differing = keys.filter((k) => earlier[k] !== all[k]);
    for (const k of differing) console.log(`differs: ${k}: ${earlier[k] ?? 'absent'} -> ${all[k] ?? 'absent'}`);
    console.log(`${keys.length - differing.length} of ${keys.length} equal`);
    if (differing.length) process.exitCode = 1;
  }
}

if (process.argv[2] === '--child') hashInChild();
else main();

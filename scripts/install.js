#!/usr/bin/env node
'use strict';
// npm install: use the prebuilt module for this platform when one is shipped
// and loads here; otherwise build from source exactly as a clone does.
// TIGHTPNG_BUILD_FROM_SOURCE=1 always builds.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const prebuild = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'tightpng.napi.node');

function prebuildLoads() {
  if (process.env.TIGHTPNG_BUILD_FROM_SOURCE || !fs.existsSync(prebuild)) return false;
  // In a child, so that a module that cannot load here cannot take the install down.
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(prebuild)})`], { encoding: 'utf8' });
  if (r.status === 0) return true;
  console.warn(`tightpng: the prebuilt module does not load here, building from source:\n${r.stderr}`);
  return false;
}

function run(args) {
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status || 1);
}

if (!prebuildLoads()) {
  run([path.join(root, 'deps', 'fetch.js')]);
  run([require.resolve('cmake-js/bin/cmake-js', { paths: [root] }), 'compile']);
}

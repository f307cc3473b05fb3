'use strict';
// npm run test:wasm: the WebAssembly module beside the native one
// (test/wasm.test.js) and the browser entry in headless Chromium
// (test/web.test.js), then the whole suite with the WebAssembly module
// loaded in place of the native one (TIGHTPNG_WASM=1); tests about the
// native file itself skip there, each saying why.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const testDir = path.join(__dirname, '..', '..', 'test');
const BESIDE_NATIVE = ['wasm.test.js', 'web.test.js'];
const suite = fs.readdirSync(testDir).filter((name) => name.endsWith('.test.js') && !BESIDE_NATIVE.includes(name))
  .map((name) => path.join('test', name));

function run(files, env) {
  const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit', env: { ...process.env, ...env },
    cwd: path.join(__dirname, '..', '..') });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

run(BESIDE_NATIVE.map((name) => path.join('test', name)), {});
run(suite, { TIGHTPNG_WASM: '1' });

'use strict';
// npm run test:wasm: the WebAssembly module beside the native one
// (test/wasm.test.js), then the whole suite with the WebAssembly module
// loaded in place of the native one (TIGHTPNG_WASM=1); tests about the
// native file itself skip there, each saying why.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const testDir = path.join(__dirname, '..', 'test');
const suite = fs.readdirSync(testDir).filter((name) => name.endsWith('.test.js') && name !== 'wasm.test.js')
  .map((name) => path.join('test', name));

function run(files, env) {
  const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit', env: { ...process.env, ...env },
    cwd: path.join(__dirname, '..') });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

run([path.join('test', 'wasm.test.js')], {});
run(suite, { TIGHTPNG_WASM: '1' });

#!/usr/bin/env node
'use strict';
// Builds build/Release/tightpng.node from source: the sources fetched by
// deps/fetch.js, then cmake-js. Run by `npm install` in a clone (npm's
// prepare) and by `npm run compile`; an installed package runs nothing at
// install time and uses its prebuilt module.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const TOOLS = 'cmake-js@8 node-addon-api@8 node-api-headers@1';

function run(args) {
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status || 1);
}

let cmakeJs;
try {
  cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  require.resolve('node-addon-api', { paths: [root] });
  require.resolve('node-api-headers', { paths: [root] });
} catch {
  console.error(
    'tightpng: building from source needs its build tools, which an installed package does not carry.\n' +
      `Install them first, in ${root}:\n  npm install --no-save --omit=dev ${TOOLS} && npm run compile\n` +
      '(and a C++17 compiler, CMake 3.15 or newer, patch, and apt or TIGHTPNG_DEPS_DIR; see the README).',
  );
  process.exit(1);
}
run([path.join(root, 'deps', 'fetch.js')]);
run([cmakeJs, 'compile']);
// In an installed package (not a clone, whose next build reuses them), the
// fetched sources, apt's state and the objects are of no further use: only
// build/Release stays.
if (!fs.existsSync(path.join(root, '.git'))) {
  const build = path.join(root, 'build');
  for (const entry of fs.readdirSync(build)) {
    if (entry !== 'Release') fs.rmSync(path.join(build, entry), { recursive: true, force: true });
  }
}

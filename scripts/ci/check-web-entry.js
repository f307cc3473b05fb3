'use strict';
// node scripts/ci/check-web-entry.js DIR: every file the browser entry of the
// package installed under DIR loads, found relative to its own URL, is there.
const fs = require('fs');
const path = require('path');
const { pathToFileURL, fileURLToPath } = require('url');

const project = path.resolve(process.argv[2] ?? '.');
const entry = require.resolve('tightpng/web', { paths: [project] });
const source = fs.readFileSync(entry, 'utf8');
// The entry's own at('...') names, and the threaded module's pthread worker,
// which its glue finds beside itself.
const wanted = [...source.matchAll(/at\('([^']+)'\)/g)].map((m) => m[1]);
wanted.push('../../prebuilds/wasm32-web/tightpng-web.worker.js');
const missing = wanted.filter((relative) => !fs.existsSync(fileURLToPath(new URL(relative, pathToFileURL(entry)))));
if (missing.length > 0) {
  console.log(`missing beside ${entry}: ${missing.join(', ')}`);
  process.exit(1);
}
console.log(`${wanted.length} files found beside ${path.relative(project, entry)}`);

'use strict';
// The check every loader of a prebuilt module makes (index.js for the native
// module, lib/wasm/host.js for the WebAssembly one) against
// prebuilds/manifest.json, written with the modules (scripts/build/prebuilds.js),
// so a damaged file gives a clear error instead of a crash while loading.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

// Throws unless the manifest at `manifestPath` lists `key` and what its entry
// describes is intact: the file `target` itself (an entry of { size, sha256 })
// or, for an entry of { files }, each of those files in the folder `target`.
function checkPrebuilt(manifestPath, key, target) {
  const entry = JSON.parse(fs.readFileSync(manifestPath, 'utf8'))[key];
  if (!entry) throw new Error('not listed in prebuilds/manifest.json');
  const files = entry.files
    ? Object.entries(entry.files).map(([name, want]) => ({ file: path.join(target, name), want, which: `${name} is ` }))
    : [{ file: target, want: entry, which: '' }];
  for (const { file, want, which } of files) {
    const bytes = fs.readFileSync(file);
    const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    if (bytes.length !== want.size || sha256 !== want.sha256) {
      throw new Error(`${which}damaged: ${bytes.length} bytes with sha256 ${sha256}, expected ${want.size} bytes with ${want.sha256}; reinstall tightpng`);
    }
  }
}

module.exports = { checkPrebuilt };

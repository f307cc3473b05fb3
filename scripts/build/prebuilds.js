'use strict';
// The prebuilds' manifest: the size and sha256 of each prebuilt module, and a
// digest of the sources they were built from.
//
//   node scripts/build/prebuilds.js write        records what is in prebuilds/ now
//   node scripts/build/prebuilds.js write-wasm   records the WebAssembly module's
//                                          files alone, the rest as it was
//   node scripts/build/prebuilds.js check        fails unless prebuilds/ matches its
//                                          manifest and the manifest the sources
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..', '..');
const folder = path.join(root, 'prebuilds');
const manifestPath = path.join(folder, 'manifest.json');
const MODULE = 'tightpng.napi.node';
const PLATFORMS = ['linux-arm64', 'linux-x64', 'win32-x64'];
// The WebAssembly modules' folders and files (npm run build:wasm): Node.js's,
// and the browser's threaded one (which loads Node.js's tightpng.wasm) and
// single-threaded one.
const WASM = {
  wasm32: ['tightpng.js', 'tightpng.wasm', 'tightpng.worker.js'],
  'wasm32-web': ['tightpng-web.js', 'tightpng-web.worker.js', 'tightpng-web-single.js', 'tightpng-web-single.wasm'],
};

// Everything that goes into a prebuilt module's bytes, apart from the
// compilers themselves.
const SOURCE_ROOTS = ['CMakeLists.txt', 'cmake', 'src', 'deps/sources.json', 'deps/patches', 'deps/fetch.js', 'scripts/build/prebuild.sh'];

function filesUnder(relative) {
  const full = path.join(root, relative);
  if (!fs.statSync(full).isDirectory()) return [relative];
  return fs.readdirSync(full).sort().flatMap((name) => filesUnder(path.posix.join(relative, name)));
}

function sourcesDigest() {
  const hash = crypto.createHash('sha256');
  for (const file of SOURCE_ROOTS.flatMap(filesUnder)) {
    const bytes = fs.readFileSync(path.join(root, file));
    hash.update(`${file}\0${bytes.length}\0`).update(bytes);
  }
  return hash.digest('hex');
}

function describe(file) {
  const bytes = fs.readFileSync(file);
  return { size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') };
}

function describeWasm(dir) {
  const files = {};
  for (const name of WASM[dir]) files[name] = describe(path.join(folder, dir, name));
  return { files };
}

function write() {
  const manifest = {};
  for (const platform of PLATFORMS) {
    const file = path.join(folder, platform, MODULE);
    if (fs.existsSync(file)) manifest[platform] = describe(file);
  }
  for (const dir of Object.keys(WASM)) {
    if (fs.existsSync(path.join(folder, dir))) manifest[dir] = describeWasm(dir);
  }
  manifest.sources = sourcesDigest();
  fs.writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + '\n');
}

// The WebAssembly modules' entries alone: the native prebuilds and the digest
// of the sources they were built from stay as they were.
function writeWasm() {
  const manifest = fs.existsSync(manifestPath) ? JSON.parse(fs.readFileSync(manifestPath, 'utf8')) : {};
  for (const dir of Object.keys(WASM)) manifest[dir] = describeWasm(dir);
  fs.writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + '\n');
}

// The reasons the prebuilds cannot be packed as they are; empty when they can.
function problems() {
  if (!fs.existsSync(manifestPath)) return ['there are no prebuilds (prebuilds/manifest.json is missing)'];
  const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  const found = [];
  for (const platform of PLATFORMS) {
    const file = path.join(folder, platform, MODULE);
    const entry = manifest[platform];
    if (!entry) { found.push(`${platform} is not in the manifest`); continue; }
    if (!fs.existsSync(file)) { found.push(`prebuilds/${platform}/${MODULE} is missing`); continue; }
    const actual = describe(file);
    if (actual.size !== entry.size || actual.sha256 !== entry.sha256) {
      found.push(`prebuilds/${platform}/${MODULE} is not the file its manifest lists`);
    }
  }
  for (const [dir, names] of Object.entries(WASM)) {
    if (!fs.existsSync(path.join(folder, dir))) continue;
    const entry = manifest[dir]?.files ?? {};
    for (const name of names) {
      const file = path.join(folder, dir, name);
      const actual = fs.existsSync(file) ? describe(file) : null;
      if (!actual || !entry[name] || actual.size !== entry[name].size || actual.sha256 !== entry[name].sha256) {
        found.push(`prebuilds/${dir}/${name} is not the file its manifest lists (npm run build:wasm)`);
      }
    }
  }
  if (manifest.sources !== sourcesDigest()) found.push('the sources have changed since the prebuilds were built');
  return found;
}

function check() {
  const found = problems();
  if (found.length === 0) return;
  for (const line of found) console.error(`tightpng: ${line}`);
  console.error('tightpng: build the prebuilds first with "npm run prebuild", then pack');
  process.exit(1);
}

if (require.main === module) {
  const command = process.argv[2];
  if (command === 'write') write();
  else if (command === 'write-wasm') writeWasm();
  else if (command === 'check') check();
  else { console.error('usage: node scripts/build/prebuilds.js write|write-wasm|check'); process.exit(2); }
}

module.exports = { check, problems, sourcesDigest, WASM };

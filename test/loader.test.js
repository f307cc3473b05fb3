'use strict';
// The loader, in a copy of the package folder: a damaged prebuild is an
// error, never a crash, or, beside the WebAssembly module, one warning that
// names it; a bundled copy says how to bundle; the build-from-source switches
// mean what they say. Each case in a child process.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { rgbaPng } = require('./png-fixtures');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const built = path.join(root, 'build', 'Release', 'tightpng.node');
const tinyPng = rgbaPng(3, 2);
// These load the native module's files; the WebAssembly module's loading is
// tested in wasm.test.js.
const NATIVE = { skip: process.env.TIGHTPNG_WASM === '1' && 'about the native module file' };
const wasmDir = path.join(root, 'prebuilds', 'wasm32');
const WITH_WASM = { skip: NATIVE.skip || (!fs.existsSync(path.join(wasmDir, 'tightpng.js')) && 'the WebAssembly module is not built (npm run build:wasm)') };

// A package folder whose only native module is a prebuild made from this build.
// With `withWasm`, the WebAssembly module beside it, as the package carries it.
function packageCopy(t, { damage = false, withPackageJson = true, withWasm = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-loader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.cpSync(path.join(root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  if (withPackageJson) fs.copyFileSync(path.join(root, 'package.json'), path.join(dir, 'package.json'));
  const bytes = fs.readFileSync(built);
  fs.mkdirSync(path.join(dir, 'prebuilds', platform), { recursive: true });
  fs.writeFileSync(path.join(dir, 'prebuilds', platform, 'tightpng.napi.node'), damage ? bytes.subarray(0, 4096) : bytes);
  const manifest = { [platform]: { size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') } };
  if (withWasm) {
    fs.cpSync(wasmDir, path.join(dir, 'prebuilds', 'wasm32'), { recursive: true });
    manifest.wasm32 = JSON.parse(fs.readFileSync(path.join(root, 'prebuilds', 'manifest.json'), 'utf8')).wasm32;
  }
  fs.writeFileSync(path.join(dir, 'prebuilds', 'manifest.json'), JSON.stringify(manifest));
  return dir;
}

// Loads the copy (twice, as two requirers of the package would) and
// optimises a tiny PNG with it.
function load(dir, env = {}) {
  const clean = { ...process.env, ...env };
  delete clean.TIGHTPNG_ADDON_PATH;
  delete clean.TIGHTPNG_WASM;
  delete clean.NODE_OPTIONS;
  const index = JSON.stringify(path.join(dir, 'index.js'));
  const script = `const t = require(${index}); require(${index});
    const png = Buffer.from(${JSON.stringify(tinyPng.toString('base64'))}, 'base64');
    t.optimizeZopfliPngSync(png, { iterations: 1 }); console.log('loaded')`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: clean });
  return { status: r.status, signal: r.signal, out: r.stdout + r.stderr, stderr: r.stderr };
}

test('a prebuild that matches its manifest loads; the switches to build from source are read as yes or no', NATIVE, (t) => {
  const dir = packageCopy(t);
  assert.match(load(dir).out, /loaded/);
  for (const no of ['0', 'false', 'no', '']) assert.match(load(dir, { TIGHTPNG_BUILD_FROM_SOURCE: no }).out, /loaded/, no);
  for (const [name, value] of [['TIGHTPNG_BUILD_FROM_SOURCE', '1'], ['npm_config_build_from_source', 'true']]) {
    const r = load(dir, { [name]: value });
    assert.equal(r.status, 1);
    assert.match(r.out, /tightpng\.node: not found/);
    assert.doesNotMatch(r.out, /tightpng\.napi\.node/, 'the prebuild is not tried');
    assert.match(r.out, /npm install --no-save --omit=dev cmake-js@8 node-addon-api@8 node-api-headers@1 && npm run compile/);
  }
});

test('a damaged prebuild is a clear error, not a signal', NATIVE, (t) => {
  const r = load(packageCopy(t, { damage: true }));
  assert.equal(r.signal, null);
  assert.equal(r.status, 1);
  assert.match(r.out, /damaged: 4096 bytes with sha256 [0-9a-f]{64}, expected \d+ bytes/);
});

test('a bundled copy names the bundler setting', NATIVE, (t) => {
  const r = load(packageCopy(t, { withPackageJson: false, damage: true }));
  assert.equal(r.status, 1);
  assert.match(r.out, /bundled.*--external:tightpng/s);
});

test('beside the WebAssembly module, a damaged prebuild is one warning naming it and what was wrong; an intact one none', WITH_WASM, (t) => {
  const prebuild = path.join('prebuilds', platform, 'tightpng.napi.node');
  const damaged = packageCopy(t, { damage: true, withWasm: true });
  const r = load(damaged);
  assert.equal(r.status, 0, r.out);
  assert.match(r.out, /loaded/);
  const warnings = r.stderr.split('\n').filter((l) => /TIGHTPNG_NATIVE_NOT_LOADED/.test(l));
  assert.equal(warnings.length, 1, r.stderr);
  assert.ok(warnings[0].includes(path.join(damaged, prebuild)), warnings[0]);
  assert.match(warnings[0], /damaged: 4096 bytes with sha256 [0-9a-f]{64}, expected \d+ bytes.*running on the WebAssembly module, which is slower and cannot copy extended attributes/);

  const intact = load(packageCopy(t, { withWasm: true }));
  assert.equal(intact.status, 0, intact.out);
  assert.equal(intact.stderr, '');
});

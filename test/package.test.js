'use strict';
// Packing, in a small copy of the package folder: npm pack refuses prebuilds
// that are not those of the sources, builds nothing, and the packed
// package.json has no "prepare" while the folder's own is left as it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const npm = process.env.npm_execpath && /npm-cli\.js$/.test(process.env.npm_execpath)
  ? [process.execPath, process.env.npm_execpath] : ['npm'];

// npm and the packing scripts run without the sanitizer runtime the suite
// may be preloaded with: they load no native code of ours.
const env = { ...process.env };
delete env.LD_PRELOAD;

function folderCopy(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-pack-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const entry of ['CMakeLists.txt', 'cmake', 'src', 'deps/sources.json', 'deps/patches', 'deps/fetch.js', 'scripts/build/prebuild.sh',
    'scripts/build/prebuilds.js', 'scripts/build/pack.js', 'index.js']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  pkg.files = ['index.js', 'prebuilds/'];
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(pkg, null, 2) + '\n');
  for (const platform of ['linux-x64', 'linux-arm64', 'win32-x64']) {
    fs.mkdirSync(path.join(dir, 'prebuilds', platform), { recursive: true });
    fs.writeFileSync(path.join(dir, 'prebuilds', platform, 'tightpng.napi.node'), `a module for ${platform}`);
  }
  return dir;
}

function pack(dir) {
  const out = path.join(dir, 'out');
  fs.mkdirSync(out, { recursive: true });
  const r = spawnSync(npm[0], [...npm.slice(1), 'pack', '--silent', '--pack-destination', out], { cwd: dir, encoding: 'utf8', env });
  const tarball = fs.readdirSync(out).find((name) => name.endsWith('.tgz'));
  return { status: r.status, stderr: r.stderr, tarball: tarball && path.join(out, tarball) };
}

function packedManifest(tarball) {
  const r = spawnSync('tar', ['-xzOf', tarball, 'package/package.json'], { encoding: 'utf8' });
  return JSON.parse(r.stdout);
}

test('packing takes prebuilds that match the manifest and the sources, without the clone-only prepare script', (t) => {
  const dir = folderCopy(t);
  const before = fs.readFileSync(path.join(dir, 'package.json'), 'utf8');
  spawnSync(process.execPath, ['scripts/build/prebuilds.js', 'write'], { cwd: dir, env });
  const r = pack(dir);
  assert.equal(r.status, 0, r.stderr);
  const packed = packedManifest(r.tarball);
  assert.equal(packed.scripts.prepare, undefined);
  assert.equal(packed.scripts.prepack, 'node scripts/build/pack.js before');
  assert.equal(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'), before, 'the folder keeps its package.json');
  assert.ok(!fs.existsSync(path.join(dir, '.package.json.before-pack')));
});

test('packing refuses prebuilds that are stale, damaged or missing, and says how to build them', async (t) => {
  const cases = [
    ['a changed source', (dir) => fs.appendFileSync(path.join(dir, 'src', 'job.cc'), '\n'), 'the sources have changed'],
    ['a changed patch', (dir) => fs.appendFileSync(path.join(dir, 'deps', 'patches', 'zopfli-parallel.patch'), '\n'), 'the sources have changed'],
    ['a damaged prebuild', (dir) => fs.appendFileSync(path.join(dir, 'prebuilds', 'linux-x64', 'tightpng.napi.node'), 'x'),
      'prebuilds/linux-x64/tightpng.napi.node is not the file its manifest lists'],
    ['a missing prebuild', (dir) => fs.rmSync(path.join(dir, 'prebuilds', 'linux-arm64'), { recursive: true }),
      'prebuilds/linux-arm64/tightpng.napi.node is missing'],
    ['no manifest', (dir) => fs.rmSync(path.join(dir, 'prebuilds', 'manifest.json')), 'there are no prebuilds'],
  ];
  for (const [name, change, message] of cases) {
    await t.test(name, (t) => {
      const dir = folderCopy(t);
      spawnSync(process.execPath, ['scripts/build/prebuilds.js', 'write'], { cwd: dir, env });
      change(dir);
      const before = fs.readFileSync(path.join(dir, 'package.json'), 'utf8');
      const r = pack(dir);
      assert.notEqual(r.status, 0);
      assert.equal(r.tarball, undefined);
      assert.match(r.stderr, new RegExp(message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
      assert.match(r.stderr, /npm run prebuild/);
      assert.equal(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'), before);
    });
  }
});

test('a pack stopped between its two steps is mended by the next one', (t) => {
  const dir = folderCopy(t);
  spawnSync(process.execPath, ['scripts/build/prebuilds.js', 'write'], { cwd: dir, env });
  const before = fs.readFileSync(path.join(dir, 'package.json'), 'utf8');
  spawnSync(process.execPath, ['scripts/build/pack.js', 'before'], { cwd: dir, env });
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).scripts.prepare, undefined);
  const r = pack(dir);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'), before);
});

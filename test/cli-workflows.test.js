'use strict';
// The command in CI, hooks and pipelines: --check, --cache, standard input
// and output, --shard, and the chunks that keep an image's look.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { rgbaPng, chunk, chunkTypes, samePixels } = require('./png-fixtures');
const { tightpng, BIN, tempDir: tempDirIn, runCli, WASM_ATTRIBUTES_NOTE } = require('./harness');

const FAST = ['--iterations', '1'];
const cli = (args, options = {}) => runCli(args, { encoding: null, ...options });
const tempDir = (t) => tempDirIn(t, 'tightpng-flow-');

function tree(dir, count = 4) {
  const files = {};
  for (let i = 0; i < count; i++) {
    files[`f${i}.png`] = rgbaPng(10 + i, 10);
    fs.writeFileSync(path.join(dir, `f${i}.png`), files[`f${i}.png`]);
  }
  return files;
}

const records = (stdout) => String(stdout).trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
const snapshot = (dir) => Object.fromEntries(fs.readdirSync(dir).map((n) => [n, fs.readFileSync(path.join(dir, n))]));

test('--check: status 1 and the list of files that would shrink, 0 on a done tree, nothing written', (t) => {
  const dir = tempDir(t);
  tree(dir);
  const before = snapshot(dir);
  const r = cli([...FAST, '--check', dir]);
  assert.equal(r.status, 1);
  assert.equal(String(r.stdout).trim().split('\n').length, 4);
  assert.match(String(r.stdout), /f0\.png: \d+ -> \d+ bytes/);
  assert.deepEqual(snapshot(dir), before);
  const json = records(cli([...FAST, '--check', '--json', dir]).stdout);
  assert.ok(json.every((rec) => rec.wouldChange === true && rec.saved > 0));
  assert.equal(cli([...FAST, dir]).status, 0);
  assert.equal(cli([...FAST, '--check', dir]).status, 0);
});

test('--cache: a rerun skips what is done; changed files and options are done again', (t) => {
  const dir = tempDir(t);
  const cacheFile = path.join(dir, 'cache.json');
  const images = path.join(dir, 'img');
  fs.mkdirSync(images);
  tree(images);
  const run = (...extra) => records(cli([...FAST, '--cache-location', cacheFile, '--json', ...extra, images]).stdout);
  assert.ok(run().every((rec) => rec.cached === false && rec.status === 'optimized'));
  assert.ok(run().every((rec) => rec.cached === true));
  fs.writeFileSync(path.join(images, 'f1.png'), rgbaPng(30, 30));
  fs.copyFileSync(path.join(images, 'f2.png'), path.join(images, 'copy.png'));
  const third = Object.fromEntries(run().map((rec) => [path.basename(rec.path), rec]));
  assert.equal(third['f1.png'].cached, false, 'a changed file is optimised again');
  assert.equal(third['copy.png'].cached, true, 'a copy of a done file is known');
  // f2.png and its copy are one content: whichever of the two a run does
  // first may serve the other, so each content, not each file, is done again.
  const doneAgain = (recs, why) => {
    const fresh = recs.filter((rec) => !rec.cached).map((rec) => path.basename(rec.path));
    for (const name of ['f0.png', 'f1.png', 'f3.png']) assert.ok(fresh.includes(name), `${why}: ${name}`);
    assert.ok(fresh.includes('f2.png') || fresh.includes('copy.png'), `${why}: f2.png or its copy`);
  };
  doneAgain(run('--lossy-transparent'), 'other options, other results');
  // A damaged cache: one warning, and the run goes on without it.
  fs.writeFileSync(cacheFile, '{"format":"tightpng-cache","vers');
  const r = cli([...FAST, '--cache-location', cacheFile, '--json', images]);
  assert.equal(r.status, 0);
  assert.equal((r.stderr.match(/not usable/g) || []).length, 1, r.stderr);
  doneAgain(records(r.stdout), 'a damaged cache is not used');
});

test('--cache: two runs at once leave a whole cache file', async (t) => {
  const dir = tempDir(t);
  tree(dir, 8);
  const cacheFile = path.join(dir, 'cache.json');
  const both = [0, 1].map(() => new Promise((resolve) => {
    spawn(process.execPath, [BIN, ...FAST, '-q', '--cache-location', cacheFile, dir], { stdio: 'ignore' }).on('exit', resolve);
  }));
  assert.deepEqual(await Promise.all(both), [0, 0]);
  const data = JSON.parse(fs.readFileSync(cacheFile, 'utf8'));
  assert.equal(data.format, 'tightpng-cache');
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('.tmp-')), []);
  assert.ok(records(cli([...FAST, '--cache-location', cacheFile, '--json', dir]).stdout).every((rec) => rec.cached));
});

test('--cache: a FIFO or a device is not read and never replaced; one warning, and the run goes on', (t) => {
  const dir = tempDir(t);
  tree(dir, 2);
  const fifo = path.join(dir, 'fifo');
  require('node:child_process').spawnSync('mkfifo', [fifo]);
  for (const place of [fifo, '/dev/zero']) {
    const r = cli([...FAST, '--json', '--cache-location', place, dir]);
    assert.equal(r.status, 0, String(r.stderr));
    assert.match(String(r.stderr), /cannot be read \(not a regular file\); going on without it/);
    const lines = String(r.stderr).trim().split('\n').filter((line) => !WASM_ATTRIBUTES_NOTE.test(line));
    assert.equal(lines.length, 1, String(r.stderr));
    assert.equal(records(r.stdout).length, 2);
  }
  assert.ok(fs.lstatSync(fifo).isFIFO());
  assert.ok(fs.statSync('/dev/zero').isCharacterDevice());
});

test('--cache: entries of files no run has seen for a while age out', (t) => {
  const dir = tempDir(t);
  const images = path.join(dir, 'images');
  fs.mkdirSync(images);
  tree(images, 3);
  const cacheFile = path.join(dir, 'cache.json');
  const entries = () => Object.values(JSON.parse(fs.readFileSync(cacheFile, 'utf8')).sets)[0].done;
  cli([...FAST, '-q', '--cache-location', cacheFile, images]);
  assert.equal(Object.keys(entries()).length, 3);
  fs.rmSync(path.join(images, 'f0.png'));
  const { KEPT_RUNS } = require('../lib/cli/cache');
  for (let run = 1; run < KEPT_RUNS; run++) cli([...FAST, '-q', '--cache-location', cacheFile, images]);
  assert.equal(Object.keys(entries()).length, 3, 'kept while recent');
  cli([...FAST, '-q', '--cache-location', cacheFile, images]);
  assert.equal(Object.keys(entries()).length, 2, 'gone once not seen for a while');
  const again = records(cli([...FAST, '--json', '--cache-location', cacheFile, images]).stdout);
  assert.ok(again.every((rec) => rec.cached), 'the files still there are still known');
});

test('standard input that never ends: refused by its first bytes; a closed or full output is one plain line', async (t) => {
  const { spawn: start } = require('node:child_process');
  const header = Buffer.from(rgbaPng(4, 4).subarray(0, 33));
  header.writeUInt32BE(100000, 16);
  header.writeUInt32BE(100000, 20);
  header.writeUInt32BE(require('./png-fixtures').crc32(header.subarray(12, 29)), 29);
  for (const [first, message] of [
    [Buffer.from('not a png at all'), /incorrect PNG signature/],
    [header, /Image declares 100000 x 100000 = 10000000000 pixels, more than maxPixels/],
  ]) {
    const child = start(process.execPath, [BIN, ...FAST, '-'], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    child.stdin.write(first);
    const endless = Buffer.alloc(1 << 20);
    const feed = setInterval(() => child.stdin.writable && child.stdin.write(endless), 5);
    const code = await new Promise((resolve) => child.on('exit', resolve));
    clearInterval(feed);
    assert.equal(code, 1, stderr);
    assert.match(stderr, message);
  }
  const input = rgbaPng(16, 16);
  const full = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(full));
  const r = require('node:child_process').spawnSync(process.execPath, [BIN, ...FAST, '-'], { input, stdio: ['pipe', full, 'pipe'], encoding: 'utf8' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, 'tightpng: cannot write the result to standard output: no space left on the device\n');
  const piped = require('./harness').shellRunningNode(`NODE "${BIN}" --iterations 1 - | true`, { input });
  assert.equal(piped.status, 0, 'the pipeline is the status of its last command');
  assert.doesNotMatch(piped.stderr, /at .*\.js|EPIPE/);
});

test('standard input to standard output; a failure writes nothing there', (t) => {
  const input = rgbaPng(16, 16);
  const good = cli([...FAST, '-'], { input });
  assert.equal(good.status, 0, good.stderr);
  assert.ok(good.stdout.length < input.length && samePixels(input, good.stdout));
  const bad = cli([...FAST, '-'], { input: Buffer.from('not a png at all') });
  assert.equal(bad.status, 1);
  assert.equal(bad.stdout.length, 0);
  assert.match(bad.stderr, /tightpng: Decoding error \d+: /);
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.png'), input);
  const named = cli([...FAST, '--stdout', path.join(dir, 'a.png')]);
  assert.ok(named.stdout.equals(good.stdout));
  assert.deepEqual(fs.readFileSync(path.join(dir, 'a.png')), input, 'the file itself is untouched');
});

test('--shard: N runs together do every file exactly once', (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'sub'));
  for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(dir, i % 2 ? 'sub' : '', `f${i}.png`), rgbaPng(8, 8 + i));
  for (const count of [2, 3]) {
    const seen = [];
    for (let index = 1; index <= count; index++) {
      seen.push(...records(cli([...FAST, '-n', '--json', '--shard', `${index}/${count}`, dir]).stdout).map((r) => r.path));
    }
    assert.equal(seen.length, 20);
    assert.equal(new Set(seen).size, 20);
  }
});

test('the chunks that keep how an image looks stay by default; --strip-all drops them', (t) => {
  const dir = tempDir(t);
  const base = rgbaPng(16, 16);
  const looks = Buffer.concat([
    base.subarray(0, 33), chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f])), chunk('sRGB', Buffer.from([0])), base.subarray(33),
  ]);
  fs.writeFileSync(path.join(dir, 'a.png'), looks);
  assert.equal(cli([...FAST, path.join(dir, 'a.png')]).status, 0);
  assert.deepEqual(chunkTypes(fs.readFileSync(path.join(dir, 'a.png'))).filter((c) => c === 'gAMA' || c === 'sRGB'), ['gAMA', 'sRGB']);
  assert.equal(cli([...FAST, '--strip-all', path.join(dir, 'a.png')]).status, 0);
  assert.deepEqual(chunkTypes(fs.readFileSync(path.join(dir, 'a.png'))), ['IHDR', 'IDAT', 'IEND']);
  assert.match(cli(['--help']).stdout.toString(), /iCCP, sRGB, gAMA, cHRM, cICP/);
  void tightpng;
});

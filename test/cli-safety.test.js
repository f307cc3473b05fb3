'use strict';
// The command never loses, splits or corrupts a file: edits during a run,
// links, ownership, read-only files, output folders, signals, closed streams,
// FIFOs, descriptor limits and unusual names.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { SIGNATURE, chunk, chunkTypes, encodeApng, rgbaPng, noisyPng, samePixels } = require('./png-fixtures');
const { tightpng, envExitingWithJobsInFlight, shellRunningNode, BIN, tempDir: tempDirIn, runCli, SANITIZED, ON_WASM,
  WASM_ATTRIBUTES_NOTE } = require('./harness');
const { processTask } = require('../lib/cli/run');
const { collectTasks } = require('../lib/cli/files');
const { SafeWriter } = require('../lib/cli/write');
const { Report, formatSeconds } = require('../lib/cli/report');

const FAST = ['--iterations', '1'];
const cli = runCli;
const tempDir = (t) => tempDirIn(t, 'tightpng-safety-');
const isRoot = process.getuid?.() === 0;

// Resolves with the first line the child writes on stdout (its first record),
// or when it ends without one.
function firstRecord(child) {
  return new Promise((resolve) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text);
    });
    child.on('exit', () => resolve(text));
  });
}

const leftovers = (dir) => fs.readdirSync(dir, { recursive: true }).filter((n) => String(n).includes('.tightpng-tmp-'));
const jsonRecords = (stdout) => stdout.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
const png = rgbaPng(16, 16);
const other = rgbaPng(12, 12);

function configFor(overrides = {}) {
  return { options: { iterations: 1 }, dryRun: false, splitHardLinks: false, ...overrides };
}

function contextFor(optimize) {
  return { optimize, writer: new SafeWriter({ files: tightpng.files }), abort: new AbortController() };
}

test('a file edited while it is optimised is left as the editor wrote it', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'a.png');
  fs.writeFileSync(file, png);
  const { tasks } = collectTasks([Buffer.from(file)]);
  const editingOptimizer = async (input, options) => {
    const result = await tightpng.optimizeZopfliPng(input, options);
    fs.writeFileSync(file, other); // someone saves a new image meanwhile
    return result;
  };
  const record = await processTask(tasks[0], configFor(), contextFor(editingOptimizer));
  assert.equal(record.status, 'skipped');
  assert.match(record.error, /changed while it was being optimised/);
  assert.equal(record.after, record.before, 'nothing written, nothing saved');
  assert.deepEqual(fs.readFileSync(file), other);
  assert.deepEqual(leftovers(dir), []);
});

test('a FIFO swapped in after the listing is skipped, without waiting on it', async (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'b.png');
  fs.writeFileSync(file, png);
  const { tasks } = collectTasks([Buffer.from(file)]);
  fs.rmSync(file);
  spawnSync('mkfifo', [file]);
  const record = await processTask(tasks[0], configFor(), contextFor(tightpng.optimizeZopfliPng));
  assert.equal(record.status, 'skipped');
  assert.match(record.error, /not a regular file/);
});

test('repeated chunk names are kept once', (t) => {
  const dir = tempDir(t);
  const withGama = Buffer.concat([png.subarray(0, 33), chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f])), png.subarray(33)]);
  fs.writeFileSync(path.join(dir, 'g.png'), withGama);
  const r = cli([...FAST, '--keep-chunks', 'gAMA,gAMA', dir]);
  assert.equal(r.status, 0, r.stderr);
  const types = chunkTypes(fs.readFileSync(path.join(dir, 'g.png')));
  assert.equal(types.filter((x) => x === 'gAMA').length, 1);
});

test('hard links: done once, never split unless asked', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.png'), png);
  fs.linkSync(path.join(dir, 'a.png'), path.join(dir, 'b.png'));
  const r = cli([...FAST, '--json', dir]);
  assert.equal(r.status, 0, r.stderr);
  const records = jsonRecords(r.stdout);
  assert.equal(records.length, 1, 'one file behind two names');
  assert.equal(records[0].status, 'skipped');
  assert.match(records[0].error, /2 hard links/);
  assert.equal(fs.statSync(path.join(dir, 'a.png')).ino, fs.statSync(path.join(dir, 'b.png')).ino);
  const split = cli([...FAST, '--split-hard-links', path.join(dir, 'b.png')]);
  assert.equal(split.status, 0, split.stderr);
  assert.ok(fs.readFileSync(path.join(dir, 'b.png')).length < png.length);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'a.png')), png);
});

test('a file nobody may write is left alone; owner, group and extended attributes are kept', (t) => {
  const dir = tempDir(t);
  const readOnly = path.join(dir, 'ro.png');
  const owned = path.join(dir, 'owned.png');
  fs.writeFileSync(readOnly, png);
  fs.chmodSync(readOnly, 0o444);
  fs.writeFileSync(owned, png);
  const canSetAttributes = spawnSync('python3', ['-c', `import os; os.setxattr(${JSON.stringify(owned)}, 'user.origin', b'camera')`]).status === 0;
  if (isRoot) fs.chownSync(owned, 1234, 5678);
  const r = cli([...FAST, '--json', dir]);
  assert.equal(r.status, 0, r.stderr);
  const byName = Object.fromEntries(jsonRecords(r.stdout).map((rec) => [path.basename(rec.path), rec]));
  assert.equal(byName['ro.png'].status, 'skipped');
  assert.match(byName['ro.png'].error, /not writable/);
  assert.deepEqual(fs.readFileSync(readOnly), png);
  assert.equal(byName['owned.png'].status, 'optimized');
  if (isRoot) {
    const st = fs.statSync(owned);
    assert.deepEqual([st.uid, st.gid], [1234, 5678]);
  }
  if (canSetAttributes) {
    const got = spawnSync('python3', ['-c', `import os, sys; sys.stdout.write(os.getxattr(${JSON.stringify(owned)}, 'user.origin').decode())`], { encoding: 'utf8' });
    // The WebAssembly module cannot copy them, and says so, once.
    if (ON_WASM) assert.equal(String(r.stderr).match(new RegExp(WASM_ATTRIBUTES_NOTE, 'g'))?.length, 1, r.stderr);
    else assert.equal(got.stdout, 'camera');
  }
});

test('--out-dir: a symlink and its target both get a result; an out-dir equal to the source rewrites nothing', (t) => {
  const dir = tempDir(t);
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'real.png'), png);
  fs.symlinkSync('real.png', path.join(src, 'link.png'));
  const optimal = tightpng.optimizeZopfliPngSync(other, { iterations: 1 });
  fs.writeFileSync(path.join(src, 'optimal.png'), optimal);
  const out = path.join(dir, 'out');
  assert.equal(cli([...FAST, '-d', out, src]).status, 0);
  assert.deepEqual(fs.readdirSync(out).sort(), ['link.png', 'optimal.png', 'real.png']);
  assert.ok(samePixels(png, fs.readFileSync(path.join(out, 'link.png'))));
  const past = new Date('2020-01-01T00:00:00Z');
  fs.utimesSync(path.join(src, 'optimal.png'), past, past);
  const r = cli([...FAST, '-d', src, src]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.statSync(path.join(src, 'optimal.png')).mtimeMs, past.getTime(), 'the unchanged file is not rewritten');
  assert.ok(fs.lstatSync(path.join(src, 'link.png')).isSymbolicLink());
});

test('an output folder inside the input folder is never read as input', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.png'), png);
  const out = path.join(dir, 'out');
  for (let run = 0; run < 2; run++) assert.equal(cli([...FAST, '-d', out, dir]).status, 0);
  assert.deepEqual(fs.readdirSync(out), ['a.png']);
});

test('long names and names that are not UTF-8 are optimised like any other', (t) => {
  const dir = tempDir(t);
  const long = `${'x'.repeat(246)}.png`;
  fs.writeFileSync(path.join(dir, long), png);
  const latin = Buffer.concat([Buffer.from(`${dir}/lat`), Buffer.from([0xe9]), Buffer.from('n.png')]);
  fs.writeFileSync(latin, png);
  const r = cli([...FAST, '--json', dir]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(jsonRecords(r.stdout).map((rec) => rec.status), ['optimized', 'optimized']);
  assert.ok(fs.readFileSync(latin).length < png.length);
  fs.writeFileSync(latin, png);
  // The name's bytes as the shell passes them (the arguments of spawn are text).
  const named = shellRunningNode(`NODE "${BIN}" --iterations 1 "$(printf '${dir}/lat\\351n.png')"`);
  assert.equal(named.status, 0, named.stderr);
  assert.ok(fs.readFileSync(latin).length < png.length);
  assert.deepEqual(leftovers(dir), []);
  // Two names that read alike as text (each byte not UTF-8) are two results under --out-dir.
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  const [ff, fe] = [0xff, 0xfe].map((b) => Buffer.concat([Buffer.from(`${src}/`), Buffer.from([b]), Buffer.from('.png')]));
  fs.writeFileSync(ff, png);
  fs.writeFileSync(fe, other);
  const out = path.join(dir, 'out');
  const both = cli([...FAST, '-d', out, src]);
  assert.equal(both.status, 0, both.stderr);
  const written = fs.readdirSync(out, { encoding: 'buffer' }).map((n) => n.toString('hex')).sort();
  assert.deepEqual(written, ['fe2e706e67', 'ff2e706e67']);
  assert.ok(samePixels(fs.readFileSync(Buffer.concat([Buffer.from(`${out}/`), Buffer.from([0xfe, 0x2e, 0x70, 0x6e, 0x67])])), other));
});

test('odd arguments: one rule for dangling links, clear words for devices, empty files and ignored options', (t) => {
  const dir = tempDir(t);
  fs.symlinkSync('nowhere.png', path.join(dir, 'dangling.png'));
  fs.writeFileSync(path.join(dir, 'empty.png'), '');
  const named = cli([...FAST, path.join(dir, 'dangling.png'), '/dev/stdin'], { input: '' });
  assert.equal(named.status, 0, named.stderr);
  assert.match(named.stderr, /dangling\.png: skipped: a link to nothing/);
  assert.match(named.stderr, /\/dev\/stdin: skipped: not a regular file/);
  const empty = cli(['--more', ...FAST, path.join(dir, 'empty.png')]);
  assert.equal(empty.status, 1);
  assert.match(empty.stderr, /empty\.png: an empty file, not a PNG/);
  assert.match(empty.stderr, /--more is ignored, since --iterations is given/);
});

test('a closed or full standard output: no stack trace, every file done, no temporary file', async (t) => {
  const dir = tempDir(t);
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(dir, `f${i}.png`), rgbaPng(16 + i, 16));
  // `tightpng --json dir | head -1`
  const child = spawn(process.execPath, [BIN, ...FAST, '-j', '1', '--json', dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.once('data', () => child.stdout.destroy());
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0, stderr);
  assert.doesNotMatch(stderr, /EPIPE|at .*\.js/);
  for (let i = 0; i < 6; i++) assert.ok(fs.readFileSync(path.join(dir, `f${i}.png`)).length < rgbaPng(16 + i, 16).length);
  assert.deepEqual(leftovers(dir), []);
  // `tightpng --json dir > /dev/full`
  for (let i = 0; i < 6; i++) fs.writeFileSync(path.join(dir, `f${i}.png`), rgbaPng(16 + i, 16));
  const full = fs.openSync('/dev/full', 'w');
  const r = spawnSync(process.execPath, [BIN, ...FAST, '--json', dir], { stdio: ['ignore', full, 'pipe'], encoding: 'utf8' });
  fs.closeSync(full);
  assert.equal(r.status, 0, r.stderr);
  assert.doesNotMatch(r.stderr, /ENOSPC|at .*\.js/);
  assert.ok(fs.readFileSync(path.join(dir, 'f5.png')).length < rgbaPng(21, 16).length);
});

test('a low limit on open files slows the run down instead of failing files', (t) => {
  // The sanitizer runtimes open files of their own (UBSan reads the memory
  // map to check types) and report falsely once none can be opened.
  if (SANITIZED) return t.skip('not under a preloaded sanitizer');
  if (ON_WASM) return t.skip('the WebAssembly module needs more descriptors than 40 to start its workers (a worker per core)');
  const dir = tempDir(t);
  for (let i = 0; i < 60; i++) fs.writeFileSync(path.join(dir, `f${i}.png`), rgbaPng(8 + (i % 5), 8));
  const r = shellRunningNode(`ulimit -n 40 && NODE "${BIN}" --iterations 1 --threads 1 --jobs 200 --json "${dir}"`);
  assert.equal(r.status, 0, r.stderr);
  const records = jsonRecords(r.stdout);
  assert.equal(records.length, 60);
  assert.deepEqual([...new Set(records.map((rec) => rec.status))], ['optimized']);
});

// Files that take a while at three iterations, so that a signal lands in the
// middle of the batch.
const slowFiles = (count) => Object.fromEntries(Array.from({ length: count }, (_, i) => [`f${i}.png`, noisyPng(48 + (i % 3) * 8)]));
// Jobs that would run for ever, and a file that fails at once: its record
// shows that the run is under way.
const endlessJobs = ['-o', '9', '--iterations', String(2 ** 31 - 1), '-j', '6', '--json'];
const endlessFiles = () => ({
  ...Object.fromEntries([0, 1, 2, 3].map((i) => [`f${i}.png`, noisyPng(48)])),
  'broken.png': Buffer.from('not a png'),
});

// The command run on a folder of `files` and stopped by `signal`, sent once
// `when` comes ('replaced': a file holds its result; 'record': the first
// JSON record is out), then `delay` ms later, round after round. Every file
// shows its original pixels afterwards; `written` says how many hold a
// result ('some': not none and not all; 'not all'; 'none': every file
// untouched); `said`, what stderr says; no temporary file is left, or only
// ones whose names match `leftover`.
const SIGNALLED = [
  { name: 'SIGKILL once files are replaced: each holds its old or its new complete PNG', signal: 'SIGKILL', exits: ['SIGKILL'],
    files: () => slowFiles(12), args: ['-j', '3', '--iterations', '3'], when: 'replaced', written: 'some',
    leftover: /^\.f\d+\.png\.tightpng-tmp-\d+-\w+$/ },
  ...[['SIGINT', 130], ['SIGTERM', 143]].flatMap(([signal, status]) => [
    { name: `${signal} once files are replaced: no new job, status ${status}`, signal, exits: [status],
      files: () => slowFiles(8), args: ['-j', '2', '--iterations', '3'], when: 'replaced', written: 'not all' },
    { name: `${signal} with endless jobs running: stops at once, saying what was done`, signal, exits: [status],
      files: endlessFiles, args: endlessJobs, when: 'record', delay: () => 300, written: 'none',
      said: new RegExp(`stopped by ${signal} after 1 of 5 files: 0 written, 1 left as they were, 4 not looked at`) },
  ]),
  // The batch may be over by the time the signal lands; once Node.js is
  // tearing down after the last record its signal handlers are gone, and the
  // signal ends it as it would any process.
  { name: 'SIGTERM as the first results are written, twenty times over', signal: 'SIGTERM', exits: [143, 0], rounds: 20,
    exitsWhenDone: ['SIGTERM'],
    files: () => Object.fromEntries(Array.from({ length: 8 }, (_, i) => [`f${i}.png`, rgbaPng(10 + i, 10)])),
    args: [...FAST, '-j', '8', '--json'], when: 'record', delay: (round) => (round % 5) * 3 },
];

// Runs the command on `dir` and sends `signal` once `when` comes and `delay`
// ms have passed: { exit (the status, or the signal that ended it), stderr,
// ms from the signal to the exit, stdout }.
async function stopped(dir, { args, when, signal }, delay) {
  const child = spawn(process.execPath, [BIN, ...args, dir], { stdio: ['ignore', 'pipe', 'pipe'], env: envExitingWithJobsInFlight() });
  let stderr = '';
  let stdout = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.on('data', (d) => (stdout += d));
  const exited = new Promise((resolve) => child.on('exit', (code, by) => resolve(by ?? code)));
  if (when === 'record') {
    await firstRecord(child);
  } else {
    child.stdout.resume();
    await fileReplaced(dir);
  }
  await new Promise((resolve) => setTimeout(resolve, delay));
  const sent = Date.now();
  child.kill(signal);
  const exit = await exited;
  return { exit, stderr, stdout, ms: Date.now() - sent };
}

// Resolves once a file in `dir` has another size than at the start; fails
// after 30 s without one.
async function fileReplaced(dir) {
  const names = fs.readdirSync(dir);
  const sizes = names.map((n) => fs.statSync(path.join(dir, n)).size);
  for (const end = Date.now() + 30000; Date.now() < end; await new Promise((r) => setTimeout(r, 5))) {
    if (names.some((n, i) => fs.statSync(path.join(dir, n)).size !== sizes[i])) return;
  }
  throw new Error('no file was replaced within 30 s');
}

for (const c of SIGNALLED) {
  test(`stopped by a signal: ${c.name}`, async (t) => {
    const dir = tempDir(t);
    for (let round = 0; round < (c.rounds ?? 1); round++) {
      const files = c.files();
      for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
      const { exit, stderr, stdout, ms } = await stopped(dir, c, c.delay?.(round) ?? 0);
      const at = `round ${round}: ${stderr}`;
      const done = c.when === 'record' && stdout.endsWith('\n') && jsonRecords(stdout).length === Object.keys(files).length;
      assert.ok(c.exits.includes(exit) || (done && c.exitsWhenDone?.includes(exit)), `exit ${exit}, ${at}`);
      if (c.said) assert.match(stderr, c.said);
      // The sanitizer runs are several times slower, their exit too.
      assert.ok(ms < (SANITIZED ? 30000 : 3000), `exited ${ms} ms after ${c.signal}`);
      const temporary = leftovers(dir);
      if (c.leftover) for (const name of temporary) assert.match(name, c.leftover);
      else assert.deepEqual(temporary, [], at);
      let written = 0;
      for (const [name, bytes] of Object.entries(files)) {
        const now = fs.readFileSync(path.join(dir, name));
        if (bytes.subarray(0, 8).equals(SIGNATURE)) assert.ok(samePixels(bytes, now), `${name} shows its original pixels`);
        if (!now.equals(bytes)) written++;
      }
      const count = Object.keys(files).length;
      if (c.written === 'some') assert.ok(written > 0 && written < count, `${written} of ${count} files were done`);
      if (c.written === 'not all') assert.ok(written < count, 'the batch stopped early');
      if (c.written === 'none') assert.equal(written, 0);
    }
  });
}

test('the progress line fits a narrow terminal without cutting a word; the time left goes by pixels', () => {
  const written = [];
  const stderr = { isTTY: true, columns: 60, on() {}, write: (s) => written.push(s) };
  // Three files: a large one done, two small ones left (1% of the pixels).
  const report = new Report(3, { quiet: false, json: false }, { stdout: { on() {}, write() {} }, stderr }, 10100);
  report.started = Date.now() - 100000;
  report.add({ path: 'a.png', before: 10, after: 5, status: 'optimized', error: null, ms: 1 }, 10000);
  report.finish();
  const lines = written.filter((s) => s.includes('files')).map((w) => w.replace('\r\x1b[K', ''));
  assert.ok(lines.length > 0);
  for (const line of lines) {
    assert.ok(line.length < 60, line);
    // Whole parts only: the line ends with one of them, never inside a word.
    assert.match(line, /(files|saved|elapsed|left)$/, line);
  }
  const wide = new Report(3, { quiet: false, json: false }, { stdout: { on() {}, write() {} }, stderr: { ...stderr, columns: 120 } }, 10100);
  written.length = 0;
  wide.started = Date.now() - 100000;
  wide.add({ path: 'a.png', before: 10, after: 5, status: 'optimized', error: null, ms: 1 }, 10000);
  wide.finish();
  assert.match(written.find((s) => s.includes('left')), /about 1\.0 s left/, 'what is left is 1% of the work');
  assert.equal(formatSeconds(119.6), '2 min 0 s');
  assert.equal(formatSeconds(61), '1 min 1 s');
});

test('set-id bits and capabilities survive an in-place run; an --out-dir copy drops set-id bits', (t) => {
  const dir = tempDir(t);
  const mine = path.join(dir, 'mine.png');
  fs.writeFileSync(mine, png);
  fs.chmodSync(mine, 0o6755);
  // The kernel clears set-id bits when a file is written by its owner who is
  // not root: as root, the run is made by an ordinary user on a file of theirs.
  const asUser = isRoot ? { uid: 1234, gid: 5678 } : {};
  if (isRoot) {
    fs.chmodSync(dir, 0o755);
    fs.chownSync(dir, 1234, 5678);
    fs.chownSync(mine, 1234, 5678);
    fs.chmodSync(mine, 0o6755);
  }
  let r = cli([...FAST, mine], asUser);
  assert.equal(r.status, 0, r.stderr);
  assert.notDeepEqual(fs.readFileSync(mine), png, 'optimised');
  assert.equal(fs.statSync(mine).mode & 0o7777, 0o6755);

  const out = path.join(dir, 'out');
  r = cli([...FAST, '-d', out, mine]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.statSync(path.join(out, 'mine.png')).mode & 0o7777, 0o755);

  if (!isRoot) return;
  const capable = path.join(dir, 'capable.png');
  fs.writeFileSync(capable, png);
  // cap_net_raw+p, as setcap writes it.
  const blob = 'struct.pack("<IIIII", 0x02000000, 1 << 13, 0, 0, 0)';
  const set = spawnSync('python3', ['-c', `import os, struct; os.setxattr(${JSON.stringify(capable)}, 'security.capability', ${blob})`]);
  if (set.status !== 0) return;
  r = cli([...FAST, capable]);
  assert.equal(r.status, 0, r.stderr);
  const got = spawnSync('python3', ['-c', `import os; print(os.getxattr(${JSON.stringify(capable)}, 'security.capability').hex())`], { encoding: 'utf8' });
  if (ON_WASM) assert.match(String(r.stderr), WASM_ATTRIBUTES_NOTE);
  else assert.equal(got.status, 0, `security.capability is gone: ${got.stderr}`);
});

test('a folder swapped for a link to another folder mid-run: nothing outside the tree is touched', async (t) => {
  const root = tempDir(t);
  const tree = path.join(root, 'tree');
  const sub = path.join(tree, 'sub');
  const outside = path.join(root, 'outside');
  fs.mkdirSync(sub, { recursive: true });
  fs.mkdirSync(outside);
  for (let i = 0; i < 12; i++) {
    fs.writeFileSync(path.join(sub, `f${i}.png`), rgbaPng(8 + i, 8));
    fs.writeFileSync(path.join(outside, `f${i}.png`), rgbaPng(8, 8 + i));
  }
  fs.symlinkSync(outside, path.join(root, 'link'));
  const snapshot = () => fs.readdirSync(outside).sort().map((name) => {
    const st = fs.lstatSync(path.join(outside, name));
    return [name, fs.readFileSync(path.join(outside, name)).toString('hex'), st.ino, st.mtimeMs, st.ctimeMs, st.uid, st.gid, st.mode];
  });
  const before = snapshot();
  // Swaps sub and the link back and forth, each step one atomic rename.
  const swapper = spawn(process.execPath, ['-e', `
    const fs = require('fs');
    const [sub, link, hold] = process.argv.slice(1);
    const end = Date.now() + Number(process.argv[4]);
    const pause = (ms) => { const until = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6)); while (process.hrtime.bigint() < until); };
    while (Date.now() < end) {
      fs.renameSync(sub, hold); fs.renameSync(link, sub); pause(Math.random() * 2);
      fs.renameSync(sub, link); fs.renameSync(hold, sub); pause(Math.random() * 2);
    }`, sub, path.join(root, 'link'), path.join(root, 'hold'), '4000'], { stdio: 'ignore' });
  const swapped = new Promise((resolve) => swapper.on('exit', resolve));
  let attempts = 0;
  const end = Date.now() + 3500;
  while (Date.now() < end || attempts < 3) {
    const r = await new Promise((resolve) => {
      const child = spawn(process.execPath, [BIN, ...FAST, '--jobs', '4', '--json', tree], { stdio: ['ignore', 'pipe', 'pipe'] });
      child.on('exit', (code) => resolve(code));
    });
    // 2: the listing met the link in place of the folder and found no PNG.
    assert.ok(r === 0 || r === 1 || r === 2, `status ${r}`);
    attempts++;
  }
  assert.equal(await swapped, 0, 'the swap loop ran to its end');
  t.diagnostic(`${attempts} runs of the command during the swaps`);
  assert.deepEqual(snapshot(), before, `after ${attempts} runs`);
  assert.deepEqual(fs.readdirSync(root).sort(), ['link', 'outside', 'tree']);
  assert.deepEqual(leftovers(tree), []);
});

test('on a terminal: the progress line never shares a line with output; no PNG is written to the screen', (t) => {
  const dir = tempDir(t);
  for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(dir, `f${i}.png`), rgbaPng(12 + i, 12));
  // script(1) runs the command on a pseudo-terminal and exits with its status.
  const onTerminal = (args) =>
    shellRunningNode(`script -qec 'LD_PRELOAD="$NODE_PRELOAD" "$NODE" "${BIN}" ${args}' /dev/null`);
  const check = onTerminal(`--iterations 1 -j 1 --check "${dir}"`);
  assert.equal(check.status, 1, check.stdout);
  const lines = check.stdout.split('\n').filter((l) => l.includes(' bytes'));
  assert.equal(lines.length, 3, check.stdout);
  // What the line shows once the terminal has applied each erase.
  for (const line of lines) assert.match(line.split('\x1b[K').pop(), /^\/\S+\.png: \d+ -> \d+ bytes\r?$/);
  const stream = onTerminal(`--iterations 1 - < "${path.join(dir, 'f0.png')}"`);
  assert.equal(stream.status, 2);
  assert.match(stream.stdout, /not writing a PNG to a terminal/);
  assert.doesNotMatch(stream.stdout, /IHDR/);
});

test('--preserve keeps the access and modification times', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, 'a.png');
  fs.writeFileSync(file, png);
  const atime = new Date('2021-03-04T05:06:07.250Z');
  const mtime = new Date('2020-01-02T03:04:05.500Z');
  fs.utimesSync(file, atime, mtime);
  let r = cli([...FAST, '--preserve', file]);
  assert.equal(r.status, 0, r.stderr);
  // Looked at before the file is read, which may set its access time.
  const st = fs.statSync(file);
  // Kept to well within a millisecond (the times pass through seconds as a double).
  assert.deepEqual([st.atimeMs, st.mtimeMs].map(Math.round), [atime.getTime(), mtime.getTime()]);
  assert.ok(fs.readFileSync(file).length < png.length, 'optimised');
  fs.writeFileSync(file, png);
  r = cli([...FAST, file]);
  assert.ok(fs.statSync(file).mtimeMs > mtime.getTime(), 'by default the time of the rewrite');
});

// Resolves when the child's stream has written `count` lines.
function linesFrom(stream, count) {
  return new Promise((resolve) => {
    let text = '';
    const seen = (d) => {
      text += d;
      if (text.split('\n').length > count) {
        stream.off('data', seen);
        resolve(text);
      }
    };
    stream.on('data', seen);
    stream.on('end', () => resolve(text));
  });
}

test('--out-dir swapped for a link to another folder once the run is under way: every result goes to the folder named', async (t) => {
  const root = tempDir(t);
  const src = path.join(root, 'src');
  const shared = path.join(root, 'shared');
  const out = path.join(shared, 'out');
  const third = path.join(root, 'third');
  for (const d of [src, out, third]) fs.mkdirSync(d, { recursive: true });
  // Fails at once: its record shows that the jobs have started.
  fs.writeFileSync(path.join(src, 'broken.png'), 'not a png');
  // Several hundred milliseconds of work, still running at the swap.
  const slow = noisyPng(64);
  fs.writeFileSync(path.join(src, 'slow.png'), slow);
  fs.writeFileSync(path.join(third, 'slow.png'), other);
  // As root, shared/ belongs to another user and the third folder to a third.
  if (isRoot) {
    fs.chmodSync(root, 0o755);
    fs.chownSync(shared, 1234, 1234);
    fs.chownSync(third, 5678, 5678);
    fs.chownSync(path.join(third, 'slow.png'), 5678, 5678);
  }
  const before = fs.readdirSync(third).map((n) => [n, fs.lstatSync(path.join(third, n)).ino]);
  const child = spawn(process.execPath, [BIN, '-o', '9', '--iterations', '1', '-j', '2', '--json', '-d', out, src],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await linesFrom(child.stdout, 1);
  child.kill('SIGSTOP');
  const hold = path.join(shared, 'hold');
  const swap = `const fs = require('fs'); fs.renameSync(${JSON.stringify(out)}, ${JSON.stringify(hold)}); ` +
    `fs.symlinkSync(${JSON.stringify(third)}, ${JSON.stringify(out)});`;
  const swapped = spawnSync(process.execPath, ['-e', swap], isRoot ? { uid: 1234, gid: 1234 } : {});
  child.kill('SIGCONT');
  assert.equal(swapped.status, 0, String(swapped.stderr));
  assert.equal(await exited, 1, stderr);
  assert.deepEqual(fs.readdirSync(third).map((n) => [n, fs.lstatSync(path.join(third, n)).ino]), before);
  assert.deepEqual(fs.readFileSync(path.join(third, 'slow.png')), other);
  assert.ok(samePixels(slow, fs.readFileSync(path.join(hold, 'slow.png'))), 'written into the folder opened at the start');
  assert.deepEqual(leftovers(root), []);
});

test('--cache-location: a file that is not a cache is never replaced; a symlinked cache is followed', (t) => {
  const dir = tempDir(t);
  const images = path.join(dir, 'images');
  fs.mkdirSync(images);
  fs.writeFileSync(path.join(images, 'a.png'), png);
  const big = path.join(dir, 'big.bin');
  // Sparse, past the cache's size limit: only its first bytes are read.
  fs.writeFileSync(big, 'x');
  fs.truncateSync(big, 65 * 1024 * 1024);
  const CASES = [
    ['notes.txt', 'my notes\n'],
    ['data.bin', Buffer.from([0, 1, 2, 255, 254])],
    ['package.json', '{"name":"app","format":"tightpng-cache"}'],
    ['empty', ''],
  ];
  for (const [name, content] of CASES) fs.writeFileSync(path.join(dir, name), content);
  const digest = (file) => require('node:crypto').createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  for (const file of [...CASES.map(([name]) => path.join(dir, name)), big]) {
    const before = digest(file);
    const r = cli([...FAST, '--cache-location', file, images]);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stderr, /is not a tightpng cache file; it is left as it is/, file);
    assert.equal(digest(file), before, `${file} kept`);
  }
  assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes('.tmp-')), []);
  // A link to a cache elsewhere, and a link to where a cache is to be made.
  const kept = path.join(dir, 'kept');
  fs.mkdirSync(kept);
  for (const [link, target] of [['linked', 'kept/cache'], ['dangling', 'kept/new-cache']]) {
    fs.writeFileSync(path.join(images, 'a.png'), png);
    fs.symlinkSync(target, path.join(dir, link));
    for (const cached of [false, true]) {
      const r = cli([...FAST, '--json', '--cache-location', path.join(dir, link), images]);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(jsonRecords(r.stdout)[0].cached, cached, `${link}: ${r.stderr}`);
    }
    assert.ok(fs.lstatSync(path.join(dir, link)).isSymbolicLink(), `${link} is still a link`);
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, target), 'utf8')).format, 'tightpng-cache');
  }
});

test('a symlink met in a walk is followed only into a folder named; named itself, or with --follow-symlinks, it is followed', (t) => {
  const root = tempDir(t);
  const [tree, second, outside] = ['tree', 'second', 'outside'].map((n) => path.join(root, n));
  for (const d of [tree, second, outside]) fs.mkdirSync(d);
  const inputs = { 'tree/real.png': png, 'second/other.png': other, 'outside/secret.png': rgbaPng(14, 14) };
  const reset = () => Object.entries(inputs).forEach(([name, bytes]) => fs.writeFileSync(path.join(root, name), bytes));
  reset();
  if (isRoot) fs.chownSync(path.join(outside, 'secret.png'), 5678, 5678);
  fs.symlinkSync('real.png', path.join(tree, 'near.png'));
  fs.symlinkSync('../second/other.png', path.join(tree, 'across.png'));
  fs.symlinkSync('../outside/secret.png', path.join(tree, 'away.png'));
  fs.symlinkSync('../outside/secret.png', path.join(second, 'away-too.png'));
  const changed = () => Object.entries(inputs).filter(([name, bytes]) => !fs.readFileSync(path.join(root, name)).equals(bytes))
    .map(([name]) => name).sort();
  // Two links leading outside: one note naming both; the rest is done.
  let r = cli([...FAST, '--json', tree, second]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(changed(), ['second/other.png', 'tree/real.png']);
  const notes = r.stderr.split('\n').filter((l) => l.includes('symlinks'));
  assert.equal(notes.length, 1, r.stderr);
  assert.match(notes[0], /skipped 2 symlinks leading outside the folders named \(--follow-symlinks follows them\): .*tree\/away\.png, .*second\/away-too\.png$/);
  assert.ok(fs.lstatSync(path.join(tree, 'near.png')).isSymbolicLink());
  // Only the links outside: nothing to do, said, and no usage error.
  const lonely = path.join(root, 'lonely');
  fs.mkdirSync(lonely);
  fs.symlinkSync('../outside/secret.png', path.join(lonely, 'away.png'));
  r = cli([...FAST, lonely]);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stderr, /skipped 1 symlink leading outside/);
  assert.deepEqual(changed(), ['second/other.png', 'tree/real.png']);
  for (const args of [[path.join(tree, 'away.png')], ['--follow-symlinks', lonely]]) {
    reset();
    r = cli([...FAST, ...args]);
    assert.equal(r.status, 0, r.stderr);
    assert.doesNotMatch(r.stderr, /symlink/);
    assert.ok(changed().includes('outside/secret.png'), args.join(' '));
  }
});

test('names with terminal escapes are printed escaped, as ls -b writes them; --json keeps names that are not UTF-8', (t) => {
  const dir = tempDir(t);
  const named = (...parts) => Buffer.concat([Buffer.from(`${dir}/`), ...parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p)))]);
  const broken = named('bad\x1b[2J\r\nforged.png');
  fs.writeFileSync(broken, 'not a png');
  const NAMES = [
    [named('clip\x1b]52;c;aGk=\x07.png'), 'clip\\033]52;c;aGk=\\a.png'],
    [named('red\x1b[31m\x7f\b\u009b.png'), 'red\\033[31m\\177\\b\\302\\233.png'],
    [named(Buffer.from([0xff]), '\x1b[1m.png'), '\\377\\033[1m.png'],
  ];
  for (const [name] of NAMES) fs.writeFileSync(name, png);
  const raw = /[\x00-\x09\x0b-\x1f\x7f-\x9f]/;
  const check = cli([...FAST, '--check', dir]);
  assert.equal(check.status, 1, check.stderr);
  assert.doesNotMatch(check.stdout + check.stderr, raw);
  const listed = check.stdout.trim().split('\n').map((line) => line.replace(/^.*\//, '').replace(/: .*$/, '')).sort();
  assert.deepEqual(listed, NAMES.map(([, shown]) => shown).sort());
  assert.match(check.stderr, /bad\\033\[2J\\r\\nforged\.png: Decoding error/);
  const json = cli([...FAST, '--json', '-n', dir]);
  assert.doesNotMatch(json.stdout, raw);
  const records = jsonRecords(json.stdout);
  const withBytes = records.filter((rec) => rec.pathBytes);
  assert.equal(withBytes.length, 1);
  assert.deepEqual(Buffer.from(withBytes[0].pathBytes, 'base64'), NAMES[2][0]);
  assert.ok(records.some((rec) => rec.path === NAMES[1][0].toString()), 'a UTF-8 name is its text');
  // A usage error names its path escaped too.
  const usage = cli([...FAST, '-d', broken.toString(), dir]);
  assert.equal(usage.status, 2);
  assert.match(usage.stderr, /bad\\033\[2J\\r\\nforged\.png exists and is not a directory/);
  assert.doesNotMatch(usage.stderr, raw);
});

// Feeds `head` and then `pieces` copies of `piece` to the command's standard
// input; resolves with its status, stderr and the bytes it took before it
// stopped reading.
function feedStandardInput(args, head, piece, pieces) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [BIN, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    let taken = 0;
    let sent = 0;
    child.stderr.on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    const pump = () => {
      while (sent < pieces && child.stdin.writable) {
        sent++;
        if (!child.stdin.write(piece, (e) => !e && (taken += piece.length))) return child.stdin.once('drain', pump);
      }
      child.stdin.end();
    };
    child.stdin.write(head, () => (taken += head.length));
    pump();
    child.on('exit', (code) => resolve({ code, stderr, taken }));
  });
}

test('an input is read no further than its declared image can need; big text chunks and bytes after the end still work', async (t) => {
  const tiny = rgbaPng(1, 1);
  const head = tiny.subarray(0, 33);
  const MiB = 1024 * 1024;
  // A chunk that declares 2 GiB, and endless empty chunks: refused once
  // 64 MiB and the image's needs are passed (a file's chunk by its length).
  const huge = Buffer.alloc(8);
  huge.writeUInt32BE(2 ** 31 - 1, 0);
  huge.write('tEXt', 4, 'latin1');
  for (const [first, message] of [
    [Buffer.concat([head, huge]), /more than \d+ bytes, more than a 1 x 1 image can need/],
    [head, /more than \d+ bytes, more than a 1 x 1 image can need/],
  ]) {
    const r = await feedStandardInput([...FAST, '-'], first, Buffer.alloc(MiB), 256);
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, message);
    assert.ok(r.taken < 128 * MiB, `took ${r.taken / MiB} MiB`);
  }
  // Files padded far past that (sparse), after IEND or inside a chunk: skipped, untouched.
  const dir = tempDir(t);
  const padded = path.join(dir, 'padded.png');
  fs.writeFileSync(padded, tiny);
  fs.truncateSync(padded, 300 * MiB);
  const inChunk = path.join(dir, 'in-chunk.png');
  fs.writeFileSync(inChunk, Buffer.concat([head, huge]));
  fs.truncateSync(inChunk, 2 ** 31 + 64);
  let r = cli([...FAST, '--json', dir]);
  assert.equal(r.status, 0, r.stderr);
  const records = jsonRecords(r.stdout);
  assert.deepEqual(records.map((rec) => rec.status), ['skipped', 'skipped']);
  assert.match(records[0].error, /^skipped: a chunk of 2147483647 bytes \("tEXt"\), more than a 1 x 1 image can need/);
  assert.match(records[1].error, /^skipped: more than \d+ bytes, more than a 1 x 1 image can need/);
  assert.equal(fs.statSync(padded).size, 300 * MiB);
  // Several MiB of text and bytes after IEND: optimised as before, the same bytes as the module makes.
  fs.rmSync(padded);
  fs.rmSync(inChunk);
  const text = chunk('tEXt', Buffer.concat([Buffer.from('Comment\0'), require('node:crypto').randomBytes(3 * MiB)]));
  const legit = Buffer.concat([png.subarray(0, 33), text, png.subarray(33), Buffer.alloc(MiB, 7)]);
  const file = path.join(dir, 'legit.png');
  fs.writeFileSync(file, legit);
  r = cli([...FAST, '--keep-chunks', 'tEXt', '--json', file]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(jsonRecords(r.stdout)[0].status, 'optimized');
  const { parseCommandLine } = require('../lib/cli/args');
  const expected = tightpng.optimizeZopfliPngSync(legit, parseCommandLine([...FAST, '--keep-chunks', 'tEXt', file], () => []).options);
  assert.ok(fs.readFileSync(file).equals(expected), "the module's bytes");
  const streamed = cli([...FAST, '--keep-chunks', 'tEXt', '-'], { input: legit, encoding: 'buffer', maxBuffer: 16 * MiB });
  assert.equal(streamed.status, 0, streamed.stderr);
  assert.ok(streamed.stdout.equals(expected), 'the same through standard input');
  // An animation: its frames raise the bound; frames past --max-pixels stop the reading, refused as before.
  const frame = (k) => ({ x: 0, y: 0, w: 12, h: 8, pixel: (x, y) => [x * 20, y * 30, k * 60, 255] });
  const animation = encodeApng({ width: 12, height: 8, colorType: 6, frames: [0, 1, 2].map(frame) });
  const apng = path.join(dir, 'moving.png');
  for (const [limit, status, error] of [['1000', 'optimized', null], ['200', 'skipped', /^skipped: Animation declares \d+ frames .* \(--max-pixels\)$/]]) {
    fs.writeFileSync(apng, animation);
    const moving = jsonRecords(cli([...FAST, '--max-pixels', limit, '--json', apng]).stdout)[0];
    assert.equal(moving.status, status, moving.error);
    if (error) assert.match(moving.error, error);
  }
});

'use strict';
// The command, run as a user would, in temporary directories.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { rgbaPng, noisyPng, chunk, pattern, samePixels } = require('./png-fixtures');
const { tightpng, tempDir: tempDirIn, runCli, SANITIZED } = require('./harness');

const FAST = ['--iterations', '1'];
const tightpngCli = runCli;
const tempDir = (t) => tempDirIn(t, 'tightpng-cli-');

// A tree with PNGs to shrink, one already optimal, and files that are not PNGs.
function makeTree(dir) {
  const files = {
    'a.png': rgbaPng(16, 16),
    'sub/b.PNG': rgbaPng(12, 10, (x, y) => [pattern(x, y, 2), y * 20, 0, 255]),
    'sub/deeper/c.png': noisyPng(16),
  };
  files['optimal.png'] = tightpng.optimizeZopfliPngSync(rgbaPng(9, 9), { iterations: 1 });
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), bytes);
  }
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'not an image');
  return files;
}

const read = (dir, name) => fs.readFileSync(path.join(dir, name));
const leftovers = (dir) => fs.readdirSync(dir, { recursive: true }).filter((n) => n.includes('.tightpng-tmp-'));

test('in place: smaller files replace the originals, keeping their permission bits', (t) => {
  const dir = tempDir(t);
  const files = makeTree(dir);
  fs.chmodSync(path.join(dir, 'a.png'), 0o640);
  const past = new Date('2020-01-01T00:00:00Z');
  fs.utimesSync(path.join(dir, 'optimal.png'), past, past);
  const r = tightpngCli([...FAST, dir, path.join(dir, 'a.png')]);
  assert.equal(r.status, 0, r.stderr);
  for (const [name, original] of Object.entries(files)) {
    const now = read(dir, name);
    assert.ok(now.length <= original.length, name);
    assert.ok(samePixels(original, now), name);
  }
  assert.ok(read(dir, 'a.png').length < files['a.png'].length);
  assert.equal(fs.statSync(path.join(dir, 'a.png')).mode & 0o777, 0o640);
  assert.deepEqual(read(dir, 'optimal.png'), files['optimal.png']);
  assert.equal(fs.statSync(path.join(dir, 'optimal.png')).mtimeMs, past.getTime(), 'an unchanged file is not rewritten');
  assert.match(r.stderr, /3 optimised, 1 unchanged, 0 skipped, 0 failed; .* saved\) in /);
  assert.deepEqual(leftovers(dir), []);
});

test('--out-dir writes the complete set under DIR and leaves the sources alone', (t) => {
  const dir = tempDir(t);
  const src = path.join(dir, 'src');
  const out = path.join(dir, 'out');
  const files = makeTree(src);
  const r = tightpngCli([...FAST, '-d', out, src]);
  assert.equal(r.status, 0, r.stderr);
  for (const [name, original] of Object.entries(files)) {
    assert.deepEqual(read(src, name), original, `source ${name} untouched`);
    assert.ok(samePixels(original, read(out, name)), `${name} written`);
  }
  assert.deepEqual(read(out, 'optimal.png'), files['optimal.png']);
  assert.ok(!fs.existsSync(path.join(out, 'notes.txt')));
});

test('--dry-run writes nothing; --json gives one record per file', (t) => {
  const dir = tempDir(t);
  const files = makeTree(dir);
  fs.writeFileSync(path.join(dir, 'broken.png'), 'not a png');
  const r = tightpngCli([...FAST, '--dry-run', '--json', dir]);
  assert.equal(r.status, 1, 'a failed file makes the status 1');
  for (const [name, original] of Object.entries(files)) assert.deepEqual(read(dir, name), original);
  const records = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(records.length, 5);
  const byName = Object.fromEntries(records.map((rec) => [path.relative(dir, rec.path), rec]));
  assert.equal(byName['a.png'].status, 'would-optimize', 'a dry run says what would happen');
  assert.equal(byName['a.png'].before, files['a.png'].length);
  assert.ok(byName['a.png'].after < byName['a.png'].before);
  assert.equal(byName['optimal.png'].status, 'unchanged');
  assert.equal(byName['broken.png'].status, 'failed');
  assert.equal(byName['broken.png'].error, 'Decoding error 27: PNG file is smaller than a PNG header');
  for (const rec of records) assert.deepEqual(Object.keys(rec), ['path', 'before', 'after', 'status', 'error', 'ms']);
  assert.equal(r.stderr, '', 'no summary with --json');
});

test('a failing file among good ones: reported with its path, the others done, status 1', (t) => {
  const dir = tempDir(t);
  const files = makeTree(dir);
  fs.writeFileSync(path.join(dir, 'broken.png'), Buffer.from(files['a.png']).fill(7, 40));
  // One bit of the image data flipped under its checksum; a file cut short.
  const flipped = Buffer.from(files['a.png']);
  flipped[45] ^= 1;
  fs.writeFileSync(path.join(dir, 'flipped.png'), flipped);
  fs.writeFileSync(path.join(dir, 'cut.png'), files['a.png'].subarray(0, files['a.png'].length - 30));
  const r = tightpngCli([...FAST, dir]);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /broken\.png: Decoding error \d+: /);
  // The module's message as it is, then the cause in plain words.
  assert.match(r.stderr, /flipped\.png: Decoding error 57: invalid CRC encountered \(checking CRC can be disabled\) \(a chunk's checksum is wrong\)$/m);
  assert.match(r.stderr, /cut\.png: Decoding error 64: the length of the END symbol 256 in the Huffman tree is 0 \(the image data is cut short or damaged\)$/m);
  assert.ok(read(dir, 'a.png').length < files['a.png'].length);
});

// Every file and folder under `dir` with its bytes, to show nothing was touched.
const snapshot = (dir) => fs.readdirSync(dir, { recursive: true }).sort().map((name) => {
  const file = path.join(dir, name);
  return [name, fs.statSync(file).isFile() ? fs.readFileSync(file).toString('hex') : 'folder'];
});

// Each refused before any work, run in the folder the tree is in:
// [arguments, what stderr says]
const USAGE_ERRORS = [
  [[], /no file or directory given/],
  [['--iteration', '3', '.'], /^tightpng: unknown option --iteration \(did you mean --iterations\?\)$/m],
  [['--fast', '.'], /^tightpng: unknown option --fast$/m],
  [['--iterations'], /^tightpng: --iterations needs a value$/m],
  [['--iterations', '0', '.'], /--iterations takes a whole number from 1 to 2147483647, not '0'/],
  [['--iterations', '-1', '.'], /--iterations takes a whole number from 1 to 2147483647, not '-1'/],
  [['--iterations', 'many', '.'], /--iterations takes a whole number/],
  [['--iterations', '4294967296', '.'], /--iterations takes a whole number from 1 to 2147483647/],
  [['--iterations', '99999999999999999999', '.'], /--iterations takes a whole number/],
  [['--jobs', '-2', '.'], /--jobs takes a whole number from 1 to 1024, not '-2'/],
  [['--max-pixels', '-5', '.'], /--max-pixels takes a whole number from 0 to/],
  [['--max-pixels', '1e6', '.'], /--max-pixels takes a whole number/],
  [['--keep-chunks', 'tEXt,toolong', '.'], /--keep-chunks takes four-letter chunk names/],
  [['--keep-chunks', '', '.'], /--keep-chunks/],
  [['--keep-chunks', 'gama', '.'], /third in upper case/],
  [['--timeout', '0', '.'], /--timeout takes a number of seconds above 0 and up to 86400, such as 30 or 2\.5, not '0'/],
  [['--timeout', '1e3', '.'], /--timeout takes a number of seconds/],
  [['--filters', '0q', '-'], /--filters takes letters of 01234mepb, not '0q'/],
  [['--memory', '4X', 'a.png'], /--memory takes a size such as 4G/],
  [['--memory', '0', 'a.png'], /at least 1 byte/],
  [['a.png', '--memory'], /--memory needs a value/],
  [['--shard', '4/3', '.'], /--shard takes I\/N with 1 <= I <= N, such as 2\/4, not '4\/3'/],
  [['--stdout', 'a.png', 'a.png'], /--stdout takes exactly one file/],
  // -o and --level are the level; a bare number for a folder gets a hint.
  [['--out-dir', '2', 'a.png'], /--out-dir takes a directory, not the number '2': the level is -o 2 or --level 2; for a folder of that name write \.\/2/],
  [['-d', '3', 'a.png'], /not the number '3'/],
  [['-o', '12', 'a.png'], /-o\/--level takes a level from 0 to 9 \(or max\), not '12'/],
  [['-o', 'fast', 'a.png'], /not 'fast'/],
  [['--best', '-o', '3', 'a.png'], /--best is level 9, so it does not go with --level 3/],
  [['--check', '-d', 'out', '.'], /--check writes nothing, so --out-dir does not go with it/],
  // Output folders that cannot hold the results.
  [['-d', '', 'a'], /--out-dir takes a directory, not an empty name/],
  [['-d', 'out', 'a/x.png', 'b/x.png'], /would both be written to/],
  [['-d', 'out', 'a', 'b'], /would both be written to/],
  [['-d', 'plain-file', 'a'], /exists and is not a directory/],
  // One rule for arguments that hold no PNG: a path that names nothing, or
  // a folder with none below it, even beside arguments that do.
  [['no-png-here'], /^tightpng: no PNG file found in .*no-png-here$/m],
  [['.', 'no-png-here'], /^tightpng: no PNG file found in .*no-png-here$/m],
  [['.', 'missing.png'], /^tightpng: .*missing\.png: no such file or directory$/m],
  [['missing'], /^tightpng: .*missing: no such file or directory$/m],
  [['--stdout', 'missing.png'], /^tightpng: .*missing\.png: no such file or directory$/m],
];

test('usage errors: status 2, a clear message and the hint, nothing touched', (t) => {
  const dir = tempDir(t);
  makeTree(dir);
  for (const [name, size] of [['a', 16], ['b', 12]]) {
    fs.mkdirSync(path.join(dir, name));
    fs.writeFileSync(path.join(dir, name, 'x.png'), rgbaPng(size, size));
  }
  fs.writeFileSync(path.join(dir, 'plain-file'), 'x');
  fs.mkdirSync(path.join(dir, 'no-png-here'));
  fs.writeFileSync(path.join(dir, 'no-png-here', 'notes.txt'), 'not an image');
  const before = snapshot(dir);
  for (const [args, message] of USAGE_ERRORS) {
    const r = tightpngCli(args, { cwd: dir, input: '' });
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, message, args.join(' '));
    assert.match(r.stderr, /Try 'tightpng --help'/, args.join(' '));
  }
  assert.deepEqual(snapshot(dir), before, 'no file written, no folder made');
  assert.match(tightpngCli(['--help']).stdout, /^Usage: tightpng/);
  assert.equal(tightpngCli(['--version']).stdout.trim(), require('../package.json').version);
});

test("oxipng's options: those that mean one of ours exactly are taken as it, the others say what to do", () => {
  const { parseCommandLine, UsageError } = require('../lib/cli/args');
  const parse = (args) => {
    const argv = ['x.png', ...args];
    return parseCommandLine(argv, (indexes) => indexes.map((i) => Buffer.from(argv[i])));
  };
  const CASES = [
    [['-p'], ['--preserve']],
    [['-P'], ['--dry-run']],
    [['--pretend'], ['--dry-run']],
    [['-a'], ['--lossy-transparent']],
    [['--alpha'], ['--lossy-transparent']],
    [['-r'], []],
    [['--recursive'], []],
    [['--strip', 'all'], ['--strip-all']],
    [['--strip=all', '--keep-chunks', 'tEXt'], ['--strip-all', '--keep-chunks', 'tEXt']],
    [['-rPp'], ['--dry-run', '--preserve']],
    [['--timeout', '2.5'], null, (c) => c.options.timeout === 2500],
    [['--timeout', '0.0001'], null, (c) => c.options.timeout === 1],
    [['--strip', 'safe'], /^--strip safe is oxipng's --strip safe; tightpng strips by default, keeping only iCCP, sRGB, gAMA, cHRM, cICP and eXIf: leave it out \(add --keep-chunks pHYs/],
    [['-s'], /^-s is oxipng's --strip safe; tightpng strips by default/],
    [['--strip', 'tEXt,zTXt'], /^--strip takes only 'all' \(the same as --strip-all\), not 'tEXt,zTXt': .* name those to keep with --keep-chunks$/],
    [['--strip'], /^--strip needs a value: --strip all is --strip-all$/],
    [['-i', '0'], /^-i has no equivalent: tightpng writes its results without interlacing \(as oxipng's -i 0\), but an interlaced file stays interlaced where that is smaller/],
    [['--interlace', '1'], /^--interlace has no equivalent/],
    [['--fix'], /^--fix has no equivalent: tightpng always reads past damage in the chunks it drops/],
    [['--force'], /^--force has no equivalent: tightpng never writes a result larger than its input/],
  ];
  for (const [args, same, check] of CASES) {
    const name = args.join(' ');
    if (same instanceof RegExp) {
      assert.throws(() => parse(args), (e) => e instanceof UsageError && same.test(e.message), name);
    } else if (same) {
      assert.deepEqual(parse(args), parse(same), name);
    } else {
      assert.ok(check(parse(args)), name);
    }
  }
  assert.match(tightpngCli(['--help']).stdout, /^oxipng's options: -P\/--pretend is --dry-run, -a\/--alpha --lossy-transparent,$/m);
});

test('--timeout: a file whose job runs longer is written with what was found by then, named, and not cached', (t) => {
  const dir = tempDir(t);
  // At level 6 and 500 iterations on one thread, over ten seconds for the
  // noisy image, its first stage (by libdeflate) well under 100 ms; the
  // other file is left as it is at once (a second gAMA chunk, which decoders
  // may read differently).
  const slow = noisyPng(128);
  const small = rgbaPng(6, 6);
  const gama = chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f]));
  const quick = Buffer.concat([small.subarray(0, 33), gama, gama, small.subarray(33)]);
  fs.writeFileSync(path.join(dir, 'slow.png'), slow);
  fs.writeFileSync(path.join(dir, 'quick.png'), quick);
  // The sanitizers slow the first stage by tens of times, and the rest more.
  const seconds = SANITIZED ? 20 : 3;
  const args = ['-o', '6', '--iterations', '500', '--threads', '1', '--timeout', String(seconds), '--cache-location', path.join(dir, 'cache'), dir];
  const r = tightpngCli(args);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stderr, new RegExp(`^tightpng: 1 file stopped at --timeout ${seconds}, with the smallest verified result found by then \\(or as it was\\): \\S*slow\\.png$`, 'm'));
  assert.ok(read(dir, 'slow.png').length < slow.length, 'the first stage\'s result is written');
  assert.ok(samePixels(slow, read(dir, 'slow.png')));
  // Again: the file done is known, the one stopped short is tried again.
  const json = tightpngCli(['--json', '-n', ...args]);
  const records = Object.fromEntries(json.stdout.trim().split('\n').map((l) => JSON.parse(l)).map((rec) => [path.basename(rec.path), rec]));
  assert.equal(records['slow.png'].timedOut, true);
  assert.equal(records['slow.png'].cached, false);
  assert.equal('timedOut' in records['quick.png'], false);
  assert.equal(records['quick.png'].cached, true);
});

// A run of `files` ([weight, seconds] each, largest first) on `jobs` jobs
// under a clock the test moves: the time left the progress line shows each
// second, beside the truth.
function timesLeft(files, jobs) {
  const { Report } = require('../lib/cli/report');
  let now = 0;
  const written = [];
  const stderr = { isTTY: true, columns: 200, on() {}, write: (text) => written.push(text) };
  const total = files.reduce((sum, [weight]) => sum + weight, 0);
  const report = new Report(files.length, { quiet: false, json: false, jobs }, { stdout: { on() {}, write() {} }, stderr },
    total, () => now);
  clearInterval(report.timer);
  const queue = [...files];
  const running = [];
  const start = () => {
    const file = queue.shift();
    if (!file) return;
    running.push({ file, since: now, end: now + file[1] * 1000 });
    report.begin(file, file[0]);
  };
  for (let j = 0; j < jobs; j++) start();
  const shown = [];
  for (; running.length > 0; now += 100) {
    for (const job of running.filter((j) => j.end <= now)) {
      running.splice(running.indexOf(job), 1);
      report.add({ path: 'x.png', before: 2, after: 1, status: 'optimized', error: null, ms: now - job.since }, job.file[0], job.file);
      start();
    }
    if (now % 1000 === 0) {
      written.length = 0;
      report.progress();
      const m = /about (?:(\d+) min )?([\d.]+) s left/.exec(written.join(''));
      if (m) shown.push({ at: now / 1000, left: Number(m[1] || 0) * 60 + Number(m[2]) });
    }
  }
  return shown.map((s) => ({ ...s, truth: now / 1000 - s.at }));
}

test('the time left: roughly right from the first file done, never jumping up by half', () => {
  // Four jobs: three large files that take long, a large one that is quick.
  const fourJobs = timesLeft([[400, 12], [300, 9], [300, 10], [200, 1.5], [100, 3], [100, 3], [100, 3], [100, 3],
    [50, 1.5], [50, 1.5]], 4);
  // 47 files on 15 jobs, the time of each by its pixels at a pace that varies.
  const many = timesLeft(Array.from({ length: 47 }, (_, i) => {
    const pixels = Math.round(2e6 / (1 + i) ** 1.3);
    return [pixels, 0.3 + (pixels / 1e5) * [0.8, 1.25, 1, 0.9, 1.1][i % 5]];
  }), 15);
  for (const [name, shown] of [['four jobs', fourJobs], ['fifteen jobs', many]]) {
    assert.ok(shown[0].left <= 2 * shown[0].truth && shown[0].left >= shown[0].truth / 2.5, `${name}: first ${JSON.stringify(shown[0])}`);
    shown.forEach((s, i) => {
      if (name === 'four jobs' && s.truth >= 3) assert.ok(s.left <= 2.5 * s.truth && s.left >= s.truth / 2.5, `${name}: ${JSON.stringify(s)}`);
      if (i > 0 && shown[i - 1].left >= 5) assert.ok(s.left < 1.5 * shown[i - 1].left, `${name}: ${shown[i - 1].left} then ${s.left}`);
    });
  }
});

test('the summary gives both sizes in one unit: bytes below 10 KiB, else KiB or MiB (1024-based)', () => {
  const { Report } = require('../lib/cli/report');
  const CASES = [
    [12698, 10146, '12.4 KiB -> 9.9 KiB'],
    [11 * 2 ** 20, 9 * 2 ** 20, '11.0 MiB -> 9.0 MiB'],
    [9000, 8000, '9000 B -> 8000 B'],
  ];
  for (const [before, after, shown] of CASES) {
    const written = [];
    const report = new Report(1, { quiet: false, json: false }, { stdout: { on() {}, write() {} }, stderr: { on() {}, write: (t) => written.push(t) } });
    report.add({ path: 'a.png', before, after, status: 'optimized', error: null, ms: 1 });
    report.finish();
    assert.ok(written.join('').includes(`; ${shown} (`), `${shown}: ${written.join('')}`);
  }
});

const WASM_BUILT = fs.existsSync(path.join(__dirname, '..', 'prebuilds', 'wasm32', 'tightpng.js'));

test('on the WebAssembly module, what it cannot copy is said once, in place and with --out-dir alike', {
  skip: process.platform === 'win32' ? 'Windows files have no extended attributes of that kind'
    : !WASM_BUILT && 'the WebAssembly module is not built (npm run build:wasm)',
}, (t) => {
  const env = { ...process.env, TIGHTPNG_WASM: '1', LD_PRELOAD: '' };
  const CASES = [
    [[], /^tightpng: running on the WebAssembly module, which cannot copy extended attributes: replaced files keep/],
    [['-d', 'out'], /^tightpng: running on the WebAssembly module, which cannot copy extended attributes: the files written under --out-dir get the sources' data and permission bits, but none of their extended attributes/],
  ];
  for (const [args, note] of CASES) {
    const dir = tempDir(t);
    for (const name of ['a.png', 'b.png']) fs.writeFileSync(path.join(dir, name), rgbaPng(12, 12));
    const r = tightpngCli([...FAST, ...args, '.'], { cwd: dir, env });
    assert.equal(r.status, 0, r.stderr);
    const notes = r.stderr.split('\n').filter((line) => /WebAssembly/.test(line));
    assert.equal(notes.length, 1, r.stderr);
    assert.match(notes[0], note);
  }
});

test('a symlink stays a symlink: the file it points to is optimised, once', (t) => {
  const dir = tempDir(t);
  const png = rgbaPng(16, 16);
  fs.mkdirSync(path.join(dir, 'real'));
  fs.writeFileSync(path.join(dir, 'real', 'target.png'), png);
  fs.symlinkSync(path.join('real', 'target.png'), path.join(dir, 'link.png'));
  fs.symlinkSync('nowhere.png', path.join(dir, 'dangling.png'));
  fs.symlinkSync('real', path.join(dir, 'linked-dir'));
  const r = tightpngCli([...FAST, '--json', dir]);
  const records = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(fs.lstatSync(path.join(dir, 'link.png')).isSymbolicLink());
  assert.ok(read(dir, 'real/target.png').length < png.length);
  assert.equal(records.filter((rec) => rec.status === 'optimized').length, 1, 'done once');
  assert.equal(records.find((rec) => rec.path.endsWith('dangling.png')).status, 'skipped');
  assert.ok(!records.some((rec) => rec.path.includes('linked-dir')), 'a symlinked directory is not followed');
  assert.equal(r.status, 0, r.stderr);
});

test('--max-pixels skips a file declaring more pixels before decoding it', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'big.png'), rgbaPng(20, 20));
  fs.writeFileSync(path.join(dir, 'small.png'), rgbaPng(10, 10));
  const r = tightpngCli([...FAST, '--max-pixels', '300', '--json', dir]);
  assert.equal(r.status, 0);
  const [big, small] = r.stdout.trim().split('\n').map((l) => JSON.parse(l)).sort((a, b) => a.path.localeCompare(b.path));
  assert.equal(big.status, 'skipped');
  assert.match(big.error, /declares 20 x 20 = 400 pixels, more than maxPixels 300 \(--max-pixels\)/);
  assert.equal(small.status, 'optimized');
  assert.deepEqual(read(dir, 'big.png'), rgbaPng(20, 20));
});

'use strict';
// The WebAssembly module (npm run build:wasm) against the native one: the same
// bytes for every kind of image, an animation and a level, at one thread and
// three; the same errors; the promise call off the event loop, and aborted.
// Each WebAssembly run is a child process loading the package with
// TIGHTPNG_WASM=1, so a hang or crash fails one test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { KINDS, KIND_WIDTH, KIND_HEIGHT, encodePng, encodeApng, pattern } = require('./png-fixtures');
const { tightpng, runNode, tempDir, SANITIZED } = require('./harness');

const root = path.join(__dirname, '..');
const built = fs.existsSync(path.join(root, 'prebuilds', 'wasm32', 'tightpng.js'));
const skip = (!built && 'the WebAssembly module is not built (npm run build:wasm)') ||
  (SANITIZED && 'the sanitizer runs test the native module');

// Runs `script` in a child that loads the package's WebAssembly module as
// `t`, with `dir` holding its files; its standard output, as JSON.
function inWasm(dir, script) {
  const r = runNode(['-e', `
    const t = require(${JSON.stringify(root)});
    const fs = require('fs');
    const path = require('path');
    const dir = ${JSON.stringify(dir)};
    (async () => { ${script} })().then((out) => console.log(JSON.stringify(out)), (e) => { console.error(e); process.exit(1); });
  `], { env: { ...process.env, TIGHTPNG_WASM: '1', LD_PRELOAD: '' } });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const frames = Array.from({ length: 4 }, (_, k) => ({
  x: 0, y: 0, w: 20, h: 14,
  pixel: (x, y) => (x >= 2 + 4 * k && x < 7 + 4 * k && y > 3 && y < 9 ? [255, 0, 0, 255] : [pattern(x, y, 0), y * 9, 40, 255]),
}));
const CASES = [
  ...KINDS.map(([name, kind]) => [name, encodePng({ width: KIND_WIDTH, height: KIND_HEIGHT, ...kind }), { iterations: 1 }]),
  ['an animation', encodeApng({ width: 20, height: 14, colorType: 6, frames }), { iterations: 1 }],
  ['level 3', encodePng({ width: 30, height: 20, colorType: 2, pixel: (x, y) => [pattern(x, y, 0), pattern(x, y, 1), 5] }), { level: 3 }],
  ['best, lossyTransparent', encodePng({ width: 9, height: 9, colorType: 6, pixel: (x, y) => [x * 20, y, 3, x > 4 ? 255 : 0] }),
    { best: true, iterations: 1, lossyTransparent: true }],
];

test('the same bytes as the native module, at one thread and three', { skip }, (t) => {
  const dir = tempDir(t);
  CASES.forEach(([, png], i) => fs.writeFileSync(path.join(dir, `${i}.png`), png));
  const options = CASES.map(([, , o]) => o);
  const out = inWasm(dir, `
    const options = ${JSON.stringify(options)};
    const sizes = [];
    for (let i = 0; i < options.length; i++) {
      const input = fs.readFileSync(path.join(dir, i + '.png'));
      for (const threads of [1, 3]) {
        const output = t.optimizeZopfliPngSync(input, { ...options[i], threads });
        fs.writeFileSync(path.join(dir, i + '-' + threads + '.out'), output);
      }
      const viaPromise = await t.optimizeZopfliPng(input, options[i]);
      fs.writeFileSync(path.join(dir, i + '-p.out'), viaPromise);
    }
    return options.length;`);
  assert.equal(out, CASES.length);
  CASES.forEach(([name, png, o], i) => {
    const native = tightpng.optimizeZopfliPngSync(png, o);
    for (const run of ['1', '3', 'p']) {
      assert.deepEqual(fs.readFileSync(path.join(dir, `${i}-${run}.out`)), native, `${name}, run ${run}`);
    }
  });
});

test('the same errors as the native module', { skip }, (t) => {
  const dir = tempDir(t);
  const calls = [
    ['not a buffer', '"png"', '{}'],
    ['options not an object', 'Buffer.alloc(10)', '5'],
    ['a bad option type', 'Buffer.alloc(10)', '{ iterations: "1" }'],
    ['a level out of range', 'Buffer.alloc(10)', '{ level: 10 }'],
    ['an unknown filter', 'Buffer.alloc(10)', '{ filters: "0x" }'],
    ['keepChunks with a number', 'Buffer.alloc(10)', '{ keepChunks: ["tEXt", 3] }'],
    ['not a PNG', 'Buffer.from("not a png at all, no")', '{}'],
  ];
  const source = `[${calls.map(([, input, options]) => `[${input}, ${options}]`).join(', ')}]`;
  const errors = inWasm(dir, `
    const out = [];
    for (const [input, options] of ${source}) {
      try { t.optimizeZopfliPngSync(input, options); out.push(null); } catch (e) { out.push([e.constructor.name, e.message]); }
      try { await t.optimizeZopfliPng(input, options); out.push(null); } catch (e) { out.push([e.constructor.name, e.message]); }
    }
    return out;`);
  // eslint-disable-next-line no-eval
  const args = eval(source);
  args.forEach(([input, options], i) => {
    let expected = null;
    try {
      tightpng.optimizeZopfliPngSync(input, options);
    } catch (e) {
      expected = [e.constructor.name, e.message];
    }
    assert.deepEqual(errors[2 * i], expected, `${calls[i][0]}, synchronous`);
    assert.deepEqual(errors[2 * i + 1], expected, `${calls[i][0]}, promise`);
  });
});

test('the promise call leaves the event loop running, and an abort stops it', { skip }, (t) => {
  const dir = tempDir(t);
  const big = encodePng({ width: 300, height: 200, colorType: 6, pixel: (x, y) => [pattern(x, y, 0), pattern(y, x, 1), x & 255, 255] });
  fs.writeFileSync(path.join(dir, 'big.png'), big);
  const out = inWasm(dir, `
    const input = fs.readFileSync(path.join(dir, 'big.png'));
    let ticks = 0;
    const timer = setInterval(() => ticks++, 5);
    const done = await t.optimizeZopfliPng(input, { iterations: 3 });
    const during = ticks;
    const controller = new AbortController();
    const started = Date.now();
    const aborted = t.optimizeZopfliPng(input, { iterations: 100, signal: controller.signal });
    setTimeout(() => controller.abort(), 30);
    let name = null;
    try { await aborted; } catch (e) { name = e.name; }
    clearInterval(timer);
    return { size: done.length, during, name, ms: Date.now() - started };`);
  assert.ok(out.size < big.length);
  assert.ok(out.during > 3, `${out.during} timer ticks while the job ran`);
  assert.equal(out.name, 'AbortError');
});

test('in a worker thread, and terminated with a job running, the process still ends', { skip }, (t) => {
  const dir = tempDir(t);
  const out = inWasm(dir, `
    const { Worker } = require('worker_threads');
    const worker = new Worker(\`
      const { parentPort } = require('worker_threads');
      const t = require(\${JSON.stringify(${JSON.stringify(root)})});
      const png = require(\${JSON.stringify(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))})}).rgbaPng(40, 40);
      parentPort.postMessage(t.optimizeZopfliPngSync(png, { iterations: 1 }).length);
      t.optimizeZopfliPng(png, { iterations: 500 });
    \`, { eval: true });
    const size = await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    const code = await new Promise((resolve) => setTimeout(() => resolve(worker.terminate()), 30));
    return { size, code };`);
  assert.ok(out.size > 0);
  assert.equal(out.code, 1);
});

// A package folder without a native module for this host: the loader falls
// back to its WebAssembly module, checked against the manifest.
test('the loader takes the WebAssembly module where no native module loads, and refuses a damaged one', { skip }, (t) => {
  const dir = tempDir(t);
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.copyFileSync(path.join(root, 'package.json'), path.join(dir, 'package.json'));
  fs.cpSync(path.join(root, 'lib'), path.join(dir, 'lib'), { recursive: true });
  fs.cpSync(path.join(root, 'prebuilds', 'wasm32'), path.join(dir, 'prebuilds', 'wasm32'), { recursive: true });
  const { WASM } = require('../scripts/build/prebuilds');
  const files = {};
  for (const name of WASM.wasm32) {
    const bytes = fs.readFileSync(path.join(dir, 'prebuilds', 'wasm32', name));
    files[name] = { size: bytes.length, sha256: require('node:crypto').createHash('sha256').update(bytes).digest('hex') };
  }
  fs.writeFileSync(path.join(dir, 'prebuilds', 'manifest.json'), JSON.stringify({ wasm32: { files } }));
  const env = { ...process.env, LD_PRELOAD: '' };
  delete env.TIGHTPNG_ADDON_PATH;
  delete env.TIGHTPNG_WASM;
  const script = `const t = require(${JSON.stringify(path.join(dir, 'index.js'))});
    const png = require(${JSON.stringify(path.join(__dirname, 'png-fixtures.js'))}).rgbaPng(10, 10);
    console.log(t.optimizeZopfliPngSync(png, { iterations: 1 }).length < png.length ? 'smaller' : 'not smaller');`;
  const ok = runNode(['-e', script], { env });
  assert.equal(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, /smaller/);
  fs.appendFileSync(path.join(dir, 'prebuilds', 'wasm32', 'tightpng.wasm'), 'x');
  const damaged = runNode(['-e', script], { env });
  assert.equal(damaged.status, 1);
  assert.match(damaged.stderr, /tightpng\.wasm is damaged: \d+ bytes with sha256 [0-9a-f]{64}/);
  assert.match(damaged.stderr, /no native module could be loaded/);
});

// The command's file operations without native handles: through
// /proc/self/fd where there is one, else by path with a check of the folder.
test('file operations without native handles refuse links and follow the folder held open', (t) => {
  const { fileOperations } = require('../lib/path-files');
  const { O_RDONLY, O_WRONLY, O_CREAT, O_EXCL } = fs.constants;
  const cases = [['through /proc/self/fd', fileOperations()], ['by path', fileOperations({ procFd: null })]];
  for (const [how, ops] of cases) {
    const dir = tempDir(t);
    fs.mkdirSync(path.join(dir, 'a'));
    fs.symlinkSync(path.join(dir, 'a'), path.join(dir, 'link'));
    fs.symlinkSync('/etc/hostname', path.join(dir, 'a', 'elsewhere.png'));
    assert.throws(() => ops.openDirectory(path.join(dir, 'link', 'b'), true), { code: /ELOOP|ENOTDIR/ }, how);
    assert.ok(!fs.existsSync(path.join(dir, 'a', 'b')), `${how}: nothing made through a link`);
    const fd = ops.openDirectory(path.join(dir, 'a', 'b'), true);
    const file = ops.openAt(fd, Buffer.from('f.png'), O_WRONLY | O_CREAT | O_EXCL, 0o600);
    fs.writeSync(file, 'new');
    fs.closeSync(file);
    assert.equal(ops.statAt(fd, 'f.png').size, '3', how);
    assert.equal(ops.statAt(fd, 'none.png'), null, how);
    ops.renameAt(fd, 'f.png', 'g.png');
    assert.deepEqual(fs.readdirSync(path.join(dir, 'a', 'b')), ['g.png'], how);
    const up = ops.openDirectory(path.join(dir, 'a'), false);
    assert.throws(() => ops.openAt(up, 'elsewhere.png', O_RDONLY), { code: 'ELOOP' }, how);
    ops.closeDirectory(up);
    // The folder moved away and a link to another put in its place.
    fs.renameSync(path.join(dir, 'a', 'b'), path.join(dir, 'moved'));
    fs.mkdirSync(path.join(dir, 'other'));
    fs.symlinkSync(path.join(dir, 'other'), path.join(dir, 'a', 'b'));
    if (how === 'by path') {
      assert.throws(() => ops.unlinkAt(fd, 'g.png'), { code: 'ELOOP' }, how);
    } else {
      ops.unlinkAt(fd, 'g.png');
      assert.deepEqual(fs.readdirSync(path.join(dir, 'moved')), [], 'the held folder, wherever it went');
    }
    assert.deepEqual(fs.readdirSync(path.join(dir, 'other')), [], `${how}: nothing done in the other folder`);
    ops.closeDirectory(fd);
  }
});

'use strict';
// The modules' bindings, called as index.js calls them: they read only the
// settings record lib/options.js makes of the options; a value that is no
// such record is a TypeError, never a crash (the native file can be required
// directly), and numbers no reader makes still give valid settings; a
// cancelled job's error carries the code by which the hosts know it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { PNG } = require('pngjs');
const { readJobArguments, FIELD } = require('../lib/options');

const root = path.join(__dirname, '..');
const nativeFile = process.env.TIGHTPNG_ADDON_PATH
  ? path.resolve(process.env.TIGHTPNG_ADDON_PATH)
  : path.join(root, 'build', 'Release', 'tightpng.node');
const wasmDir = path.join(root, 'prebuilds', 'wasm32');
const MODULES = {
  native: {
    load: () => require(nativeFile),
    skip: !fs.existsSync(nativeFile) && 'the native module is not built (npm run compile)',
  },
  WebAssembly: {
    load: () => require('../lib/wasm/host').createHost(wasmDir),
    skip: (!fs.existsSync(path.join(wasmDir, 'tightpng.js')) && 'the WebAssembly module is not built (npm run build:wasm)') ||
      (process.env.LD_PRELOAD && 'the sanitizer runs test the native module'),
  },
};

function smallPng() {
  const png = new PNG({ width: 6, height: 5 });
  for (let i = 0; i < png.data.length; i += 4) png.data.set([(i * 9) & 0xff, i & 0xff, 200, 255], i);
  return PNG.sync.write(png);
}
const input = smallPng();
const record = (options) => readJobArguments([input, options]);

test("the record's numbers are in the order the job's bindings read them", () => {
  const find = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    (e.isDirectory() ? find(path.join(dir, e.name)) : e.name === 'host_data.h' ? [path.join(dir, e.name)] : []));
  const [header] = find(path.join(root, 'src'));
  const names = [...fs.readFileSync(header, 'utf8').matchAll(/^\s+k(\w+)Field,$/gm)].map(([, n]) => n[0].toLowerCase() + n.slice(1));
  assert.deepEqual(names, Object.entries(FIELD).sort((a, b) => a[1] - b[1]).map(([key]) => key));
});

// Every module's promise call, with a cancel word set before the job starts.
for (const [name, { load, skip }] of Object.entries(MODULES)) {
  test(`${name}: a cancelled job's error has code ABORT_ERR, a failed job's no code`, { skip }, async () => {
    const module = load();
    const word = module.cancelWord ? module.cancelWord() : new Int32Array(new SharedArrayBuffer(4));
    Atomics.store(word, 0, 1);
    const cases = [
      ['cancelled', () => module.optimizeZopfliPng(input, record({ iterations: 1 }), word),
        { message: 'The operation was aborted', code: 'ABORT_ERR' }],
      ['not a PNG', () => module.optimizeZopfliPng(Buffer.from('not a PNG at all'), record({})),
        { message: /^Decoding error/, code: undefined }],
    ];
    for (const [what, call, expected] of cases) {
      const error = await call().then(() => assert.fail(`${what}: resolved`), (e) => e);
      assert.ok(error instanceof Error, what);
      assert.equal(error.name, 'Error', what);
      if (expected.message instanceof RegExp) assert.match(error.message, expected.message, what);
      else assert.equal(error.message, expected.message, what);
      assert.equal(error.code, expected.code, what);
    }
    module.releaseCancelWord?.(word);
  });
}

test('native: a value that is no settings record is a TypeError; numbers no reader makes give valid settings',
  { skip: MODULES.native.skip }, async () => {
    const native = MODULES.native.load();
    const good = record({});
    const boom = new RangeError('getter failed');
    const refused = [
      ['the options themselves', { iterations: 1 }],
      ['null', null],
      ['a number', 5],
      ['too few fields', { ...good, fields: new Int32Array(7) }],
      ['fields of another type', { ...good, fields: new Float64Array(8) }],
      ['strategies as an array', { ...good, strategies: [0] }],
      ['chunks as a string', { ...good, chunks: 'tEXt' }],
      ['a chunk name that is no string', { ...good, chunks: ['tEXt', 5] }],
    ];
    for (const [what, value] of refused) {
      assert.throws(() => native.optimizeZopfliPngSync(input, value), TypeError, what);
      await assert.rejects(native.optimizeZopfliPng(input, value), TypeError, what);
    }
    const throwing = { get fields() { throw boom; } };
    assert.throws(() => native.optimizeZopfliPngSync(input, throwing), (e) => e === boom);
    await assert.rejects(native.optimizeZopfliPng(input, throwing), (e) => e === boom);

    // Negative iterations and timeout, threads past the cores, a level below
    // -1 and a strategy number past the last.
    const odd = { fields: Int32Array.of(0, 0, 0, -5, 2 ** 31 - 1, 0, -7, -1), strategies: Uint8Array.of(255, 0), chunks: [] };
    for (const output of [native.optimizeZopfliPngSync(input, odd), await native.optimizeZopfliPng(input, odd)]) {
      assert.deepEqual(PNG.sync.read(output).data, PNG.sync.read(input).data);
    }
  });

'use strict';
// The browser entry and its page in headless Chromium, cross-origin isolated
// (threads) and not (one thread per call): PNG files dropped on the page come
// back as the native module's bytes at the command's default level, each
// with its sizes in binary units, an animation with its frame count, the
// download beside the result, a broken one as plain words, all of them as one
// zip; the entry itself gives the native module's bytes and errors, and an
// abort stops it. The page's size and frame-count helpers, in Node.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { rgbaPng, noisyPng, encodeApng } = require('./png-fixtures');
const { tightpng, tempDir, SANITIZED, ON_WASM } = require('./harness');
const { findChromium, openPage, dropFiles } = require('../scripts/page/browser');

const root = path.join(__dirname, '..');
const built = fs.existsSync(path.join(root, 'prebuilds', 'wasm32-web', 'tightpng-web.js'));
const skip = (!built && 'the browser modules are not built (npm run build:wasm)') ||
  (!findChromium() && 'no Chromium found (install chromium, or set TIGHTPNG_CHROMIUM)') ||
  (SANITIZED && 'the sanitizer runs test the native module') ||
  (ON_WASM && 'run once, beside the native module');

// Calls the entry in the page with `input` (a Buffer) and `options`; the
// output as a Buffer (with `timedOut` as the page saw it), or
// { error: { name, message, code } }.
async function callEntry(page, input, options, { abortAfterMs } = {}) {
  const result = await page.evaluate(async (b64, opts, abortAfter) => {
    const { optimizeZopfliPng } = await import('/lib/web/index.mjs');
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const controller = new AbortController();
    if (abortAfter !== null) setTimeout(() => controller.abort(), abortAfter);
    const args = opts === null ? [bytes] : [opts === 'not a buffer' ? 'x' : bytes, { ...opts, ...(abortAfter !== null ? { signal: controller.signal } : {}) }];
    if (opts?.iterations === 'a function') args[1].iterations = () => 1;
    try {
      const out = await optimizeZopfliPng(...args);
      let text = '';
      for (let i = 0; i < out.length; i += 0x8000) text += String.fromCharCode(...out.subarray(i, i + 0x8000));
      return { bytes: btoa(text), timedOut: out.timedOut };
    } catch (e) {
      return { error: { name: e.name, message: e.message, code: e.code } };
    }
  }, input.toString('base64'), options, abortAfterMs ?? null);
  if (result.bytes === undefined) return result;
  const output = Buffer.from(result.bytes, 'base64');
  if (result.timedOut !== undefined) Object.defineProperty(output, 'timedOut', { value: result.timedOut });
  return output;
}

// The native module's error for the same call, as callEntry reports it.
function nativeError(call) {
  try {
    call();
  } catch (e) {
    // As the page reports it: no key for a code there is none of.
    return JSON.parse(JSON.stringify({ error: { name: e.name, message: e.message, code: e.code } }));
  }
  assert.fail('the native call did not fail');
}

const png = rgbaPng(12, 9);
const animation = encodeApng({
  width: 8, height: 6, colorType: 6,
  frames: [0, 1, 2].map((n) => ({ w: 8, h: 6, pixel: (x, y) => [(x + n) * 30, y * 40, n * 80, 255] })),
});
// The page's own helpers, loaded once for the tests below and the page test.
let formatBytes;
let frameCount;
test.before(async () => {
  ({ formatBytes, frameCount } = await import('../page/units.mjs'));
});
const CALLS = [
  ['the default', null],
  ['level 3', { level: 3 }],
  ['filters and lossyTransparent', { iterations: 1, filters: '0me', lossyTransparent: true }],
  ['best', { iterations: 1, best: true }],
];
const ERRORS = [
  ['not a buffer', 'not a buffer', () => tightpng.optimizeZopfliPngSync('x', {})],
  ['a level out of range', { level: 10 }, () => tightpng.optimizeZopfliPngSync(png, { level: 10 })],
  ['a function for iterations', { iterations: 'a function' }, () => tightpng.optimizeZopfliPngSync(png, { iterations: () => 1 })],
  ['more pixels than maxPixels', { maxPixels: 10 }, () => tightpng.optimizeZopfliPngSync(png, { maxPixels: 10 })],
  ['a timeout out of range', { timeout: -1 }, () => tightpng.optimizeZopfliPngSync(png, { timeout: -1 })],
  ['not a PNG', {}, () => tightpng.optimizeZopfliPngSync(Buffer.from('not a png at all'), {})],
];

for (const isolated of [true, false]) {
  test(`the page and the entry, ${isolated ? 'cross-origin isolated: threads' : 'not isolated: one thread per call'}`, { skip }, async (t) => {
    const { page, close } = await openPage({ isolated });
    t.after(close);
    assert.equal(await page.evaluate(async () => (await import('/lib/web/index.mjs')).threaded), isolated);

    await t.test('dropped files: the native module\'s bytes at level 4, sizes in KiB, frames counted, the download with the result, ' +
      'plain words for a broken one, all in one zip', async () => {
      assert.equal(await page.$eval('#level', (select) => select.value), '4');
      assert.deepEqual(await page.$$eval('#level option', (options) => options.map((o) => o.value)),
        ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ''], 'every level, and the library\'s default');
      assert.match(await page.$eval('.settings', (p) => p.textContent), /Level 4 is the tightpng command's default level/);
      const dir = tempDir(t);
      const files = { 'sample.png': fs.readFileSync(path.join(root, 'examples', 'sample.png')), 'noise.png': noisyPng(24),
        'moving.png': animation, 'broken.png': Buffer.from('this is not a PNG') };
      for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), bytes);
      const session = await page.createCDPSession();
      const downloads = path.join(dir, 'downloads');
      await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
      const rows = await dropFiles(page, Object.keys(files).map((name) => path.join(dir, name)));
      const byName = Object.fromEntries(rows.map((row) => [row.name, row]));
      for (const name of ['sample.png', 'noise.png', 'moving.png']) {
        const row = byName[name];
        assert.ok(row.done, row.state);
        assert.deepEqual(row.bytes, tightpng.optimizeZopfliPngSync(files[name], { level: 4 }), name);
        assert.equal(row.downloadIn, 1, `${name}: the download is in the result's figure`);
        const [before, after] = [files[name].length, row.bytes.length];
        assert.ok(row.state.startsWith(after < before ? `${formatBytes(before)} → ${formatBytes(after, before)}, ` :
          `${formatBytes(before)}: already as small as it gets`), `${name}: ${row.state}`);
      }
      assert.equal(byName['moving.png'].kind, 'animation, 3 frames');
      assert.equal(byName['sample.png'].kind, '');
      assert.equal(byName['broken.png'].done, false);
      assert.match(byName['broken.png'].state, /^failed: not a PNG file/);

      await page.click('#all');
      const zipFile = path.join(downloads, 'tightpng-optimised.zip');
      for (let i = 0; i < 100 && !fs.existsSync(zipFile); i++) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(storedEntries(fs.readFileSync(zipFile)),
        { 'sample.png': byName['sample.png'].bytes, 'noise.png': byName['noise.png'].bytes, 'moving.png': byName['moving.png'].bytes });
    });

    await t.test('the entry: the native module\'s bytes with each option', async () => {
      for (const [name, options] of CALLS) {
        const want = options === null ? tightpng.optimizeZopfliPngSync(png) : tightpng.optimizeZopfliPngSync(png, options);
        assert.deepEqual(await callEntry(page, png, options), want, name);
      }
    });

    await t.test('the entry: the native module\'s errors', async () => {
      for (const [name, options, native] of ERRORS) {
        const input = name === 'not a PNG' ? Buffer.from('not a png at all') : png;
        assert.deepEqual(await callEntry(page, input, options), nativeError(native), name);
      }
    });

    await t.test('past its timeout, a call gives what it had, marked timedOut', async () => {
      const input = noisyPng(64);
      const out = await callEntry(page, input, { level: 9, timeout: 1 });
      assert.equal(out.timedOut, true);
      assert.deepEqual(out, input);
      assert.equal((await callEntry(page, png, { level: 2, timeout: 60000 })).timedOut, undefined);
    });

    await t.test('an abort stops a call, and the next call works', async () => {
      const started = Date.now();
      const aborted = await callEntry(page, noisyPng(48), { iterations: 2 ** 31 - 1 }, { abortAfterMs: 300 });
      assert.deepEqual(aborted, { error: { name: 'AbortError', message: 'The operation was aborted', code: 'ABORT_ERR' } });
      assert.ok(Date.now() - started < 20000, 'stopped promptly');
      assert.deepEqual(await callEntry(page, png, { iterations: 1 }), tightpng.optimizeZopfliPngSync(png, { iterations: 1 }));
    });
  });
}

// The entries of a zip whose files are stored (not compressed): name to bytes.
function storedEntries(zip) {
  const entries = {};
  for (let p = 0; zip.readUInt32LE(p) === 0x04034b50;) {
    assert.equal(zip.readUInt16LE(p + 8), 0, 'stored');
    const size = zip.readUInt32LE(p + 18);
    const nameLength = zip.readUInt16LE(p + 26);
    const name = zip.toString('utf8', p + 30, p + 30 + nameLength);
    entries[name] = zip.subarray(p + 30 + nameLength, p + 30 + nameLength + size);
    p += 30 + nameLength + size;
  }
  return entries;
}

test('the page\'s sizes are in binary units, as the command writes them; bytes below 10 KiB', () => {
  for (const [n, scale, want] of [
    [0, undefined, '0 B'], [10239, undefined, '10239 B'], [10240, undefined, '10.0 KiB'], [329895, undefined, '322.2 KiB'],
    [10 * 1048576, undefined, '10.0 MiB'], [10146, 12700, '9.9 KiB'],
  ]) assert.equal(formatBytes(n, scale), want, `${n} at the scale of ${scale}`);
});

test('the page reads an animation\'s frame count from its acTL chunk; none for a still image or other bytes', () => {
  for (const [name, bytes, want] of [
    ['an animation of 3 frames', animation, 3], ['a still image', png, null], ['not a PNG', Buffer.from('acTL acTL acTL acTL'), null],
    ['cut short in its acTL chunk', animation.subarray(0, animation.indexOf('acTL') + 6), null], ['empty', Buffer.alloc(0), null],
  ]) assert.equal(frameCount(new Uint8Array(bytes)), want, name);
});

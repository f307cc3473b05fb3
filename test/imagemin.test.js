'use strict';
// The imagemin plugin, through the real imagemin package.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { once } = require('node:events');
const { rgbaPng, samePixels } = require('./png-fixtures');
const { badChecksum, TOO_LARGE, TOO_LARGE_MESSAGE, commandBytes } = require('./plugin-fixtures');

test('imagemin with the plugin: PNGs smaller with the same pixels and the command\'s bytes, other files untouched', async (t) => {
  const { default: imagemin } = await import('imagemin');
  const { default: tightpng } = await import('tightpng/imagemin');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-imagemin-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const png = rgbaPng(16, 16);
  // A JPEG's first bytes, which imagemin recognises as one.
  const jpeg = Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==', 'base64');
  fs.writeFileSync(path.join(dir, 'a.png'), png);
  fs.writeFileSync(path.join(dir, 'b.jpg'), jpeg);
  const out = path.join(dir, 'out');
  const results = await imagemin([`${dir}/*.{png,jpg}`], { destination: out, plugins: [tightpng()] });
  assert.equal(results.length, 2);
  const optimised = fs.readFileSync(path.join(out, 'a.png'));
  assert.ok(optimised.length < png.length);
  assert.ok(samePixels(png, optimised));
  assert.deepEqual(optimised, commandBytes(t, png), "the command's bytes");
  assert.deepEqual(fs.readFileSync(path.join(out, 'b.jpg')), jpeg);
  // level null: the library's default, the chunks that set how an image looks kept.
  const { optimizeZopfliPngSync } = require('tightpng');
  const { APPEARANCE_CHUNKS } = require('../lib/plugins/options');
  assert.deepEqual(await tightpng({ level: null, iterations: 1 })(png), optimizeZopfliPngSync(png, { iterations: 1, keepChunks: APPEARANCE_CHUNKS }));
  // CommonJS too.
  assert.equal(typeof require('tightpng/imagemin'), 'function');
});

test('imagemin plugin: a damaged PNG rejects with its plain cause, or with badAsset "warn" comes back with a warning; one over the pixel limit comes back with a warning', async () => {
  const tightpng = require('tightpng/imagemin');
  const bad = badChecksum();
  const CHECKSUM = "Decoding error 57: invalid CRC encountered (checking CRC can be disabled) (a chunk's checksum is wrong)";
  const cases = [
    { input: bad, rejects: CHECKSUM },
    { input: bad, options: { badAsset: 'warn' }, warning: `tightpng: a damaged PNG kept as it was: ${CHECKSUM}` },
    { input: TOO_LARGE, warning: `tightpng: a PNG skipped: ${TOO_LARGE_MESSAGE} (the plugin's maxPixels option; 0 for no limit)` },
  ];
  for (const { input, options, rejects, warning } of cases) {
    const what = `${input === bad ? 'damaged' : 'too large'} with ${JSON.stringify(options)}`;
    const plugin = tightpng(options);
    if (rejects) {
      await assert.rejects(plugin(input), { message: rejects }, what);
      continue;
    }
    const warned = once(process, 'warning');
    assert.deepEqual(await plugin(input), input, what);
    const [w] = await warned;
    assert.equal(w.message, warning, what);
  }
  assert.throws(() => tightpng({ badAsset: 'ignore' }), { name: 'TypeError', message: "Wrong type for option 'badAsset': expected 'fail' or 'warn'" });
});

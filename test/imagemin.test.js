'use strict';
// The imagemin plugin, through the real imagemin package.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { rgbaPng, samePixels } = require('./fixtures');

test('imagemin with the plugin: PNGs smaller with the same pixels, other files untouched', async (t) => {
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
  const results = await imagemin([`${dir}/*.{png,jpg}`], { destination: out, plugins: [tightpng({ iterations: 1 })] });
  assert.equal(results.length, 2);
  const optimised = fs.readFileSync(path.join(out, 'a.png'));
  assert.ok(optimised.length < png.length);
  assert.ok(samePixels(png, optimised));
  assert.deepEqual(fs.readFileSync(path.join(out, 'b.jpg')), jpeg);
  const damaged = Buffer.from(png).fill(7, 40);
  await assert.rejects(tightpng({ iterations: 1 })(damaged), /^Error: Decoding error/);
  // CommonJS too.
  assert.equal(typeof require('tightpng/imagemin'), 'function');
});

'use strict';
// The build-tool plugins, each through the real tool in a small app: webpack 5
// with image-minimizer-webpack-plugin, and Vite. PNGs come out smaller with
// the same pixels, the chunks that set how they look kept unless stripped.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { rgbaPng, chunk, chunkTypes, samePixels, runNode, tempDir } = require('./fixtures');

const root = path.join(__dirname, '..');
const GAMMA = chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f]));
// An image with a gamma chunk, which sets how it looks.
const withGamma = (w, h) => {
  const png = rgbaPng(w, h);
  return Buffer.concat([png.subarray(0, 33), GAMMA, png.subarray(33)]);
};
const JPEG = Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==', 'base64');

// A folder whose node_modules holds this package and the tools it is tested with.
function app(t, tools, files) {
  const dir = tempDir(t, 'tightpng-plugin-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tightpng'), 'dir');
  for (const tool of tools) fs.symlinkSync(path.join(root, 'node_modules', tool), path.join(dir, 'node_modules', tool), 'dir');
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), content);
  }
  return dir;
}

function assertOptimised(before, after, { gamma = true } = {}) {
  assert.ok(after.length < before.length, `${after.length} bytes, not smaller than ${before.length}`);
  assert.ok(samePixels(before, after), 'the same pixels');
  assert.equal(chunkTypes(after).includes('gAMA'), gamma, gamma ? 'gAMA kept' : 'gAMA stripped');
}

test('webpack 5 with image-minimizer-webpack-plugin: PNGs optimised, other images passed through', (t) => {
  const image = withGamma(16, 16);
  const dir = app(t, ['webpack', 'image-minimizer-webpack-plugin'], {
    'src/index.js': "import a from './a.png';\nimport b from './b.png';\nimport c from './c.jpg';\nconsole.log(a, b, c);\n",
    'src/a.png': image,
    'src/b.png': rgbaPng(12, 12),
    'src/c.jpg': JPEG,
    'build.js': `
      const webpack = require('webpack');
      const ImageMinimizerPlugin = require('image-minimizer-webpack-plugin');
      const minimizer = (options) => new ImageMinimizerPlugin({
        test: /\\.(png|jpe?g)$/i,
        minimizer: { implementation: require('tightpng/webpack'), options },
      });
      const config = (out, options) => ({
        mode: 'production', context: __dirname, entry: './src/index.js',
        output: { path: require('path').join(__dirname, out), assetModuleFilename: '[name][ext]' },
        module: { rules: [{ test: /\\.(png|jpe?g)$/i, type: 'asset/resource' }] },
        optimization: { minimizer: [minimizer(options)] },
      });
      webpack([config('dist', { iterations: 1, threads: 2 }), config('stripped', { iterations: 1, stripAll: true })], (error, stats) => {
        if (error || stats.hasErrors()) {
          console.error(error || stats.toString());
          process.exit(1);
        }
      });`,
  });
  const r = runNode([path.join(dir, 'build.js')], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  assertOptimised(image, fs.readFileSync(path.join(dir, 'dist', 'a.png')));
  assertOptimised(rgbaPng(12, 12), fs.readFileSync(path.join(dir, 'dist', 'b.png')), { gamma: false });
  assert.deepEqual(fs.readFileSync(path.join(dir, 'dist', 'c.jpg')), JPEG);
  assertOptimised(image, fs.readFileSync(path.join(dir, 'stripped', 'a.png')), { gamma: false });
});

// Vite bundles with rolldown, whose native threads are not built for
// ThreadSanitizer and report races of their own under its preloaded runtime.
const UNDER_TSAN = /libtsan/.test(process.env.LD_PRELOAD || '');

test('Vite: the PNGs of the bundle and of the public folder optimised, with a cache', {
  skip: UNDER_TSAN ? "rolldown's own threads are not built for ThreadSanitizer; the other runs build with Vite" : false,
}, (t) => {
  const image = withGamma(16, 16);
  const publicImage = rgbaPng(20, 10);
  const dir = app(t, ['vite'], {
    'index.html': '<!doctype html><script type="module" src="/main.js"></script>\n',
    'main.js': "import a from './a.png';\ndocument.body.append(a);\n",
    'a.png': image,
    'public/icons/p.png': publicImage,
    'build.mjs': `
      import { build } from 'vite';
      import tightpng from 'tightpng/vite';
      await build({ root: import.meta.dirname ?? new URL('.', import.meta.url).pathname, logLevel: 'silent',
        build: { assetsInlineLimit: 0 }, plugins: [tightpng({ iterations: 1 })] });`,
  });
  const r = runNode([path.join(dir, 'build.mjs')], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  const assets = fs.readdirSync(path.join(dir, 'dist', 'assets')).filter((n) => n.endsWith('.png'));
  assert.equal(assets.length, 1);
  assertOptimised(image, fs.readFileSync(path.join(dir, 'dist', 'assets', assets[0])));
  assertOptimised(publicImage, fs.readFileSync(path.join(dir, 'dist', 'icons', 'p.png')), { gamma: false });
  assert.deepEqual(fs.readFileSync(path.join(dir, 'public', 'icons', 'p.png')), publicImage, 'the public folder untouched');
  const cache = path.join(dir, 'node_modules', '.vite', 'tightpng');
  assert.equal(fs.readdirSync(cache).length, 2, 'both results cached');
  // A rebuild takes them from the cache.
  const again = runNode([path.join(dir, 'build.mjs')], { cwd: dir });
  assert.equal(again.status, 0, again.stderr);
  assertOptimised(publicImage, fs.readFileSync(path.join(dir, 'dist', 'icons', 'p.png')), { gamma: false });
});

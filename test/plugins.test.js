'use strict';
// The build-tool plugins, each through the real tool in a small app: webpack 5
// with image-minimizer-webpack-plugin, and Vite. PNGs come out smaller with
// the same pixels and the command's bytes, the chunks that set how they look
// kept unless stripped; a damaged file is named once, with its plain cause,
// and fails the build or is kept as it was; an image declaring more than
// the command's pixel limit is kept with a warning; no build leaves a
// temporary file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { stripVTControlCharacters } = require('node:util');
const { rgbaPng, chunk, chunkTypes, samePixels } = require('./png-fixtures');
const { runNode } = require('./harness');
const { badChecksum, cutShort, TOO_LARGE, TOO_LARGE_MESSAGE, commandBytes, app, temporaryFiles } = require('./plugin-fixtures');

const GAMMA = chunk('gAMA', Buffer.from([0, 0, 0xb1, 0x8f]));
// An image with a gamma chunk, which sets how it looks.
const withGamma = (w, h) => {
  const png = rgbaPng(w, h);
  return Buffer.concat([png.subarray(0, 33), GAMMA, png.subarray(33)]);
};
const JPEG = Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==', 'base64');
const CHECKSUM_CAUSE = "Decoding error 57: invalid CRC encountered (checking CRC can be disabled) (a chunk's checksum is wrong)";

function assertOptimised(before, after, { gamma = true } = {}) {
  assert.ok(after.length < before.length, `${after.length} bytes, not smaller than ${before.length}`);
  assert.ok(samePixels(before, after), 'the same pixels');
  assert.equal(chunkTypes(after).includes('gAMA'), gamma, gamma ? 'gAMA kept' : 'gAMA stripped');
}

// A webpack 5 build of `src/index.js` importing every file of `sources`, once
// per set of minimizer options, the assets named as their sources; prints
// each build's errors and warnings as JSON. With `watch`, the first set alone
// is built in watch mode, twice: again once index.js has changed.
function webpackApp(t, sources, optionSets, { watch = false } = {}) {
  const imports = Object.keys(sources).map((name, i) => `import f${i} from './${name}';\nconsole.log(f${i});\n`).join('');
  const files = Object.fromEntries(Object.entries(sources).map(([name, bytes]) => [`src/${name}`, bytes]));
  return app(t, ['webpack', 'image-minimizer-webpack-plugin'], {
    ...files,
    'src/index.js': imports,
    'build.js': `
      const fs = require('fs');
      const path = require('path');
      const webpack = require('webpack');
      const ImageMinimizerPlugin = require('image-minimizer-webpack-plugin');
      const config = (out, options) => ({
        mode: 'production', context: __dirname, entry: './src/index.js',
        output: { path: path.join(__dirname, out), assetModuleFilename: '[name][ext]' },
        module: { rules: [{ test: /\\.(png|jpe?g)$/i, type: 'asset/resource' }] },
        optimization: { minimizer: [new ImageMinimizerPlugin({
          test: /\\.(png|jpe?g)$/i, minimizer: { implementation: require('tightpng/webpack'), options } })] },
      });
      const sets = ${JSON.stringify(optionSets)};
      const configs = Object.entries(sets).map(([out, options]) => config(out, options));
      const said = (stats) => {
        const { errors, warnings } = stats.toJson({ all: false, errors: true, warnings: true });
        return { errors: errors.map((e) => e.message), warnings: warnings.map((e) => e.message) };
      };
      if (${watch}) {
        const rounds = [];
        const watching = webpack(configs[0]).watch({}, (error, stats) => {
          if (error) throw error;
          rounds.push(said(stats));
          if (rounds.length === 1) setTimeout(() => fs.appendFileSync(path.join(__dirname, 'src', 'index.js'), '\\n'), 300);
          else watching.close(() => console.log(JSON.stringify(rounds)));
        });
      } else {
        webpack(configs, (error, stats) => {
          if (error) throw error;
          console.log(JSON.stringify(stats.stats.map(said)));
        });
      }`,
  });
}

function buildWebpack(dir) {
  const r = runNode([path.join(dir, 'build.js')], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test('webpack 5 with image-minimizer-webpack-plugin: PNGs optimised as the command does, other images passed through', (t) => {
  const image = withGamma(16, 16);
  const dir = webpackApp(t, { 'a.png': image, 'b.png': rgbaPng(12, 12), 'c.jpg': JPEG },
    { dist: { threads: 2 }, stripped: { iterations: 1, stripAll: true } });
  const builds = buildWebpack(dir);
  assert.deepEqual(builds, [{ errors: [], warnings: [] }, { errors: [], warnings: [] }]);
  const a = fs.readFileSync(path.join(dir, 'dist', 'a.png'));
  assertOptimised(image, a);
  assert.deepEqual(a, commandBytes(t, image), 'the command\'s bytes');
  assertOptimised(rgbaPng(12, 12), fs.readFileSync(path.join(dir, 'dist', 'b.png')), { gamma: false });
  assert.deepEqual(fs.readFileSync(path.join(dir, 'dist', 'c.jpg')), JPEG);
  assertOptimised(image, fs.readFileSync(path.join(dir, 'stripped', 'a.png')), { gamma: false });
});

test('webpack: a damaged PNG is named once with its plain cause, an error or with badAsset "warn" a warning; one over the pixel limit a warning', (t) => {
  const bad = badChecksum();
  const cut = cutShort();
  const dir = webpackApp(t, { 'good.png': rgbaPng(12, 12), 'bad.png': bad, 'cut.png': cut, 'huge.png': TOO_LARGE },
    { failing: {}, warning: { badAsset: 'warn' } });
  const [failing, warning] = buildWebpack(dir);
  const skipped = `Skipped 'src/huge.png': ${TOO_LARGE_MESSAGE} (the plugin's maxPixels option; 0 for no limit)`;
  const [badSaid, cutSaid] = [failing.errors.find((e) => /bad\.png/.test(e)), failing.errors.find((e) => /cut\.png/.test(e))];
  assert.equal(failing.errors.length, 2, failing.errors.join('\n'));
  assert.ok(badSaid.endsWith(`Error with 'src/bad.png': ${CHECKSUM_CAUSE}`), badSaid);
  assert.match(cutSaid, /Error with 'src\/cut\.png': Decoding error \d+: .* \(the image data is cut short or damaged\)$/);
  assert.equal(failing.warnings.length, 1, failing.warnings.join('\n'));
  assert.ok(failing.warnings[0].endsWith(skipped), failing.warnings[0]);

  assert.deepEqual(warning.errors, []);
  assert.equal(warning.warnings.length, 3, warning.warnings.join('\n'));
  assert.ok(warning.warnings.some((w) => w.endsWith(`Kept 'src/bad.png' as it was: ${CHECKSUM_CAUSE}`)), warning.warnings.join('\n'));
  assert.ok(warning.warnings.some((w) => w.endsWith(skipped)));
  // The failing build emits nothing, as webpack does on errors.
  assert.equal(fs.existsSync(path.join(dir, 'failing')), false);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'warning', 'bad.png')), bad, 'the damaged file as it was');
  assert.deepEqual(fs.readFileSync(path.join(dir, 'warning', 'huge.png')), TOO_LARGE);
  assert.ok(fs.readFileSync(path.join(dir, 'warning', 'good.png')).length < rgbaPng(12, 12).length);
});

test('webpack in watch mode: a damaged PNG is named once in each compilation', (t) => {
  const dir = webpackApp(t, { 'good.png': rgbaPng(12, 12), 'bad.png': badChecksum() }, { dist: {} }, { watch: true });
  const rounds = buildWebpack(dir);
  assert.deepEqual(rounds.map((r) => r.errors.map((e) => e.split('\n').pop())),
    [[`Error with 'src/bad.png': ${CHECKSUM_CAUSE}`], [`Error with 'src/bad.png': ${CHECKSUM_CAUSE}`]]);
});

// Vite bundles with rolldown, whose native threads are not built for
// ThreadSanitizer and report races of their own under its preloaded runtime.
const VITE = {
  skip: /libtsan/.test(process.env.LD_PRELOAD || '') ? "rolldown's own threads are not built for ThreadSanitizer; the other runs build with Vite" : false,
};

// A Vite app importing `a.png` (when given) from main.js, with `files`
// beside; build.mjs builds it with the plugin's `options` and, when given,
// a plugin of the test's before it (`before`, the source of an object).
function viteApp(t, files, { options = {}, before = null } = {}) {
  const imports = files['a.png'] ? "import a from './a.png';\ndocument.body.append(a);\n" : '';
  return app(t, ['vite'], {
    'index.html': '<!doctype html><script type="module" src="/main.js"></script>\n',
    'main.js': imports,
    ...files,
    'build.mjs': `
      import fs from 'node:fs';
      import { build } from 'vite';
      import tightpng from 'tightpng/vite';
      await build({ root: import.meta.dirname ?? new URL('.', import.meta.url).pathname, logLevel: 'info',
        build: { assetsInlineLimit: 0 }, plugins: [${before ?? '{ name: "none" }'}, tightpng(${JSON.stringify(options)})] });`,
  });
}

const buildVite = (dir) => runNode([path.join(dir, 'build.mjs')], { cwd: dir });

const SUMMARY = /^tightpng: (\d+) optimised, (\d+) unchanged, (\d+) skipped, (\d+) failed; [\d.]+ \w+ -> [\d.]+ \w+ \(\d+\.\d% saved\) in .+$/m;

test('Vite: the PNGs of the bundle and of the public folder optimised as the command does, one line of what was done, a cache whose entries are checked', VITE, (t) => {
  const image = withGamma(16, 16);
  const publicImage = rgbaPng(20, 10);
  const dir = viteApp(t, { 'a.png': image, 'public/icons/p.png': publicImage });
  const r = buildVite(dir);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(SUMMARY.exec(r.stdout)?.slice(1), ['2', '0', '0', '0'], r.stdout);
  const assets = fs.readdirSync(path.join(dir, 'dist', 'assets')).filter((n) => n.endsWith('.png'));
  assert.equal(assets.length, 1);
  const outputs = [path.join('assets', assets[0]), path.join('icons', 'p.png')].map((n) => path.join(dir, 'dist', n));
  const first = outputs.map((file) => fs.readFileSync(file));
  assertOptimised(image, first[0]);
  assertOptimised(publicImage, first[1], { gamma: false });
  assert.deepEqual(first, [commandBytes(t, image), commandBytes(t, publicImage)], "the command's bytes");
  assert.deepEqual(fs.readFileSync(path.join(dir, 'public', 'icons', 'p.png')), publicImage, 'the public folder untouched');
  const cache = path.join(dir, 'node_modules', '.vite', 'tightpng');
  const entries = fs.readdirSync(cache).map((name) => path.join(cache, name));
  assert.equal(entries.length, 2, 'both results cached');
  // A rebuild takes them from the cache; an entry holding other bytes (here
  // another entry's, or a valid PNG of other pixels) is not used.
  const second = buildVite(dir);
  assert.equal(second.status, 0, second.stderr);
  assert.deepEqual(outputs.map((file) => fs.readFileSync(file)), first);
  const [one, other] = entries.map((file) => fs.readFileSync(file));
  fs.writeFileSync(entries[0], other);
  fs.writeFileSync(entries[1], rgbaPng(2, 2));
  const planted = buildVite(dir);
  assert.equal(planted.status, 0, planted.stderr);
  assert.deepEqual(outputs.map((file) => fs.readFileSync(file)), first, 'the planted bytes not shipped');
  assert.deepEqual(fs.readFileSync(entries[0]), one, 'the entry written afresh');
});

test('Vite: a damaged PNG in the bundle or the public folder fails the build naming it, or with badAsset "warn" is kept with a warning; one over the pixel limit is kept with a warning', VITE, async (t) => {
  const bad = badChecksum();
  const goods = Object.fromEntries(Array.from({ length: 6 }, (_, i) => [`public/g${i}.png`, rgbaPng(10 + i, 10)]));
  const cases = [
    { name: 'in the bundle', files: { 'a.png': bad }, status: 1,
      said: /could not optimise assets\/a-[\w-]+\.png \(from a\.png\): (.*)$/m, cause: CHECKSUM_CAUSE },
    { name: 'in the public folder', files: { 'public/icons/bad.png': bad, ...goods }, status: 1,
      said: /could not optimise dist\/icons\/bad\.png: (.*)$/m, cause: CHECKSUM_CAUSE },
    { name: 'two, cut short and a wrong checksum', files: { 'public/bad.png': bad, 'public/cut.png': cutShort(), ...goods }, status: 1,
      said: /could not optimise 2 PNGs:\n {2}dist\/(?:bad|cut)\.png: .*\n {2}dist\/(?:bad|cut)\.png: (.*)$/m, cause: /\((the image data is cut short or damaged|a chunk's checksum is wrong)\)$/ },
    { name: 'with badAsset "warn"', files: { 'a.png': bad, 'public/icons/bad.png': bad, ...goods }, options: { badAsset: 'warn' }, status: 0,
      said: /kept dist\/icons\/bad\.png as it was: (.*)$/m, cause: CHECKSUM_CAUSE, summary: ['6', '0', '0', '2'], kept: 'dist/icons/bad.png' },
    { name: 'over the pixel limit', files: { 'public/huge.png': TOO_LARGE, ...goods }, status: 0,
      said: /skipped dist\/huge\.png: (.*)$/m, cause: `${TOO_LARGE_MESSAGE} (the plugin's maxPixels option; 0 for no limit)`,
      summary: ['6', '0', '1', '0'], kept: 'dist/huge.png' },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const dir = viteApp(tt, c.files, { options: c.options });
      // Built twice, the second time from a warm cache.
      for (const round of ['cold', 'warm']) {
        const r = buildVite(dir);
        // Vite colours its warnings where it sees CI in the environment.
        const said = stripVTControlCharacters(`${r.stdout}${r.stderr}`);
        assert.equal(r.status, c.status, `${round}: ${said}`);
        const cause = c.said.exec(said)?.[1];
        if (typeof c.cause === 'string') assert.equal(cause, c.cause, `${round}: ${said}`);
        else assert.match(cause ?? '', c.cause, `${round}: ${said}`);
        if (c.summary) assert.deepEqual(SUMMARY.exec(r.stdout)?.slice(1), c.summary, `${round}: ${r.stdout}`);
        if (c.kept) assert.deepEqual(fs.readFileSync(path.join(dir, c.kept)), fs.readFileSync(path.join(dir, c.kept.replace(/^dist/, 'public'))));
        assert.deepEqual(temporaryFiles(dir), [], `${round}: no temporary file left`);
      }
    });
  }
});

test('Vite: no temporary file is left when replacing a file fails or the build is stopped meanwhile', VITE, async (t) => {
  // A plugin of the test's that makes the rename of every temporary file of
  // tightpng's fail, or stops the process with a signal instead.
  const fault = (what) => `{ name: 'fault', configResolved() {
    const rename = fs.promises.rename;
    fs.promises.rename = async (from, to) => {
      if (!/tightpng.*\\.tmp$/.test(String(from))) return rename(from, to);
      ${what}
    };
  } }`;
  const cases = [
    { name: 'a rename that fails', what: "throw Object.assign(new Error('EIO: i/o error, rename'), { code: 'EIO' });", status: 1,
      said: /could not write dist\/icons\/p\.png: EIO: i\/o error, rename/ },
    { name: 'SIGTERM', what: "process.kill(process.pid, 'SIGTERM'); return new Promise(() => {});", signal: 'SIGTERM' },
    { name: 'SIGINT', what: "process.kill(process.pid, 'SIGINT'); return new Promise(() => {});", signal: 'SIGINT' },
  ];
  for (const c of cases) {
    await t.test(c.name, (tt) => {
      const dir = viteApp(tt, { 'a.png': rgbaPng(16, 16), 'public/icons/p.png': rgbaPng(20, 10) }, { before: fault(c.what) });
      const r = buildVite(dir);
      assert.equal(r.signal, c.signal ?? null, r.stderr);
      if (c.status !== undefined) assert.equal(r.status, c.status, r.stderr);
      if (c.said) assert.match(r.stderr, c.said);
      assert.deepEqual(temporaryFiles(dir), []);
    });
  }
});

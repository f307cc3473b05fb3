'use strict';
// The Vite plugin: `plugins: [tightpng(options)]` in vite.config. On
// `vite build` it optimises every PNG of the bundle (as it is emitted) and of
// the public folder (once Vite has copied it into the output), each written
// only when smaller, and prints one line of what it did. Results are kept in
// Vite's cache folder, so a rebuild does not optimise the same bytes twice.
// A file the module cannot read fails the build naming it (`badAsset:
// 'warn'`: kept as it was, with a warning naming it); an image over
// `maxPixels` is kept as it was, with a warning. The options are the module's
// at the command's defaults, with the chunks that set how an image looks
// kept unless `stripAll: true`. Every hook runs on Vite's main thread.
const fs = require('fs/promises');
const os = require('os');
const path = require('path');
const { optimizeZopfliPng } = require('../../index.js');
const { isPng, moduleOptions, badAssetOption } = require('./options');
const { refusal, Tally } = require('./outcome');
const { replaceFile } = require('./replace-file');
const { ResultCache } = require('./result-cache');
const { version } = require('../../package.json');

const PNG_NAME = /\.png$/i;

// Runs `work` on every item, `limit` at once, until `signal` aborts; every
// call started has ended when this returns.
async function eachAtOnce(items, limit, signal, work) {
  const queue = [...items];
  const worker = async () => {
    for (let item; !signal.aborted && (item = queue.shift()) !== undefined; ) await work(item);
  };
  await Promise.all(Array.from({ length: Math.min(limit, queue.length) }, worker));
}

// Every *.png below `dir`, as paths relative to it.
async function pngsBelow(dir) {
  const entries = await fs.readdir(dir, { recursive: true, withFileTypes: true }).catch(() => []);
  return entries.filter((e) => e.isFile() && PNG_NAME.test(e.name))
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)));
}

// A bundle asset's name for the user: the emitted file and where it came from.
function assetLabel(asset) {
  const from = asset.originalFileNames?.[0] ?? asset.originalFileName;
  return from ? `${asset.fileName} (from ${from})` : asset.fileName;
}

function tightpng(options = {}) {
  const settings = moduleOptions(options);
  const badAsset = badAssetOption(options);
  // Neither changes a result: the bytes are the same for every thread count,
  // and an image over the limit is never optimised.
  const { threads, maxPixels, ...shaping } = settings;
  const key = JSON.stringify({ version, settings: shaping });
  let config;
  let cache;
  let tally;
  let buildFailed = false;
  // The optimisation of each input in flight, so equal files are done once.
  const inFlight = new Map();

  const warn = (context, text) => (typeof context?.warn === 'function' ? context.warn(text) : config.logger.warn(`tightpng: ${text}`));

  // The optimised bytes of `input`, from the cache when they are there.
  async function optimize(input, signal) {
    const known = await cache.get(input);
    if (known) return known;
    const result = await optimizeZopfliPng(input, { ...settings, signal });
    await cache.set(input, result);
    return result;
  }

  function optimizeOnce(input, signal) {
    const name = cache.entryName(input);
    if (!inFlight.has(name)) inFlight.set(name, optimize(input, signal).finally(() => inFlight.delete(name)));
    return inFlight.get(name);
  }

  // Optimises `items` ({ label, load(), replace(output) }; load gives the
  // bytes, or null for a file gone), several at once. A file the module
  // cannot read is reported by name: with badAsset 'fail' the others go on
  // (their results are cached for the next build) and the build then fails
  // with each such file named. Anything else stops the others, and is thrown
  // once every call has ended.
  async function optimizeAll(context, items) {
    const controller = new AbortController();
    const failures = [];
    let unexpected = null;
    const stop = (error) => {
      unexpected ??= error;
      controller.abort();
    };
    await eachAtOnce(items, os.availableParallelism(), controller.signal, async ({ label, load, replace }) => {
      const input = await load();
      if (!input) return;
      let output;
      try {
        output = isPng(input) ? await optimizeOnce(input, controller.signal) : input;
      } catch (error) {
        if (error.name === 'AbortError' && controller.signal.aborted) return;
        const why = refusal(error);
        if (!why) return stop(error);
        if (why.kind === 'skipped') {
          tally.add('skipped', input.length);
          return warn(context, `skipped ${label}: ${why.text}`);
        }
        tally.add('failed');
        if (badAsset === 'warn') return warn(context, `kept ${label} as it was: ${why.text}`);
        return failures.push(`${label}: ${why.text}`);
      }
      if (output.length >= input.length) return tally.add('unchanged', input.length);
      try {
        await replace(output);
      } catch (error) {
        return stop(new Error(`could not write ${label}: ${error.message}`, { cause: error }));
      }
      tally.add('optimised', input.length, output.length);
    });
    if (failures.length > 0) {
      buildFailed = true;
      const list = failures.length === 1 ? failures[0] : `\n  ${failures.join('\n  ')}`;
      throw new Error(`could not optimise ${failures.length === 1 ? list : `${failures.length} PNGs:${list}`}`);
    }
    if (unexpected) {
      buildFailed = true;
      throw unexpected;
    }
  }

  return {
    name: 'tightpng',
    apply: 'build',
    enforce: 'post',
    configResolved(resolved) {
      config = resolved;
      const cacheDir = path.join(resolved.cacheDir, 'tightpng');
      let told = false;
      cache = new ResultCache(cacheDir, key, (error) => {
        if (told) return;
        told = true;
        config.logger.warn(`tightpng: results are not kept in ${cacheDir}: ${error.message}`);
      });
    },
    buildStart() {
      tally = new Tally();
      buildFailed = false;
    },
    buildEnd(error) {
      if (error) buildFailed = true;
    },
    async generateBundle(_, bundle) {
      const assets = Object.values(bundle).filter((a) => a.type === 'asset' && PNG_NAME.test(a.fileName));
      await optimizeAll(this, assets.map((asset) => ({
        label: assetLabel(asset),
        load: async () => Buffer.from(asset.source),
        replace: async (output) => {
          asset.source = output;
        },
      })));
    },
    // Vite has copied the public folder by now; what came from it is
    // optimised in the output, the public folder itself left alone.
    async closeBundle(error) {
      if (error || buildFailed) return;
      if (config.publicDir && config.build.copyPublicDir !== false) {
        const outDir = path.resolve(config.root, config.build.outDir);
        const items = (await pngsBelow(config.publicDir)).map((name) => {
          const file = path.join(outDir, name);
          return {
            label: path.relative(config.root, file),
            load: () => fs.readFile(file).catch(() => null),
            replace: (output) => replaceFile(file, output),
          };
        });
        await optimizeAll(this, items);
      }
      if (tally.total > 0) config.logger.info(`tightpng: ${tally.line()}`);
    },
  };
}

module.exports = tightpng;
module.exports.default = tightpng;

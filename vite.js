'use strict';
// The Vite plugin: `plugins: [tightpng(options)]` in vite.config. On
// `vite build` it optimises every PNG of the bundle (as it is emitted) and of
// the public folder (once Vite has copied it into the output), each written
// only when smaller. Results are kept in Vite's cache folder, so a rebuild
// does not optimise the same bytes twice. The options are the module's, with
// the chunks that set how an image looks kept unless `stripAll: true`.
const crypto = require('crypto');
const fs = require('fs/promises');
const os = require('os');
const path = require('path');
const { optimizeZopfliPng } = require('./index.js');
const { isPng, moduleOptions } = require('./lib/plugins/options');
const { version } = require('./package.json');

const PNG_NAME = /\.png$/i;

// Runs `work` on every item, `limit` at once.
async function eachAtOnce(items, limit, work) {
  const queue = [...items];
  const worker = async () => {
    for (let item; (item = queue.shift()) !== undefined; ) await work(item);
  };
  await Promise.all(Array.from({ length: Math.min(limit, queue.length) }, worker));
}

// Every *.png below `dir`, as paths relative to it.
async function pngsBelow(dir) {
  const entries = await fs.readdir(dir, { recursive: true, withFileTypes: true }).catch(() => []);
  return entries.filter((e) => e.isFile() && PNG_NAME.test(e.name))
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)));
}

function tightpng(options = {}) {
  const settings = moduleOptions(options);
  const key = JSON.stringify({ version, settings });
  let config;
  let cacheDir;

  // The optimised bytes of `input`, from the cache when they are there.
  async function optimize(input) {
    if (!isPng(input)) return input;
    const name = crypto.createHash('sha256').update(key).update(input).digest('hex');
    const cached = path.join(cacheDir, `${name}.png`);
    const known = await fs.readFile(cached).catch(() => null);
    if (known) return known;
    const output = await optimizeZopfliPng(input, settings);
    await fs.mkdir(cacheDir, { recursive: true });
    const temp = `${cached}.${process.pid}.tmp`;
    await fs.writeFile(temp, output);
    await fs.rename(temp, cached);
    return output;
  }

  return {
    name: 'tightpng',
    apply: 'build',
    enforce: 'post',
    configResolved(resolved) {
      config = resolved;
      cacheDir = path.join(resolved.cacheDir, 'tightpng');
    },
    async generateBundle(_, bundle) {
      const assets = Object.values(bundle).filter((a) => a.type === 'asset' && PNG_NAME.test(a.fileName));
      await eachAtOnce(assets, os.availableParallelism(), async (asset) => {
        const input = Buffer.from(asset.source);
        const output = await optimize(input);
        if (output.length < input.length) asset.source = output;
      });
    },
    // Vite has copied the public folder by now; what came from it is
    // optimised in the output, the public folder itself left alone.
    async closeBundle() {
      if (!config.publicDir || config.build.copyPublicDir === false) return;
      const outDir = path.resolve(config.root, config.build.outDir);
      const names = await pngsBelow(config.publicDir);
      await eachAtOnce(names, os.availableParallelism(), async (name) => {
        const file = path.join(outDir, name);
        const input = await fs.readFile(file).catch(() => null);
        if (!input) return;
        const output = await optimize(input);
        if (output.length >= input.length) return;
        const temp = `${file}.tightpng-${process.pid}.tmp`;
        await fs.writeFile(temp, output);
        await fs.rename(temp, file);
      });
    },
  };
}

module.exports = tightpng;
module.exports.default = tightpng;

#!/usr/bin/env node
'use strict';
// node bench/plugin-limit.js [--files 5] [--size 16000] [--max-pixels N] [--concurrency C]
//
// A webpack 5 build (image-minimizer-webpack-plugin with tightpng/webpack)
// of `--files` PNGs of about 1 MB each that declare --size x --size pixels
// (a black image whose zlib stream of zeros lacks its last bytes: decoded
// whole before the decoder finds it cut short), at the
// plugin's default pixel limit or with `--max-pixels N` (0: no limit, as the
// plugins were before they had the command's default); `--concurrency C`
// sets both webpack's parallelism and the minimizer plugin's concurrency. The app and its
// files are made once in the temporary folder. Prints the build's wall
// seconds and the process's peak memory; pair two of these with farm-bench
// (the figures in bench/results/plugin-limit.md):
//
//   farm-bench -n 3 --timeout 900 --vs 'node bench/plugin-limit.js --max-pixels 0 --concurrency 1' \
//     -- node bench/plugin-limit.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { chunk } = require('../test/png-fixtures');

const root = path.join(__dirname, '..');
const arg = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const files = Number(arg('--files', 5));
const size = Number(arg('--size', 16000));
const maxPixels = arg('--max-pixels');
const concurrency = arg('--concurrency');

// A black RGBA image of size x size: its rows, filter byte 0 and zeros,
// deflated a row at a time, the stream's last 16 bytes left off. `tag` sets a
// tEXt chunk, so no two files are alike.
function blackPng(tag) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + size * 4);
  const deflate = zlib.createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (d) => parts.push(d));
  for (let y = 0; y < size; y++) deflate.write(row);
  return new Promise((resolve) => {
    deflate.end(() => resolve(Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', header),
      chunk('tEXt', Buffer.from(`Comment\0${tag}`, 'latin1')),
      chunk('IDAT', Buffer.concat(parts).subarray(0, -16)),
      chunk('IEND'),
    ])));
  });
}

// The app's folder, with its files made once.
async function prepare() {
  const dir = path.join(os.tmpdir(), `tightpng-bench-plugin-limit-${size}-${files}`);
  const done = path.join(dir, 'ready');
  if (fs.existsSync(done)) return dir;
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
  for (const [name, target] of [['tightpng', root], ...['webpack', 'image-minimizer-webpack-plugin'].map((m) => [m, path.join(root, 'node_modules', m)])]) {
    fs.rmSync(path.join(dir, 'node_modules', name), { force: true });
    fs.symlinkSync(target, path.join(dir, 'node_modules', name), 'dir');
  }
  const imports = [];
  for (let i = 0; i < files; i++) {
    fs.writeFileSync(path.join(dir, 'src', `p${i}.png`), await blackPng(String(i)));
    imports.push(`import p${i} from './p${i}.png';\nconsole.log(p${i});\n`);
  }
  fs.writeFileSync(path.join(dir, 'src', 'index.js'), imports.join(''));
  fs.writeFileSync(done, '');
  return dir;
}

async function main() {
  const dir = await prepare();
  const webpack = require(path.join(dir, 'node_modules', 'webpack'));
  const ImageMinimizerPlugin = require(path.join(dir, 'node_modules', 'image-minimizer-webpack-plugin'));
  const options = maxPixels === undefined ? {} : { maxPixels: Number(maxPixels) };
  const started = process.hrtime.bigint();
  const stats = await new Promise((resolve, reject) => webpack({
    mode: 'production', context: dir, entry: './src/index.js', performance: { hints: false },
    ...(concurrency === undefined ? {} : { parallelism: Number(concurrency) }),
    // Node's own hash, not webpack's WebAssembly one, whose memory does not fit under a ulimit -v cap.
    output: { path: path.join(dir, 'dist'), assetModuleFilename: '[name][ext]', hashFunction: 'sha256' },
    module: { rules: [{ test: /\.png$/i, type: 'asset/resource' }] },
    optimization: { minimizer: [new ImageMinimizerPlugin({
      test: /\.png$/i,
      ...(concurrency === undefined ? {} : { concurrency: Number(concurrency) }),
      minimizer: { implementation: require(path.join(dir, 'node_modules', 'tightpng', 'webpack.js')), options },
    })] },
  }, (error, s) => (error ? reject(error) : resolve(s))));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const said = stats.toJson({ all: false, errors: true, warnings: true });
  console.log(JSON.stringify({
    files, size, maxPixels: options.maxPixels ?? 'default', seconds: Number(seconds.toFixed(2)),
    peakMiB: Math.round(process.resourceUsage().maxRSS / 1024), errors: said.errors.length, warnings: said.warnings.length,
    cores: os.availableParallelism(),
  }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

'use strict';
// What the plugins' tests share: damaged PNGs and one that declares too many
// pixels, each small; the command's own result for an image, which every
// plugin makes at its defaults; and small apps for the real build tools.
const fs = require('node:fs');
const path = require('node:path');
const { rgbaPng, chunk } = require('./png-fixtures');
const { runCli, tempDir } = require('./harness');

const root = path.join(__dirname, '..');

// The IHDR chunk's CRC off by one bit: LodePNG's "Decoding error 57".
function badChecksum(png = rgbaPng(12, 12)) {
  const bad = Buffer.from(png);
  bad[29] ^= 1;
  return bad;
}

// The image data ends early.
function cutShort(png = rgbaPng(12, 12)) {
  return png.subarray(0, png.length - 30);
}

// A 1 x 1 image whose header declares width x height, more than the
// command's default limit of 100,000,000 pixels: decoding it would take
// hundreds of megabytes.
function declaring(width, height) {
  const png = rgbaPng(1, 1);
  const header = Buffer.from(png.subarray(16, 29));
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  return Buffer.concat([png.subarray(0, 8), chunk('IHDR', header), png.subarray(33)]);
}
const TOO_LARGE = declaring(10001, 10000);
const TOO_LARGE_MESSAGE = 'Image declares 10001 x 10000 = 100010000 pixels, more than maxPixels 100000000';

// What `tightpng --stdout` makes of `png` at its defaults.
function commandBytes(t, png) {
  const file = path.join(tempDir(t, 'tightpng-command-'), 'in.png');
  fs.writeFileSync(file, png);
  const r = runCli(['--stdout', file], { encoding: null });
  if (r.status !== 0) throw new Error(`tightpng --stdout: ${r.stderr}`);
  return r.stdout;
}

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

// The temporary files left anywhere in `dir` (the tools' links not followed).
function temporaryFiles(dir) {
  return fs.readdirSync(dir, { recursive: true }).filter((name) => /\.tmp$/.test(name));
}

module.exports = { badChecksum, cutShort, declaring, TOO_LARGE, TOO_LARGE_MESSAGE, commandBytes, app, temporaryFiles };

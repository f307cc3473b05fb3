'use strict';
// The command of an installed package on Windows (run under wine by
// scripts/ci/check-package.sh): a folder named with a drive letter and
// backslashes, optimised in place (existing files replaced) and into
// --out-dir; every result checked with pngjs, no temporary file left.
// Writes its last line to the file named by its argument ("cli ok: ...").
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');

const reportFile = process.argv[2];
const report = (line) => fs.writeFileSync(reportFile, `${line}\n`);

function png(width, height, seed) {
  const image = new PNG({ width, height });
  for (let i = 0; i < image.data.length; i += 4) image.data.set([(i * seed) & 0xf0, (i >> 3) & 0xff, 40, 255], i);
  return PNG.sync.write(image, { deflateLevel: 1 });
}

const samePixels = (a, b) => PNG.sync.read(a).data.equals(PNG.sync.read(b).data);

function check() {
  const bin = path.join(path.dirname(require.resolve('tightpng/package.json')), 'bin', 'tightpng.js');
  const dir = fs.mkdtempSync(path.join(require('os').tmpdir(), 'tightpng-win-'));
  if (!/^[A-Za-z]:\\/.test(dir)) throw new Error(`the folder ${dir} has no drive letter`);
  const images = path.join(dir, 'in', 'sub folder');
  fs.mkdirSync(images, { recursive: true });
  const inputs = { 'a.png': png(24, 16, 7), 'b.png': png(16, 30, 3) };
  for (const [name, bytes] of Object.entries(inputs)) fs.writeFileSync(path.join(images, name), bytes);
  const run = (...args) => spawnSync(process.execPath, [bin, '--iterations', '1', '-q', ...args], { encoding: 'utf8' });

  const out = path.join(dir, 'out');
  let r = run('-d', out, path.join(dir, 'in'));
  if (r.status !== 0) throw new Error(`--out-dir run: status ${r.status}: ${r.stderr}`);
  for (const [name, bytes] of Object.entries(inputs)) {
    const made = fs.readFileSync(path.join(out, 'sub folder', name));
    if (!(made.length < bytes.length) || !samePixels(made, bytes)) throw new Error(`--out-dir: ${name} is wrong`);
  }
  r = run(`${path.join(dir, 'in')}\\`);
  if (r.status !== 0) throw new Error(`in-place run: status ${r.status}: ${r.stderr}`);
  for (const [name, bytes] of Object.entries(inputs)) {
    const now = fs.readFileSync(path.join(images, name));
    if (!(now.length < bytes.length) || !samePixels(now, bytes)) throw new Error(`in place: ${name} was not replaced by a good result`);
  }
  const left = fs.readdirSync(images).filter((n) => !(n in inputs));
  if (left.length) throw new Error(`left in the folder: ${left.join(', ')}`);
  fs.rmSync(dir, { recursive: true, force: true });
  return `${Object.keys(inputs).length} files replaced in place and written to --out-dir under ${dir.slice(0, 3)}`;
}

try {
  report(`cli ok: ${check()}`);
} catch (e) {
  report(`cli failed: ${e.stack || e}`);
  process.exit(1);
}

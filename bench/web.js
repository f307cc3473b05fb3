#!/usr/bin/env node
'use strict';
// npm run bench:web
//
// The page of npm run web in headless Chromium (npm run build:wasm first):
// the time from dropping a 1 MB PNG on a freshly opened page to its result
// (the module's loading included), cross-origin isolated (threads) and not
// (one thread), paired with the native module's synchronous call on the same
// file at every core, in a fresh process. The page's bytes are compared with
// the native module's. The 1 MB PNG is the benchmark corpus's grub-16x9.png
// (1920x1080) stored again by pngjs as RGBA with filter "up" at deflate
// level 1, as a quick encoder would (958262 bytes).
// Results: bench/results/web.{json,md}.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const { fetchCorpus } = require('./fetch-corpus');
const { findChromium, openPage, dropFiles } = require('../scripts/browser');

const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-web-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

function oneMegabytePng() {
  const source = fetchCorpus().map((e) => e.file).find((f) => f.endsWith('softwaves-theme--grub--grub-16x9.png'));
  if (!source) throw new Error('the corpus has no softwaves-theme grub-16x9.png');
  const image = PNG.sync.read(fs.readFileSync(source));
  const file = path.join(scratch, 'grub-16x9-1mb.png');
  fs.writeFileSync(file, PNG.sync.write(image, { colorType: 6, filterType: 2, deflateLevel: 1 }));
  return file;
}

// The native module's call in a fresh process: seconds and the output.
function native(file) {
  const out = path.join(scratch, 'native.png');
  const script = `
    const fs = require('fs');
    const t = require(${JSON.stringify(root)});
    const input = fs.readFileSync(${JSON.stringify(file)});
    const start = process.hrtime.bigint();
    const output = t.optimizeZopfliPngSync(input);
    console.log(JSON.stringify({ seconds: Number(process.hrtime.bigint() - start) / 1e9 }));
    fs.writeFileSync(${JSON.stringify(out)}, output);`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, TIGHTPNG_WASM: '' } });
  if (r.status !== 0) throw new Error(`the native run failed:\n${r.stderr}`);
  return { ...JSON.parse(r.stdout), bytes: fs.readFileSync(out) };
}

async function inPage(file, isolated) {
  const { page, close } = await openPage({ isolated });
  try {
    const start = process.hrtime.bigint();
    const [row] = await dropFiles(page, [file], { timeout: 3600000 });
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    if (!row.done) throw new Error(`the page failed: ${row.state}`);
    return { seconds, bytes: row.bytes, chromium: await page.browser().version() };
  } finally {
    await close();
  }
}

async function main() {
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm32-web', 'tightpng-web.js'))) {
    throw new Error('build the WebAssembly modules first: npm run build:wasm');
  }
  if (!findChromium()) throw new Error('no Chromium found: install chromium, or set TIGHTPNG_CHROMIUM');
  const file = oneMegabytePng();
  const input = fs.statSync(file).size;
  const base = native(file);
  console.log(`native, ${os.availableParallelism()} threads: ${base.seconds.toFixed(2)} s, ${base.bytes.length} bytes`);
  const runs = [];
  for (const isolated of [true, false]) {
    const run = await inPage(file, isolated);
    const same = run.bytes.equals(base.bytes);
    runs.push({ isolated, seconds: run.seconds, outBytes: run.bytes.length, same, chromium: run.chromium });
    console.log(`page, ${isolated ? 'isolated (threads)' : 'not isolated (one thread)'}: ${run.seconds.toFixed(2)} s to the first result, ` +
      `${same ? 'the native module\'s bytes' : 'DIFFERENT BYTES'}`);
  }
  const report = {
    date: new Date().toISOString().slice(0, 10), cores: os.availableParallelism(), cpu: os.cpus()[0]?.model,
    node: process.version, image: { name: 'grub-16x9.png, stored again', width: 1920, height: 1080, bytes: input },
    native: { seconds: base.seconds, outBytes: base.bytes.length }, runs,
  };
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'web.json'), `${JSON.stringify(report, null, 2)}\n`);
  fs.writeFileSync(path.join(resultsDir, 'web.md'), markdown(report));
  console.log('wrote bench/results/web.json and web.md');
}

function markdown(r) {
  const lines = [
    '# The page in headless Chromium',
    '',
    `${r.date}, ${r.cores} cores (${r.cpu}), ${r.runs[0].chromium}, Node.js ${r.node}. Written by \`npm run bench:web\`.`,
    `A ${r.image.bytes}-byte PNG (${r.image.name}, ${r.image.width}x${r.image.height}) dropped on a freshly opened page,`,
    'library default options; the time runs from the drop to the result, the module\'s loading included. The native',
    'module\'s synchronous call on the same file, at every core in a fresh process, is the pair.',
    '',
    '| run | seconds | output bytes | native bytes |',
    '| --- | ---: | ---: | --- |',
    `| native module, ${r.cores} threads | ${r.native.seconds.toFixed(2)} | ${r.native.outBytes} | |`,
  ];
  for (const x of r.runs) {
    lines.push(`| page, ${x.isolated ? 'cross-origin isolated (threads)' : 'not isolated (one thread)'} | ${x.seconds.toFixed(2)} | ` +
      `${x.outBytes} | ${x.same ? 'yes' : 'no'} |`);
  }
  lines.push('');
  return lines.join('\n');
}

main().catch((e) => {
  console.error(`bench:web: ${e.message}`);
  process.exit(1);
});

#!/usr/bin/env node
'use strict';
// npm run bench:web [-- --levels 0,1,...] [-- --oxipng-levels 0,1,...] [-- --sets big,corpus,single] [-- --append] [-- --quick]
//
// The page of npm run web beside @jsquash/oxipng (oxipng in WebAssembly, the
// tool web developers use in the browser), in the same headless Chromium
// (npm run build:wasm first). Each run opens a fresh page, chooses the files
// in its file input, as a drop does, and times until every file has its
// result, the modules' loading included:
// - tightpng's page (page/) at each level, as the page runs images: where it
//   is cross-origin isolated, two at once, each on every thread; where not,
//   one thread per image;
// - @jsquash/oxipng at each of its levels, lossless (optimiseAlpha false), in
//   one worker, one file after another, as bench/web-oxipng/ runs it: its
//   threaded codec on a pool of navigator.hardwareConcurrency threads where
//   the page is cross-origin isolated.
// On a 1 MB PNG (the corpus's 1920x1080 grub-16x9.png stored again by pngjs
// as RGBA with filter "up" at deflate level 1, as a quick encoder would:
// 958262 bytes), isolated, then on every image of the benchmark corpus,
// isolated, then on the 1 MB PNG not isolated (one thread), levels up to 4. The runs of the two tools alternate. tightpng's bytes on
// the 1 MB PNG are compared with the native module's at the same level.
// --quick: levels 2 and 4 against oxipng's 2, the 1 MB PNG only.
// Results: bench/results/web.{json,md}.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { PNG } = require('pngjs');
const { fetchCorpus } = require('./fetch-corpus');
const { findChromium, openPage, dropFiles } = require('../scripts/page/browser');

const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-web-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

const argument = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
};
const quick = process.argv.includes('--quick');
// --sets: which of big (the 1 MB PNG, isolated), corpus and single (the 1 MB
// PNG, not isolated) to run; --append adds the runs to the results there are.
const SETS = (argument('--sets') ?? (quick ? 'big,single' : 'big,corpus,single')).split(',');
const append = process.argv.includes('--append');
const list = (text) => text.split(',').map(Number);
const LEVELS = list(argument('--levels') ?? (quick ? '2,4' : '0,1,2,3,4,5,6'));
const OXIPNG_LEVELS = list(argument('--oxipng-levels') ?? (quick ? '2' : '0,1,2,3,4,5,6'));
const OXIPNG = { at: (level) => `/bench/web-oxipng/?level=${level}`, also: ['bench/web-oxipng', 'node_modules/@jsquash/oxipng'] };

function oneMegabytePng(files) {
  const source = files.find((f) => f.endsWith('softwaves-theme--grub--grub-16x9.png'));
  if (!source) throw new Error('the corpus has no softwaves-theme grub-16x9.png');
  const image = PNG.sync.read(fs.readFileSync(source));
  const file = path.join(scratch, 'grub-16x9-1mb.png');
  fs.writeFileSync(file, PNG.sync.write(image, { colorType: 6, filterType: 2, deflateLevel: 1 }));
  return file;
}

// The native module's bytes for `file` at `level`, in a fresh process.
function nativeBytes(file, level) {
  const out = path.join(scratch, 'native.png');
  const script = `
    const fs = require('fs');
    const t = require(${JSON.stringify(root)});
    fs.writeFileSync(${JSON.stringify(out)}, t.optimizeZopfliPngSync(fs.readFileSync(${JSON.stringify(file)}), { level: ${level} }));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, TIGHTPNG_WASM: '' } });
  if (r.status !== 0) throw new Error(`the native run failed:\n${r.stderr}`);
  return fs.readFileSync(out);
}

// One run: a fresh page, the files chosen at once, seconds until the last
// result, and the output bytes of each file.
async function timeRun({ tool, level, isolated, files }) {
  const { page, close } = await openPage(tool === 'tightpng' ? { isolated } : { isolated, at: OXIPNG.at(level), also: OXIPNG.also });
  try {
    if (tool === 'tightpng' && (await page.select('#level', String(level))).length === 0) throw new Error(`the page has no level ${level}`);
    const start = process.hrtime.bigint();
    const rows = await dropFiles(page, files, { timeout: 3600000 });
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const failed = rows.find((row) => !row.done);
    if (failed) throw new Error(`${tool} level ${level} failed on ${failed.name}: ${failed.state}`);
    const threads = await page.evaluate(() => (globalThis.crossOriginIsolated ? navigator.hardwareConcurrency : 1));
    return { tool, level, isolated, seconds, threads, outBytes: rows.reduce((n, row) => n + row.bytes.length, 0),
      outputs: rows.map((row) => row.bytes), chromium: await page.browser().version() };
  } finally {
    await close();
  }
}

// Both tools at each of their levels (at most `upTo`) on `files`, their runs
// alternating; the set is added to the report, which is written after each run.
async function compare(report, label, files, isolated, upTo = Infinity) {
  const inBytes = files.reduce((n, f) => n + fs.statSync(f).size, 0);
  const ours = LEVELS.filter((l) => l <= upTo);
  const theirs = OXIPNG_LEVELS.filter((l) => l <= upTo);
  const plan = [];
  for (let i = 0; i < Math.max(ours.length, theirs.length); i++) {
    if (i < ours.length) plan.push({ tool: 'tightpng', level: ours[i] });
    if (i < theirs.length) plan.push({ tool: 'oxipng', level: theirs[i] });
  }
  let set = report.sets.find((x) => x.label === label && x.isolated === isolated);
  if (!set) {
    set = { label, images: files.length, inBytes, isolated, runs: [] };
    report.sets.push(set);
  }
  for (const step of plan) {
    const run = await timeRun({ ...step, isolated, files });
    if (files.length === 1 && run.tool === 'tightpng') run.sameAsNative = run.outputs[0].equals(nativeBytes(files[0], run.level));
    delete run.outputs;
    set.runs.push(run);
    report.chromium ??= run.chromium;
    writeReport(report);
    console.log(`${label}, ${isolated ? 'isolated' : 'not isolated'}: ${run.tool} level ${run.level}: ${run.seconds.toFixed(2)} s, ` +
      `${run.outBytes} bytes${run.sameAsNative === undefined ? '' : run.sameAsNative ? ', the native module\'s bytes' : ', DIFFERENT BYTES'}`);
  }
}

function writeReport(report) {
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'web.json'), `${JSON.stringify(report, null, 2)}\n`);
  fs.writeFileSync(path.join(resultsDir, 'web.md'), markdown(report));
}

async function main() {
  if (!fs.existsSync(path.join(root, 'prebuilds', 'wasm32-web', 'tightpng-web.js'))) {
    throw new Error('build the WebAssembly modules first: npm run build:wasm');
  }
  if (!findChromium()) throw new Error('no Chromium found: install chromium, or set TIGHTPNG_CHROMIUM');
  const corpus = fetchCorpus().map((e) => e.file);
  const big = oneMegabytePng(corpus);
  const oxipngVersion = JSON.parse(fs.readFileSync(path.join(root, 'node_modules', '@jsquash', 'oxipng', 'package.json'), 'utf8')).version;
  const report = append ? JSON.parse(fs.readFileSync(path.join(resultsDir, 'web.json'), 'utf8')) : {
    date: new Date().toISOString().slice(0, 10), cores: os.availableParallelism(), cpu: os.cpus()[0]?.model, node: process.version,
    chromium: null, oxipng: `@jsquash/oxipng ${oxipngVersion}`, sets: [],
  };
  if (SETS.includes('big')) await compare(report, '1 MB PNG', [big], true);
  if (SETS.includes('corpus')) await compare(report, 'the corpus', corpus, true);
  // One thread per image: the levels up to 4 of both.
  if (SETS.includes('single')) await compare(report, '1 MB PNG', [big], false, 4);
  console.log('wrote bench/results/web.json and web.md');
}

// For each tightpng run, the fastest oxipng run it is no larger than, if any.
function beats(set) {
  const ours = set.runs.filter((r) => r.tool === 'tightpng');
  const theirs = set.runs.filter((r) => r.tool === 'oxipng');
  return theirs.map((o) => {
    const win = ours.filter((r) => r.outBytes <= o.outBytes && r.seconds < o.seconds).sort((a, b) => a.seconds - b.seconds)[0];
    return { oxipng: o, ours: win };
  });
}

function markdown(r) {
  const lines = [
    '# The page beside @jsquash/oxipng in headless Chromium',
    '',
    `${r.date}, ${r.cores} cores (${r.cpu}), ${r.chromium}, ${r.oxipng}, Node.js ${r.node}. Written by \`npm run bench:web\`.`,
    'Each run a fresh page: the files chosen at once in its file input, timed until every result is there, the modules\'',
    'loading included. tightpng: the page of `npm run web` at each level (where the page is cross-origin isolated, two',
    'images at once, each on every thread; where not, one thread per image). oxipng: one worker, one file after another, lossless',
    '(`optimiseAlpha` false), its thread pool of `navigator.hardwareConcurrency` threads where isolated, one thread where',
    'not (levels up to 4 there). The 1 MB PNG: grub-16x9.png (1920x1080) stored again by pngjs, RGBA, filter "up",',
    'deflate level 1.',
  ];
  for (const set of r.sets) {
    lines.push('', `## ${set.label}${set.images > 1 ? ` (${set.images} images)` : ''}, ${set.inBytes} bytes, ` +
      `${set.isolated ? 'cross-origin isolated' : 'not isolated'}`, '',
    '| tool | level | threads | seconds | bytes out | native bytes |', '| --- | ---: | ---: | ---: | ---: | --- |');
    for (const x of set.runs) {
      const native = x.sameAsNative === undefined ? '' : x.sameAsNative ? 'yes' : 'no';
      lines.push(`| ${x.tool === 'tightpng' ? 'tightpng page' : 'oxipng'} | ${x.level} | ${x.threads} | ${x.seconds.toFixed(2)} | ${x.outBytes} | ${native} |`);
    }
    lines.push('');
    for (const { oxipng, ours } of beats(set)) {
      lines.push(ours
        ? `- oxipng level ${oxipng.level} (${oxipng.outBytes} bytes, ${oxipng.seconds.toFixed(2)} s): tightpng level ${ours.level} is no larger ` +
          `(${ours.outBytes} bytes) in less time (${ours.seconds.toFixed(2)} s)`
        : `- oxipng level ${oxipng.level} (${oxipng.outBytes} bytes, ${oxipng.seconds.toFixed(2)} s): no level of tightpng here is both no larger and faster`);
    }
  }
  lines.push('');
  return lines.join('\n');
}

main().catch((e) => {
  console.error(`bench:web: ${e.stack}`);
  process.exit(1);
});

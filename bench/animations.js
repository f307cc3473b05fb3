#!/usr/bin/env node
'use strict';
// npm run bench:animations
//
// The benchmark's animations (bench/animations.json, real APNGs from the
// distribution's packages) through the library's default (zopfli), the
// command's default level 4 and `best`, each against the distribution's
// apngopt -z2 (zopfli too), file by file in one run: bytes, wall time with
// every core, and whether every composited frame shows what the input shows
// (decoded by pngjs and composited by the format's rules in
// test/png-fixtures.js, not by the module). Also what each step of the optimiser
// gives (bench/animation_steps.cc, built here) and the peak memory of the
// default on the largest animation. Results: bench/results/animations.json
// and animations.md.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { aptGet, sha256 } = require('../deps/fetch');
const { compositeApng, readApng } = require('../test/png-fixtures');
const { ensureTools } = require('./peers');

const root = path.join(__dirname, '..');
const cache = path.join(__dirname, 'cache', 'animations');
const resultsDir = path.join(__dirname, 'results');
const { files } = JSON.parse(fs.readFileSync(path.join(__dirname, 'animations.json'), 'utf8'));
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-animations-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...options });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed (${r.status}):\n${r.stderr}`);
  return r;
}

// The package's file holding the animations: the .deb's member archive, or
// the source package's tarball.
function fetchArchive(entry) {
  const dir = path.join(cache, `${entry.package}_${entry.version}`);
  fs.mkdirSync(dir, { recursive: true });
  if (entry.kind === 'source') {
    const tarball = path.join(dir, entry.archive);
    if (!fs.existsSync(tarball)) {
      const r = aptGet(['source', '--download-only', `${entry.package}=${entry.version}`], { cwd: dir });
      if (r.status !== 0) throw new Error(`apt-get source ${entry.package}=${entry.version} failed:\n${r.stderr}`);
    }
    return tarball;
  }
  const archive = path.join(dir, path.basename(entry.archive));
  if (!fs.existsSync(archive)) {
    let deb = fs.readdirSync(dir).find((f) => f.endsWith('.deb'));
    if (!deb) {
      const r = aptGet(['download', `${entry.package}=${entry.version}`], { cwd: dir });
      if (r.status !== 0) {
        throw new Error(`apt-get download ${entry.package}=${entry.version} failed (is the version still in the archive? ` +
          `bench/animations.json pins it):\n${r.stderr}`);
      }
      deb = fs.readdirSync(dir).find((f) => f.endsWith('.deb'));
    }
    const unpacked = path.join(dir, 'x');
    run('dpkg-deb', ['-x', path.join(dir, deb), unpacked]);
    fs.copyFileSync(path.join(unpacked, entry.archive), archive);
    fs.rmSync(unpacked, { recursive: true, force: true });
    fs.rmSync(path.join(dir, deb));
  }
  return archive;
}

function fetchAnimations() {
  fs.mkdirSync(cache, { recursive: true });
  return files.map((entry) => {
    const file = path.join(cache, `${entry.name}.png`);
    if (!fs.existsSync(file) || sha256(file) !== entry.sha256) {
      const archive = fetchArchive(entry);
      const out = path.join(scratch, 'member');
      fs.rmSync(out, { recursive: true, force: true });
      fs.mkdirSync(out);
      if (entry.kind === 'source') run('tar', ['xf', archive, '-C', out, entry.member]);
      // Firefox's omni.ja is a zip whose layout unzip warns about (status 1).
      else spawnSync('unzip', ['-qo', archive, entry.member, '-d', out]);
      fs.copyFileSync(path.join(out, entry.member), file);
    }
    const got = sha256(file);
    if (got !== entry.sha256) throw new Error(`${entry.name}: expected sha256 ${entry.sha256}, got ${got}`);
    return { ...entry, file };
  });
}

// The frames as shown: null when the file cannot be read as an animation.
function shown(buf) {
  try {
    return compositeApng(buf);
  } catch {
    return null;
  }
}

// Which frames of `output` show other pixels than the input's ('' when none):
// visibly, or only in the colour of fully transparent pixels, which no viewer shows.
function framesDiffering(inputFrames, output) {
  const frames = shown(output);
  if (!frames) return 'unreadable';
  if (frames.length !== inputFrames.length) return `${frames.length} of ${inputFrames.length} frames`;
  const visible = [];
  let hidden = false;
  inputFrames.forEach((f, i) => {
    if (f.equals(frames[i])) return;
    for (let p = 0; p < f.length; p += 4) {
      if (f[p + 3] === 0 && frames[i][p + 3] === 0) continue;
      if (f.readUInt32BE(p) !== frames[i].readUInt32BE(p)) {
        visible.push(i + 1);
        return;
      }
    }
    hidden = true;
  });
  if (visible.length) return `frames ${visible.join(', ')} show other pixels`;
  return hidden ? 'only transparent pixels\' colours differ' : '';
}

// One of our settings in a fresh process: bytes, seconds, peak memory.
function ours(file, options) {
  const out = path.join(scratch, 'ours.png');
  const script = `
    const t = require(${JSON.stringify(root)});
    const fs = require('fs');
    const input = fs.readFileSync(${JSON.stringify(file)});
    const start = process.hrtime.bigint();
    const output = t.optimizeZopfliPngSync(input, ${JSON.stringify(options)});
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    fs.writeFileSync(${JSON.stringify(out)}, output);
    console.log(JSON.stringify({ seconds, maxRss: process.resourceUsage().maxRSS * 1024 }));`;
  const r = run(process.execPath, ['-e', script]);
  return { ...JSON.parse(r.stdout), output: fs.readFileSync(out) };
}

// apngopt reads an argument starting with "/" as an option, so it is given
// names relative to its working folder.
function apngopt(file) {
  fs.copyFileSync(file, path.join(scratch, 'in.png'));
  fs.rmSync(path.join(scratch, 'out.png'), { force: true });
  const start = process.hrtime.bigint();
  run('apngopt', ['-z2', 'in.png', 'out.png'], { cwd: scratch });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { seconds, output: fs.readFileSync(path.join(scratch, 'out.png')) };
}

function buildStepsTool() {
  const dir = path.join(root, 'build', 'bench-tools');
  const inc = `${require('node-api-headers').include_dir};${require('node-addon-api').include_dir}`;
  run('cmake', ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', '-DTIGHTPNG_BENCH_TOOLS=ON', `-DCMAKE_JS_INC=${inc}`]);
  run('cmake', ['--build', dir, '--parallel', '--target', 'animation_steps']);
  return path.join(dir, 'animation_steps');
}

const SETTINGS = [
  { name: 'default', options: {} },
  { name: 'level 4', options: { level: 4 } },
  { name: 'best', options: { best: true } },
];

function main() {
  ensureTools({ apngopt: 'apngopt', unzip: 'unzip' });
  const animations = fetchAnimations();
  const steps = buildStepsTool();
  const cores = os.availableParallelism();
  const results = [];
  for (const a of animations) {
    const input = fs.readFileSync(a.file);
    const frames = shown(input);
    const info = readApng(input);
    const row = { name: a.name, package: `${a.package} ${a.version}`, member: a.member, bytes: input.length,
      frames: info.frames.length, size: `${info.width}x${info.height}`, settings: {} };
    // Ours and apngopt paired: the default, then apngopt, then the others.
    const peer = apngopt(a.file);
    for (const s of SETTINGS) {
      const r = ours(a.file, s.options);
      row.settings[s.name] = { bytes: r.output.length, seconds: r.seconds, maxRss: r.maxRss, differs: framesDiffering(frames, r.output) };
      if (s.name === 'default') {
        const again = apngopt(a.file);
        peer.seconds = Math.min(peer.seconds, again.seconds);
      }
    }
    row.apngopt = { bytes: peer.output.length, seconds: peer.seconds, differs: framesDiffering(frames, peer.output) };
    const [recompressed, colours, all] = run(steps, [a.file]).stdout.trim().split(' ').map(Number);
    row.steps = { recompressed, colours, all };
    results.push(row);
    const d = row.settings.default;
    console.log(`${a.name}: ${input.length} -> ours ${d.bytes} in ${d.seconds.toFixed(2)} s${d.differs ? ` (${d.differs})` : ''}, ` +
      `apngopt ${row.apngopt.bytes} in ${row.apngopt.seconds.toFixed(2)} s${row.apngopt.differs ? ` (${row.apngopt.differs})` : ''}`);
  }
  const largest = results.reduce((x, y) => (y.bytes > x.bytes ? y : x));
  const report = { date: new Date().toISOString().slice(0, 10), cores, cpu: os.cpus()[0]?.model, node: process.version, results,
    largest: { name: largest.name, maxRss: largest.settings.default.maxRss } };
  fs.mkdirSync(resultsDir, { recursive: true });
  fs.writeFileSync(path.join(resultsDir, 'animations.json'), `${JSON.stringify(report, null, 2)}\n`);
  fs.writeFileSync(path.join(resultsDir, 'animations.md'), markdown(report));
  console.log(`wrote bench/results/animations.json and animations.md`);
}

const kb = (n) => `${n}`;
const secs = (s) => s.toFixed(2);
const mark = (d) => (d ? ` (${d})` : '');

function markdown(report) {
  const lines = [
    '# Animated PNGs',
    '',
    `${report.date}, ${report.cores} cores (${report.cpu}), Node.js ${report.node}. Written by \`npm run bench:animations\`.`,
    'Wall time of one call with every core; apngopt -z2 (the distribution\'s, zopfli at 15 iterations, one thread) run',
    'beside our default on each file, the faster of two runs. A setting whose file shows other pixels in any',
    'composited frame (pngjs, the format\'s rules) says which.',
    '',
    '| animation | frames | input bytes | default bytes | s | apngopt -z2 bytes | s | default / apngopt time | level 4 bytes | s | best bytes | s |',
    '| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |',
  ];
  for (const r of report.results) {
    const d = r.settings.default;
    const l4 = r.settings['level 4'];
    const b = r.settings.best;
    lines.push(`| ${r.name} (${r.size}) | ${r.frames} | ${r.bytes} | ${kb(d.bytes)}${mark(d.differs)} | ${secs(d.seconds)} | ` +
      `${r.apngopt.bytes}${mark(r.apngopt.differs)} | ${secs(r.apngopt.seconds)} | ${(d.seconds / r.apngopt.seconds).toFixed(2)} | ` +
      `${l4.bytes}${mark(l4.differs)} | ${secs(l4.seconds)} | ${b.bytes}${mark(b.differs)} | ${secs(b.seconds)} |`);
  }
  lines.push('', '## What each step gives (the default settings)', '',
    'Frames recompressed only (each in the input\'s colour mode and regions), then with one colour mode chosen from',
    'every frame, then with frame regions and operations chosen anew; each the smallest checked result.', '',
    '| animation | input | recompressed | + shared colours | + regions and operations | share: recompression | colours | regions |',
    '| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |');
  let totals = { bytes: 0, recompressed: 0, colours: 0, all: 0 };
  for (const r of report.results) {
    const s = r.steps;
    const saved = r.bytes - s.all;
    const pct = (x) => (saved > 0 ? `${((100 * x) / saved).toFixed(0)}%` : '-');
    lines.push(`| ${r.name} | ${r.bytes} | ${s.recompressed} | ${s.colours} | ${s.all} | ${pct(r.bytes - s.recompressed)} | ` +
      `${pct(s.recompressed - s.colours)} | ${pct(s.colours - s.all)} |`);
    totals = { bytes: totals.bytes + r.bytes, recompressed: totals.recompressed + s.recompressed, colours: totals.colours + s.colours, all: totals.all + s.all };
  }
  const saved = totals.bytes - totals.all;
  const pct = (x) => `${((100 * x) / saved).toFixed(0)}%`;
  lines.push(`| all | ${totals.bytes} | ${totals.recompressed} | ${totals.colours} | ${totals.all} | ${pct(totals.bytes - totals.recompressed)} | ` +
    `${pct(totals.recompressed - totals.colours)} | ${pct(totals.colours - totals.all)} |`);
  lines.push('', `Peak memory (resident) of the default on the largest animation, ${report.largest.name}: ` +
    `${(report.largest.maxRss / 1048576).toFixed(0)} MB for the whole process.`, '');
  lines.push('Sources:', '');
  for (const r of report.results) lines.push(`- ${r.name}: \`${r.member}\` from ${r.package}`);
  lines.push('');
  return lines.join('\n');
}

if (require.main === module) main();

module.exports = { fetchAnimations };

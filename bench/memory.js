#!/usr/bin/env node
'use strict';
// npm run bench:memory [-- --sizes 1,4 --levels 0,4 --kinds photo,alpha --threads 1,15 --cap-gb 8]
// npm run bench:memory -- --table bench/results/memory-*.json   (rows for lib/cli/budget.js)
// npm run bench:memory -- --command 15 --sizes 50 --kinds photo --memory 4G [--cap-gb 12] [--name N] [--bin B] [--options "-o 5"]
// npm run bench:memory -- --sizes 16 --kinds photo --levels oxipng,5,7 --roots OLD,. --label before,after
//
// The peak memory of one job, for the command's memory budget (lib/cli/budget.js):
// each run is one promise call in a fresh process under `ulimit -v`, and
// its need is VmHWM after the call less VmHWM just before it (Node.js, the
// module and the input already loaded). Images of growing size, made here:
// synthetic ones (a photograph-like RGB image, the same with an alpha
// gradient, a flat RGB image of 200 colours that fits a palette), real ones
// (the corpus's 1920x1080 wallpaper and screenshot, tiled to the size) and
// animations of three frames. Levels 5 to 9 run with `iterations: 1`: zopfli
// holds the same state whatever the iteration count, so the peak is the
// level's own while the time is not. One run at a time, so the figures do not
// share the machine with one another. Results go to bench/results/memory.{json,md}.
// The level `oxipng` is the peer a Node.js user installs (oxipng 10.2.1 in
// @napi-rs/image, losslessCompressPng with strip: true), measured alike.
// --roots runs each level with each of several builds of the module in turn
// (--label names them), so that their needs are paired.
// With --command N: N images of each size and kind (each a little
// different) through the command at its default level (or with --options), with the --memory
// given (or its default), under the cap; the command's peak (VmHWM) and the
// most module calls in flight at once. --bin runs another copy of the
// command (an older build, for a before and after; --label names it in the
// results; give an older build without --memory no --memory). Several
// copies, comma-separated (--bin A,B --label a,b), run in turn on the same
// images, --rounds times (A B A B ...), so that their peaks are paired.
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');
const { SIGNATURE, chunk } = require('../test/png-fixtures');

const root = path.join(__dirname, '..');
const cores = os.availableParallelism();
const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? fallback : process.argv[i + 1];
};
const list = (text) => text.split(',').filter(Boolean);
const SIZES_MP = list(arg('sizes', '1,4,16')).map(Number);
const LEVELS = list(arg('levels', '0,1,2,3,4,5,6,7,8,9,default'));
const KINDS = list(arg('kinds', 'photo,alpha,flat,wallpaper,screenshot,animation'));
const THREADS = list(arg('threads', String(cores))).map(Number);
const CAP_KB = Math.round(Number(arg('cap-gb', '8')) * 1024 * 1024);
const resultsDir = path.join(__dirname, 'results');
// When the runs were made: a later file's runs replace an earlier one's in --table.
const MEASURED = new Date().toISOString();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-memory-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// A small deterministic generator, so every run measures the same images.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t ^= t + Math.imul(t ^ (t >>> 7), 61 | t);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Raw pixels (channels bytes each) as filter-0 scanlines, deflated quickly.
function idatOf(raw, width, height, channels) {
  const stride = width * channels;
  const lines = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) raw.copy(lines, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  return zlib.deflateSync(lines, { level: 1 });
}

function ihdr(width, height, colorType) {
  const b = Buffer.alloc(13);
  b.writeUInt32BE(width, 0);
  b.writeUInt32BE(height, 4);
  b[8] = 8;
  b[9] = colorType;
  return chunk('IHDR', b);
}

function stillPng(raw, width, height, channels) {
  const colorType = { 3: 2, 4: 6 }[channels];
  return Buffer.concat([SIGNATURE, ihdr(width, height, colorType), chunk('IDAT', idatOf(raw, width, height, channels)), chunk('IEND', Buffer.alloc(0))]);
}

// Three RGBA frames of the canvas's size, each the first one shifted: what a
// screen recording or a sprite animation holds.
function animationPng(frames, width, height) {
  const actl = Buffer.alloc(8);
  actl.writeUInt32BE(frames.length, 0);
  const parts = [SIGNATURE, ihdr(width, height, 6), chunk('acTL', actl)];
  let seq = 0;
  frames.forEach((raw, i) => {
    const f = Buffer.alloc(26);
    f.writeUInt32BE(seq++, 0);
    f.writeUInt32BE(width, 4);
    f.writeUInt32BE(height, 8);
    f.writeUInt16BE(1, 20);
    f.writeUInt16BE(10, 22);
    parts.push(chunk('fcTL', f));
    const data = idatOf(raw, width, height, 4);
    if (i === 0) parts.push(chunk('IDAT', data));
    else {
      const s = Buffer.alloc(4);
      s.writeUInt32BE(seq++, 0);
      parts.push(chunk('fdAT', Buffer.concat([s, data])));
    }
  });
  parts.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts);
}

function synthetic(kind, width, height, shift = 0) {
  const next = random(7);
  const channels = kind === 'alpha' || kind === 'animation' ? 4 : 3;
  const raw = Buffer.alloc(width * height * channels);
  const colours = Array.from({ length: 200 }, () => [next() * 256, next() * 256, next() * 256].map(Math.floor));
  let p = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const xs = x + shift;
      if (kind === 'flat') {
        const c = colours[(Math.floor(xs / 37) * 7 + Math.floor(y / 23) * 13) % 200];
        raw[p++] = c[0];
        raw[p++] = c[1];
        raw[p++] = c[2];
        continue;
      }
      const noise = () => Math.floor(next() * 17) - 8;
      const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : v);
      raw[p++] = clamp(((xs * 255) / width + noise()) | 0);
      raw[p++] = clamp(((y * 255) / height + noise()) | 0);
      raw[p++] = clamp((128 + 100 * Math.sin((xs + y) / 150) + noise()) | 0);
      if (channels === 4) raw[p++] = clamp(((xs + y) * 255) / (width + height) + 40);
    }
  }
  return { raw, channels };
}

// A real image repeated to fill the size (its own statistics, at scale).
async function tiled(file, width, height) {
  const sharp = require('sharp');
  const { data, info } = await sharp(file).removeAlpha().raw().toBuffer({ resolveWithObject: true });
  const raw = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x += info.width) {
      const sy = y % info.height;
      const n = Math.min(info.width, width - x);
      data.copy(raw, (y * width + x) * 3, sy * info.width * 3, (sy * info.width + n) * 3);
    }
  }
  return { raw, channels: 3 };
}

async function makeImage(kind, mp, variant = 0) {
  const side = Math.round(Math.sqrt(mp * 1e6));
  const file = path.join(scratch, `${kind}-${mp}mp.png`);
  if (kind === 'animation') {
    // Three frames: the declared pixels are the three frames'.
    const w = Math.round(Math.sqrt((mp * 1e6) / 3));
    const frames = [0, 40, 80].map((shift) => synthetic('animation', w, w, shift).raw);
    fs.writeFileSync(file, animationPng(frames, w, w));
    return { file, width: w, height: w, declared: 3 * w * w };
  }
  let image;
  if (kind === 'wallpaper' || kind === 'screenshot') {
    const corpus = fetchCorpus();
    const want = kind === 'wallpaper' ? /softwaves-theme--grub--grub-16x9\.png$/ : /hr--gnome-help--figures--screenshot-tool\.png$/;
    image = await tiled(corpus.find((c) => want.test(c.file)).file, side, side);
  } else {
    image = synthetic(kind, side, side, variant * 3);
  }
  fs.writeFileSync(file, stillPng(image.raw, side, side, image.channels));
  return { file, width: side, height: side, declared: side * side };
}

// One call in a fresh process under the cap: its need, time and output size.
// `options` null runs the peer instead of the module at `moduleRoot`.
function measure(file, options, moduleRoot = root) {
  const call = options === null
    ? `require(${JSON.stringify(require.resolve('@napi-rs/image'))}).losslessCompressPng(input, { strip: true })`
    : `require(${JSON.stringify(moduleRoot)}).optimizeZopfliPng(input, ${JSON.stringify(options)})`;
  const script = `
    const fs = require('fs');
    const hwm = () => Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const input = fs.readFileSync(${JSON.stringify(file)});
    const base = hwm();
    const start = process.hrtime.bigint();
    const cpu = process.cpuUsage();
    ${call}.then((output) => {
      const used = process.cpuUsage(cpu);
      console.log(JSON.stringify({ base, peak: hwm(), seconds: Number(process.hrtime.bigint() - start) / 1e9,
        cpuSeconds: (used.user + used.system) / 1e6, bytes: output.length, input: input.length }));
    });`;
  const r = spawnSync('bash', ['-c', `ulimit -v ${CAP_KB}; exec "$0" -e "$1"`, process.execPath, script], {
    encoding: 'utf8', maxBuffer: 1 << 20,
  });
  if (r.status !== 0) return { error: (r.stderr || `status ${r.status}`).trim().split('\n').slice(-3).join(' ') };
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function optionsOf(level, threads) {
  if (level === 'oxipng') return null;
  const options = { threads };
  if (level !== 'default') {
    options.level = Number(level);
    if (options.level >= 5) options.iterations = 1;
  } else options.iterations = 1;
  return options;
}

const mib = (n) => (n / 2 ** 20).toFixed(0);

function markdown(runs) {
  const builds = new Set(runs.map((r) => r.build)).size > 1;
  const lines = [`# One job's peak memory (${cores} cores)`, '',
    'Need = VmHWM after one promise call less VmHWM before it (Node.js, the module and the input loaded); ' +
    'levels 5-9 and the library default with iterations: 1.', '',
    `| kind | MP | declared pixels | level |${builds ? ' build |' : ''} threads | need MiB | bytes per declared pixel | s | base MiB |`,
    `| --- | ---: | ---: | --- |${builds ? ' --- |' : ''} ---: | ---: | ---: | ---: | ---: |`];
  for (const r of runs) {
    const head = `| ${r.kind} | ${r.mp} | ${r.declared} | ${r.level} |${builds ? ` ${r.build ?? "–"} |` : ''} ${r.threads} |`;
    if (r.error) lines.push(`${head} failed: ${r.error} | | | |`);
    else {
      lines.push(`${head} ${mib(r.peak - r.base)} | ` +
        `${((r.peak - r.base) / r.declared).toFixed(1)} | ${r.seconds.toFixed(1)} | ${mib(r.base)} |`);
    }
  }
  return lines.join('\n') + '\n';
}

const ROOTS = list(arg('roots', root)).map((r) => path.resolve(r));
const ROOT_LABELS = list(arg('label', ROOTS.map((_, i) => `build ${i + 1}`).join(',')));

// The command's process reports its peak and the most calls in flight.
const BINS = list(arg('bin', path.join(root, 'bin', 'tightpng.js'))).map((b) => path.resolve(b));
const LABELS = list(arg('label', BINS.length > 1 ? BINS.map((_, i) => `build ${i + 1}`).join(',') : 'this build'));
const ROUNDS = Number(arg('rounds', '1'));
// --options "-o 5 --iterations 1": the command's options beyond its default level.
const COMMAND_OPTIONS = arg('options', '').split(' ').filter(Boolean);
const watchScript = (bin) => `
  const fs = require('fs');
  const t = require(${JSON.stringify(path.join(path.dirname(bin), '..'))});
  const optimize = t.optimizeZopfliPng;
  let running = 0;
  let most = 0;
  t.optimizeZopfliPng = (...args) => {
    most = Math.max(most, ++running);
    return optimize(...args).finally(() => running--);
  };
  process.on('exit', () => {
    const peak = Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    fs.writeSync(2, 'WATCH ' + JSON.stringify({ peak, most }) + '\\n');
  });`;

// One run of the command `bin` on the folder, under the cap.
function commandOnce(bin, watch, dir, memory) {
  const args = [...(memory ? ['--memory', memory] : []), ...COMMAND_OPTIONS, '--json', '-n', dir];
  const start = process.hrtime.bigint();
  const r = spawnSync('bash', ['-c', `ulimit -v ${CAP_KB}; exec "$@"`, 'bash', process.execPath, '--require', watch,
    bin, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const watched = /WATCH (.*)/.exec(r.stderr);
  const notices = r.stderr.split('\n').filter((l) => l.includes('runs alone')).length;
  return { status: r.status, seconds, notices,
    ...(watched ? JSON.parse(watched[1]) : { error: r.stderr.trim().split('\n').slice(-3).join(' ') }) };
}

async function commandRun(count) {
  if (LABELS.length !== BINS.length) throw new Error(`--label names ${LABELS.length} builds, --bin ${BINS.length}`);
  const memory = arg('memory', null);
  const out = path.join(resultsDir, arg('name', 'memory-command'));
  const watches = BINS.map((bin, i) => {
    const watch = path.join(scratch, `watch-${i}.js`);
    fs.writeFileSync(watch, watchScript(bin));
    return watch;
  });
  const runs = [];
  for (const mp of SIZES_MP) {
    for (const kind of KINDS) {
      const dir = path.join(scratch, `${kind}-${mp}`);
      fs.mkdirSync(dir);
      let declared = 0;
      for (let i = 0; i < count; i++) {
        const image = await makeImage(kind, mp, i);
        fs.renameSync(image.file, path.join(dir, `${i}.png`));
        declared = image.declared;
      }
      for (let round = 1; round <= ROUNDS; round++) {
        BINS.forEach((bin, i) => {
          const run = { kind, mp, count, declared, memory: memory ?? 'default', build: LABELS[i],
            ...(COMMAND_OPTIONS.length ? { options: COMMAND_OPTIONS.join(' ') } : {}),
            ...(ROUNDS > 1 ? { round } : {}), ...commandOnce(bin, watches[i], dir, memory) };
          runs.push(run);
          console.log(JSON.stringify(run));
          fs.writeFileSync(`${out}.json`, JSON.stringify({ cores, capKiB: CAP_KB, measured: MEASURED, runs }, null, 1) + '\n');
        });
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
}

// The rows of lib/cli/budget.js from results: for each level, the largest
// need over the images at each size, half of it added, in MiB. A level not
// measured at a size takes the next level's figure there, and an animation
// the still images' figure.
// In the command, where jobs overlap and follow one another in one process,
// a job holds more than alone (fifteen 8 MP images on 15 cores under
// --memory 4G: four at a time, a peak of 1.92 GiB, against 642 MiB for one
// alone in a fresh process).
const MARGIN = 1.5;
const POINTS = [0.01, 1, 4, 16];
const TABLE_LEVELS = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'default'];
function table(files) {
  // Each file's runs at every core of the machine that measured them,
  // whatever this one has. A file pairing builds (--roots) gives its last
  // build's runs: the others are what it was measured against.
  const stored = files.flatMap((f) => {
    const result = JSON.parse(fs.readFileSync(f, 'utf8'));
    const builds = result.runs.map((r) => r.build).filter(Boolean);
    const last = builds[builds.length - 1];
    return result.runs
      .filter((r) => !r.error && Number(r.threads) === result.cores && (!r.build || r.build === last))
      .map((r) => ({ ...r, measured: result.measured ?? '' }));
  });
  // An image kind measured again at a level and size replaces its earlier
  // runs there: a file's runs count where no file measured later has the
  // same kind, level and size (files without a date are the earliest).
  const key = (r) => `${r.kind} ${r.level} ${r.mp}`;
  const latest = new Map();
  for (const r of stored) if (!(latest.get(key(r)) > r.measured)) latest.set(key(r), r.measured);
  const runs = stored.filter((r) => r.measured === latest.get(key(r)));
  const most = (animated, level, mp) => {
    const needs = runs.filter((r) => (r.kind === 'animation') === animated && r.level === level && r.mp === mp).map((r) => r.peak - r.base);
    return needs.length ? Math.ceil((MARGIN * Math.max(...needs)) / 2 ** 20) : null;
  };
  const figure = (animated, level, mp) => {
    const next = level === 'default' ? [level] : TABLE_LEVELS.slice(TABLE_LEVELS.indexOf(level), 10);
    for (const l of next) {
      const n = most(animated, l, mp);
      if (n !== null) return n;
    }
    return animated ? figure(false, level, mp) : null;
  };
  for (const kind of ['still', 'animation']) {
    console.log(`  ${kind}: {`);
    for (const level of TABLE_LEVELS) {
      const row = POINTS.map((mp) => figure(kind === 'animation', level, mp));
      console.log(`    ${level}: [${row.join(', ')}],`);
    }
    console.log('  },');
  }
}

async function main() {
  if (arg('table', null)) return table(process.argv.slice(process.argv.indexOf('--table') + 1));
  if (arg('command', null)) return commandRun(Number(arg('command')));
  const runs = [];
  const out = path.join(resultsDir, arg('name', 'memory'));
  for (const mp of SIZES_MP) {
    for (const kind of KINDS) {
      const image = await makeImage(kind, mp);
      for (const level of LEVELS) {
        for (const threads of THREADS) {
          // The peer is the same whatever the build: once.
          const roots = level === 'oxipng' ? ROOTS.slice(0, 1) : ROOTS;
          roots.forEach((moduleRoot, b) => {
            const r = { kind, mp, declared: image.declared, level, threads,
              ...(ROOTS.length > 1 && level !== 'oxipng' ? { build: ROOT_LABELS[b] } : {}),
              ...measure(image.file, optionsOf(level, threads), moduleRoot) };
            runs.push(r);
            console.log(JSON.stringify(r));
            fs.writeFileSync(`${out}.json`, JSON.stringify({ cores, capKiB: CAP_KB, measured: MEASURED, runs }, null, 1) + '\n');
            fs.writeFileSync(`${out}.md`, markdown(runs));
          });
        }
      }
      fs.rmSync(image.file, { force: true });
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

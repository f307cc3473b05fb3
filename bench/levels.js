#!/usr/bin/env node
'use strict';
// npm run bench:levels [-- --cores N | --pin CPUS] [-- --corpus elsewhere] [-- --only NAME ...]
//                      [-- --skip NAME ...] [-- --memory-levels 0,1,2] [-- --results FILE] [-- --report]
//
// Total bytes against wall time, CPU seconds and peak memory on the benchmark
// corpus (or, with --corpus elsewhere, the images from elsewhere,
// bench/elsewhere.json) for every level of the command, the library's
// default, and the peers' settings, each tool run alone over the whole corpus
// with N cores (all by default; fewer through taskset): tools that take many
// files (the command, oxipng 8) get them all at once, single-file tools run
// one process per core. Then the library, one call after another: each level
// up to 4 against oxipng 10.2.1 (@napi-rs/image). Metadata is stripped
// everywhere. Every output is decoded with pngjs and compared with its input;
// an output that shows other pixels counts as the input. CPU seconds are
// every process's user and system time (GNU time), peak memory the largest
// process's resident peak. Also the peak memory of one call at each level
// on the largest image (with all cores), beside oxipng 10.2.1's. Results go
// to bench/results/levels[-elsewhere][-Ncores].json, and the report,
// bench/results/levels.md and levels.svg (levels-elsewhere.svg), is written
// from every result file there.
//
// --only NAME: measure only these settings (by their names in the results),
// keeping the others from the last run with the same core count; --skip
// NAME leaves settings out.
// --pin CPUS (e.g. 10,11 or 0-11): run on those processors (taskset -c),
// as many cores as it names, in place of cores 0 to N-1.
// --results FILE: write the results to bench/results/FILE, not to the file
// of the core count (to run two sets of settings at once on other cores and
// join them after); the report reads only the files of the core counts.
// --report: write the report and the chart from the last results only.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { samePixels } = require('../test/png-fixtures');
const { fetchCorpus } = require('./fetch-corpus');
const { drawLevelsChart } = require('./levels-chart');
const { ensureTools, oxipng8Binary, oxipng10 } = require('./peers');

const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const argValue = (name) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const machineCores = os.availableParallelism();
const pin = argValue('--pin');
const cores = pin ? cpuCount(pin) : Number(argValue('--cores') || machineCores);
const only = process.argv.flatMap((a, i) => (a === '--only' ? [process.argv[i + 1]] : []));
const skip = process.argv.flatMap((a, i) => (a === '--skip' ? [process.argv[i + 1]] : []));
const corpusName = argValue('--corpus') || 'corpus';
const memoryLevels = (argValue('--memory-levels') || '0,1,2,3,4,5,6,7,8,9').split(',').map(Number);
const LIBRARY_LEVELS = [0, 1, 2, 3, 4];
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-levels-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

const LEVELS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];
const CLI = path.join(root, 'bin', 'tightpng.js');

// The settings: many-file tools take { dir, out, files }; single-file tools
// are run once per file, one process per core.
function settings() {
  const oxipng = (level, ...more) => ({
    name: `oxipng 8 -o ${level}${more.length ? ` ${more.join(' ')}` : ''}`,
    peer: true,
    many: (files, out) => [oxipng8Binary(), '-o', String(level), ...more, '--strip', 'all', '-q', '--dir', out, ...files],
  });
  return [
    ...LEVELS.map((level) => ({
      name: `tightpng -o ${level}`,
      level,
      many: (files, out) => [process.execPath, CLI, '-q', '--strip-all', '-o', String(level), '-d', out, ...files],
    })),
    {
      name: 'tightpng library default',
      many: (files, out) => [process.execPath, path.join(__dirname, 'library-default.js'), out, ...files],
      env: { UV_THREADPOOL_SIZE: String(Math.max(4, cores)) },
    },
    oxipng(0), oxipng(2), oxipng(4), oxipng(6), oxipng('max', '-Z'),
    { name: 'optipng -o2', peer: true, one: (i, o) => ['optipng', '-o2', '-strip', 'all', '-quiet', '-out', o, i] },
    { name: 'optipng -o7', peer: true, one: (i, o) => ['optipng', '-o7', '-strip', 'all', '-quiet', '-out', o, i] },
    { name: 'advpng -z -4', peer: true, inPlace: true, one: (i, o) => ['advpng', '-z', '-4', '-q', o] },
    { name: 'pngcrush -brute', peer: true, one: (i, o) => ['pngcrush', '-brute', '-rem', 'alla', '-q', i, o] },
    { name: 'zopflipng', peer: true, one: (i, o) => ['zopflipng', '-y', i, o] },
    ...LIBRARY_LEVELS.map((level) => ({
      name: `library -o ${level}, one after another`,
      library: true,
      many: (files, out) => [process.execPath, path.join(__dirname, 'library-sequential.js'), `tightpng-${level}`, out, ...files],
      env: { UV_THREADPOOL_SIZE: String(Math.max(4, cores)) },
    })),
    {
      name: `oxipng ${oxipng10().version === '1.15.0' ? '10.2.1' : '10'} library, one after another`,
      library: true,
      peer: true,
      many: (files, out) => [process.execPath, path.join(__dirname, 'library-sequential.js'), 'oxipng10', out, ...files],
    },
  ];
}

// How many processors a taskset list (0-3,8,10-11) names.
function cpuCount(list) {
  return list.split(',').reduce((n, part) => {
    const [a, b = a] = part.split('-').map(Number);
    if (!Number.isInteger(a) || !Number.isInteger(b) || b < a) throw new Error(`--pin ${list}: not a list of processors such as 0-3,8`);
    return n + b - a + 1;
  }, 0);
}

// The processors given, or cores 0 to N-1 when fewer than the machine's are
// asked for.
function pinned(argv) {
  if (pin) return ['taskset', '-c', pin, ...argv];
  return cores < machineCores ? ['taskset', '-c', `0-${cores - 1}`, ...argv] : argv;
}

// Runs one process under GNU time: its CPU seconds (user and system, its
// children's included) and its peak resident memory in bytes.
let timings = 0;
function run(argv, env = {}) {
  return new Promise((resolve, reject) => {
    const timing = path.join(scratch, `time-${timings++}`);
    const [cmd, ...args] = pinned(['/usr/bin/time', '-f', '%U %S %M', '-o', timing, ...argv]);
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, ...env } });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`${argv[0]} exited with ${code}: ${stderr.slice(-500)}`));
      const [user, system, kib] = fs.readFileSync(timing, 'utf8').trim().split('\n').pop().split(' ').map(Number);
      fs.rmSync(timing, { force: true });
      resolve({ cpu: user + system, peak: kib * 1024 });
    });
  });
}

// Runs one setting over the corpus; its wall time and each image's output.
async function measure(setting, corpus) {
  const dir = fs.mkdtempSync(path.join(scratch, 'run-'));
  const inDir = path.join(dir, 'in');
  const outDir = path.join(dir, 'out');
  fs.mkdirSync(inDir);
  fs.mkdirSync(outDir);
  const files = corpus.map((c) => {
    const file = path.join(inDir, c.name);
    fs.copyFileSync(c.file, file);
    return file;
  });
  const outputOf = (c) => path.join(outDir, c.name);
  const start = process.hrtime.bigint();
  let cpu = 0, peak = 0;
  // A single-file tool's wall and CPU seconds on each image.
  const perImage = new Map();
  const add = (t) => {
    cpu += t.cpu;
    peak = Math.max(peak, t.peak);
  };
  if (setting.many) {
    add(await run(setting.many(files, outDir), setting.env));
  } else {
    // Largest file first, so that the last process to start is not the
    // longest: the tool's wall time is then near its CPU time over the cores.
    const queue = corpus.slice().sort((a, b) => fs.statSync(b.file).size - fs.statSync(a.file).size);
    let next = 0;
    const worker = async () => {
      while (next < queue.length) {
        const c = queue[next++];
        if (setting.inPlace) fs.copyFileSync(c.file, outputOf(c));
        const began = process.hrtime.bigint();
        const t = await run(setting.one(path.join(inDir, c.name), outputOf(c)));
        add(t);
        perImage.set(c.name, { seconds: Number(process.hrtime.bigint() - began) / 1e9, cpu: t.cpu });
      }
    };
    await Promise.all(Array.from({ length: cores }, worker));
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const images = corpus.map((c) => {
    const input = fs.readFileSync(c.file);
    const out = fs.existsSync(outputOf(c)) ? fs.readFileSync(outputOf(c)) : input;
    let same = false;
    try {
      same = samePixels(input, out, { lossyTransparent: true });
    } catch {}
    return { name: c.name, bytes: same ? out.length : input.length, changedPixels: !same, ...perImage.get(c.name) };
  });
  fs.rmSync(dir, { recursive: true, force: true });
  return {
    name: setting.name, peer: Boolean(setting.peer), library: Boolean(setting.library), seconds, cpu, peak,
    bytes: images.reduce((s, i) => s + i.bytes, 0), images,
  };
}

// VmHWM of a child that optimises the largest image once at each level.
function memory(corpus) {
  const largest = corpus.reduce((a, b) => (fs.statSync(a.file).size > fs.statSync(b.file).size ? a : b));
  const input = fs.readFileSync(largest.file);
  const peak = (call) => {
    const script = `const input = require('fs').readFileSync(${JSON.stringify(largest.file)}); ${call};
      console.log(/VmHWM:\\s+(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1])`;
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', cwd: __dirname });
    if (r.status !== 0) throw new Error(r.stderr);
    return Number(r.stdout.trim()) * 1024;
  };
  const tightpng = (options) => peak(`require(${JSON.stringify(root)}).optimizeZopfliPngSync(input, ${JSON.stringify(options)})`);
  return {
    image: largest.name,
    pixels: input.readUInt32BE(16) * input.readUInt32BE(20),
    oxipng10: peak(`require('./peers').oxipng10().compressSync(input)`),
    library_default: memoryLevels.length === LEVELS.length ? tightpng({}) : undefined,
    levels: memoryLevels.map((level) => ({ level, peak: tightpng({ level }) })),
  };
}

function resultsFile(n) {
  if (argValue('--results')) return path.join(resultsDir, path.basename(argValue('--results')));
  const set = corpusName === 'corpus' ? '' : `-${corpusName}`;
  return path.join(resultsDir, n === machineCores && !process.argv.includes('--cores') && !pin ? `levels${set}.json` : `levels${set}-${n}cores.json`);
}

function loadCorpus() {
  const seen = new Map();
  return fetchCorpus(path.join(__dirname, `${corpusName}.json`)).map((c) => {
    let name = path.basename(c.path);
    const n = (seen.get(name) || 0) + 1;
    seen.set(name, n);
    if (n > 1) name = `${name.replace(/\.png$/, '')}-${n}.png`;
    return { ...c, name };
  });
}

async function main() {
  const file = resultsFile(cores);
  if (!process.argv.includes('--report')) {
    ensureTools();
    const corpus = loadCorpus();
    const last = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : { runs: [] };
    const runs = [];
    for (const setting of settings()) {
      if ((only.length && !only.includes(setting.name)) || skip.includes(setting.name)) {
        const kept = last.runs.find((r) => r.name === setting.name);
        if (kept) runs.push(kept);
        continue;
      }
      const result = await measure(setting, corpus);
      console.log(`${setting.name}: ${result.bytes} bytes, ${result.seconds.toFixed(2)} s, ${result.cpu.toFixed(1)} CPU s, ${mib(result.peak)}`);
      runs.push(result);
      // What is measured so far is kept should the run be stopped.
      fs.mkdirSync(resultsDir, { recursive: true });
      fs.writeFileSync(`${file}.partial`, JSON.stringify({ ...last, runs: [...runs, ...last.runs.filter((r) => !runs.some((x) => x.name === r.name))] }, null, 2) + '\n');
    }
    fs.rmSync(`${file}.partial`, { force: true });
    const results = {
      date: new Date().toISOString().slice(0, 10),
      written: new Date().toISOString(),
      corpus: corpusName,
      cores,
      ...(pin ? { pin } : {}),
      cpu: os.cpus()[0].model.trim(),
      node: process.version,
      input: loadCorpus().reduce((s, c) => s + fs.statSync(c.file).size, 0),
      runs,
      memory: cores === machineCores && !process.argv.includes('--no-memory')
        ? (only.length && last.memory ? last.memory : memory(corpus))
        : last.memory,
    };
    fs.mkdirSync(resultsDir, { recursive: true });
    fs.writeFileSync(file, JSON.stringify(results, null, 2) + '\n');
  }
  const all = fs.readdirSync(resultsDir).filter((f) => /^levels(-elsewhere)?(-\d+cores)?\.json$/.test(f))
    .map((f) => JSON.parse(fs.readFileSync(path.join(resultsDir, f), 'utf8')))
    .map((r) => ({ ...r, corpus: r.corpus || 'corpus' }))
    .sort((a, b) => (a.corpus === b.corpus ? b.cores - a.cores : a.corpus === 'corpus' ? -1 : 1));
  fs.writeFileSync(path.join(resultsDir, 'levels.md'), report(all));
  // Each set's chart shows its newest day's results: files that record
  // when they were written before older ones of the same day that do not,
  // and among those the most cores.
  const day = (r) => `${(r.written || r.date || '').slice(0, 10)}${r.written ? 1 : 0}`;
  const newest = (a, b) => day(b).localeCompare(day(a)) || b.cores - a.cores;
  for (const set of ['corpus', 'elsewhere']) {
    const widest = all.filter((r) => r.corpus === set).sort(newest)[0];
    const chartRuns = widest && { ...widest, runs: widest.runs.filter((x) => !x.library) };
    if (widest) fs.writeFileSync(path.join(resultsDir, set === 'corpus' ? 'levels.svg' : 'levels-elsewhere.svg'), drawLevelsChart(chartRuns));
  }
}

// For a peer setting: the fastest level at least as small and as fast, or,
// when none is, the fastest level at least as small and the smallest at
// least as fast.
function dominance(peer, levels) {
  const beating = levels.filter((l) => l.bytes <= peer.bytes && l.seconds <= peer.seconds);
  const fastest = (list) => list.slice().sort((a, b) => a.seconds - b.seconds)[0];
  const smallest = (list) => list.slice().sort((a, b) => a.bytes - b.bytes)[0];
  if (beating.length) return { by: fastest(beating) };
  return { smaller: fastest(levels.filter((l) => l.bytes <= peer.bytes)), faster: smallest(levels.filter((l) => l.seconds <= peer.seconds)) };
}

function stillSmaller(peer, level) {
  return peer.images.filter((img, i) => img.bytes < level.images[i].bytes).length;
}

const pct = (bytes, input) => `${((1 - bytes / input) * 100).toFixed(2)}%`;
const mib = (b) => `${(b / 1048576).toFixed(0)} MiB`;

const CORPORA = {
  corpus: 'the benchmark corpus (bench/corpus.json)',
  elsewhere: 'the images from elsewhere (bench/elsewhere.json: other Debian packages\' PNGs)',
};
const cpuCell = (x) => (x.cpu === undefined ? '' : x.cpu.toFixed(1));
const peakCell = (x) => (x.peak === undefined ? '' : mib(x.peak));

// The library's levels, one call after another, against oxipng 10.2.1: the
// fastest level no larger, with its wall and CPU time against the peer's.
function libraryLines(r) {
  const peer = r.runs.find((x) => x.library && x.peer);
  const levels = r.runs.filter((x) => x.library && !x.peer);
  if (!peer || !levels.length) return [];
  const lines = ['', `The library, one call after another, against ${peer.name.replace(', one after another', '')}:`, ''];
  lines.push('| level | bytes | against the peer | wall s | wall / peer\'s | CPU s | CPU / peer\'s |', '| --- | ---: | ---: | ---: | ---: | ---: | ---: |');
  for (const l of levels) {
    lines.push(`| ${l.name.replace(', one after another', '')} | ${l.bytes} | ${l.bytes - peer.bytes >= 0 ? '+' : ''}${l.bytes - peer.bytes} | ` +
      `${l.seconds.toFixed(2)} | ${(l.seconds / peer.seconds).toFixed(2)} | ${cpuCell(l)} | ${l.cpu && peer.cpu ? (l.cpu / peer.cpu).toFixed(2) : ''} |`);
  }
  const beating = levels.filter((l) => l.bytes <= peer.bytes && l.seconds <= 0.8 * peer.seconds && l.cpu <= peer.cpu);
  lines.push('', beating.length
    ? `${beating[0].name.replace(', one after another', '')} is no larger than the peer in at most 0.8x its wall time and no more CPU time.`
    : 'No level is no larger than the peer in at most 0.8x its wall time and no more CPU time.');
  return lines;
}

function report(all) {
  const lines = ['# Levels against the peers', ''];
  for (const r of all) {
    const levels = r.runs.filter((x) => x.name.startsWith('tightpng -o'));
    lines.push(`## ${r.corpus === 'elsewhere' ? 'Images from elsewhere' : 'Benchmark corpus'}, ${r.cores} cores`, '');
    lines.push(`${r.date}, ${r.cores} cores (${r.cpu}), Node.js ${r.node}; ${CORPORA[r.corpus]}: ${r.runs[0].images.length} images, ${r.input} bytes in. ` +
      'Each setting ran alone over the whole corpus; metadata stripped everywhere; an output that shows other pixels counts as its input. ' +
      'CPU s: every process\'s user and system time; peak: the largest process\'s resident peak.', '');
    lines.push('| setting | total bytes | saved | wall s | CPU s | peak |', '| --- | ---: | ---: | ---: | ---: | ---: |');
    for (const x of r.runs) lines.push(`| ${x.name}${x.date && x.date !== r.date ? ` (run of ${x.date})` : ''} | ${x.bytes} | ${pct(x.bytes, r.input)} | ${x.seconds.toFixed(2)} | ${cpuCell(x)} | ${peakCell(x)} |`);
    lines.push('', 'Each peer setting of the command against the fastest level that is at least as small and at least as fast (and whether in at most 0.8x its time); the last column counts the images on which the peer is still smaller than that level.', '');
    lines.push('| peer | bytes | s | level | bytes | s | time / peer\'s | images the peer wins |', '| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: |');
    for (const peer of r.runs.filter((x) => x.peer && !x.library)) {
      const d = dominance(peer, levels);
      if (d.by) {
        lines.push(`| ${peer.name} | ${peer.bytes} | ${peer.seconds.toFixed(2)} | ${d.by.name} | ${d.by.bytes} | ${d.by.seconds.toFixed(2)} | ${(d.by.seconds / peer.seconds).toFixed(2)} | ${stillSmaller(peer, d.by)} of ${peer.images.length} |`);
      } else {
        const parts = [];
        if (d.smaller) parts.push(`${d.smaller.name} is as small in ${(d.smaller.seconds / peer.seconds).toFixed(2)}x the time`);
        if (d.faster) parts.push(`${d.faster.name} is as fast with ${d.faster.bytes - peer.bytes} more bytes`);
        lines.push(`| ${peer.name} | ${peer.bytes} | ${peer.seconds.toFixed(2)} | not dominated: ${parts.join('; ') || 'no level is as small or as fast'} | | | | |`);
      }
    }
    const ranks = levels.every((l, i) => i === 0 || l.bytes <= levels[i - 1].bytes);
    lines.push('', `The levels ${ranks ? 'rank' : 'do not rank'}: each level's total is ${ranks ? '' : 'not always '}no larger than the level below it.`);
    lines.push(...libraryLines(r), '');
    if (r.memory) {
      const m = r.memory;
      const perPixel = (b) => (m.pixels ? `, ${(b / m.pixels).toFixed(1)} B/pixel` : '');
      lines.push(`Peak memory (VmHWM of one process, the synchronous call, all cores) on ${m.image}${m.pixels ? ` (${(m.pixels / 1e6).toFixed(1)} MP)` : ''}: ` +
        (m.oxipng10 ? `oxipng 10.2.1 ${mib(m.oxipng10)}${perPixel(m.oxipng10)}; ` : '') +
        (m.library_default ? `library default ${mib(m.library_default)}; ` : '') +
        m.levels.map((x) => `level ${x.level} ${mib(x.peak)}${perPixel(x.peak)}`).join(', ') + '.', '');
    }
  }
  return lines.join('\n');
}

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

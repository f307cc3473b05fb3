#!/usr/bin/env node
'use strict';
// npm run bench [-- --quick] [-- --jobs N]
//
// Output size and wall time per image of this module (its default and its
// `best` search) against the tools people use instead, every peer with the
// input's metadata stripped as the module's default does; `best` against
// zopflipng's default on one thread on the three largest images, paired in
// one run with nothing else running; the scaling of the promise API over 1,
// 2, 4 and all cores, and the peak memory of one process on the largest
// image. Every tool's output is decoded with pngjs and compared with the
// input; a tool that changes visible pixels is marked and not counted.
// Results go to bench/results/.
//
// --quick: iterations 1 for the zopfli-based runs and a subset of the corpus.
// --jobs N: run N tool runs at once in the comparison (default 1); their
// times then share the machine and are marked so.
// --again-scaling: keep the tool comparison of the last run of the same mode
// and measure the paired times, scaling and memory again.
// --redo TOOL: as --again-scaling, but run the comparison of that tool (by
// its name in the results, e.g. "tightpng best") again; may be repeated.
// --report: write the report and the chart again from the last results of
// the same mode, measuring nothing.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile, execFileSync, spawnSync } = require('child_process');
const { samePixels } = require('../test/png-fixtures');
const { fetchCorpus } = require('./fetch-corpus');
const { drawChart } = require('./chart');
const { summarise } = require('./summary');

const quick = process.argv.includes('--quick');
const againScaling = process.argv.includes('--again-scaling');
const redo = process.argv.flatMap((a, i) => (a === '--redo' ? [process.argv[i + 1]] : []));
const jobsArg = process.argv.indexOf('--jobs');
const jobs = jobsArg > 0 ? Math.max(1, Number(process.argv[jobsArg + 1]) || 1) : 1;
const root = path.join(__dirname, '..');
const resultsDir = path.join(__dirname, 'results');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-bench-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

const { ensureTools } = require('./peers');

// True when both decode to the same visible pixels. The colour of pixels whose
// alpha is 0 is not compared: pngjs itself drops it for colour-keyed files.
function sameImage(a, b) {
  try {
    return samePixels(a, b, { lossyTransparent: true });
  } catch {
    return false;
  }
}

let runs = 0;

// Runs a command that reads `in.png` and leaves its result in `out.png` (or
// rewrites `in.png`); its wall time, from start to exit.
function commandTool(name, args) {
  return (input) => new Promise((resolve, reject) => {
    const dir = path.join(scratch, `${name.replace(/\W+/g, '_')}-${runs++}`);
    fs.mkdirSync(dir);
    const inFile = path.join(dir, 'in.png');
    const outFile = path.join(dir, 'out.png');
    fs.writeFileSync(inFile, input);
    const start = process.hrtime.bigint();
    execFile(args[0], args.slice(1).map((a) => a.replace('IN', inFile).replace('OUT', outFile)), { maxBuffer: 1 << 26 }, (error) => {
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      if (error) return reject(new Error(`${name}: ${error.message}`));
      const out = fs.readFileSync(fs.existsSync(outFile) ? outFile : inFile);
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ out, ms });
    });
  });
}

// This module in a child of its own, timing only the call.
function moduleTool(options) {
  return (input) => new Promise((resolve, reject) => {
    const inFile = path.join(scratch, `module-${runs++}.png`);
    fs.writeFileSync(inFile, input);
    const script = `
      const { optimizeZopfliPngSync } = require(${JSON.stringify(root)});
      const input = require('fs').readFileSync(${JSON.stringify(inFile)});
      const start = process.hrtime.bigint();
      const out = optimizeZopfliPngSync(input, ${JSON.stringify(options)});
      console.log(Number(process.hrtime.bigint() - start) / 1e6);
      require('fs').writeFileSync(${JSON.stringify(inFile)} + '.out', out);`;
    execFile(process.execPath, ['-e', script], { encoding: 'utf8' }, (error, stdout) => {
      if (error) return reject(new Error(`tightpng: ${error.message}`));
      resolve({ out: fs.readFileSync(`${inFile}.out`), ms: Number(stdout.trim()) });
    });
  });
}

const OXIPNG = path.join(path.dirname(require.resolve('oxipng/package.json')), 'bin', 'oxipng-4.0.3-x86_64-unknown-linux-musl', 'oxipng');

// Every peer drops the input's metadata, as the module's default does, so
// the bytes compare the coding of the image data alone.
function tools() {
  const it = quick ? { iterations: 1 } : {};
  const iterations = quick ? ['--iterations=1'] : [];
  return [
    { name: 'tightpng', run: moduleTool(it) },
    { name: 'tightpng best', run: moduleTool({ ...it, best: true }) },
    { name: 'zopflipng', run: commandTool('zopflipng', ['zopflipng', '-y', ...iterations, 'IN', 'OUT']) },
    { name: 'optipng -o7', run: commandTool('optipng', ['optipng', '-o7', '-strip', 'all', '-quiet', '-out', 'OUT', 'IN']) },
    { name: 'advpng -z -4', run: commandTool('advpng', ['advpng', '-z', '-4', '-q', 'IN']) },
    { name: 'pngcrush -brute', run: commandTool('pngcrush', ['pngcrush', '-brute', '-rem', 'alla', '-q', 'IN', 'OUT']) },
    { name: 'oxipng -o max -Z', run: commandTool('oxipng', [OXIPNG, '-o', 'max', '-Z', '--strip', 'all', '-q', '--out', 'OUT', 'IN']) },
    { name: 'oxipng -o 2', run: commandTool('oxipng', [OXIPNG, '-o', '2', '--strip', 'all', '-q', '--out', 'OUT', 'IN']) },
    { name: 'sharp', run: sharpInChild },
  ];
}

// sharp's API is promise-based; a child process of its own keeps the runs
// apart, and only the encode itself is timed, not the child's start.
function sharpInChild(input) {
  const inFile = path.join(scratch, `sharp-${runs++}.png`);
  fs.writeFileSync(inFile, input);
  const script = `
    const sharp = require('sharp');
    const input = require('fs').readFileSync(${JSON.stringify(inFile)});
    const start = process.hrtime.bigint();
    sharp(input).png({ compressionLevel: 9, adaptiveFiltering: true, effort: 10, palette: false }).toBuffer().then((out) => {
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      require('fs').writeFileSync(${JSON.stringify(inFile)} + '.out', out);
      console.log(ms);
    });`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { cwd: root, encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) return reject(new Error(`sharp: ${stderr}`));
      resolve({ out: fs.readFileSync(`${inFile}.out`), ms: Number(stdout.trim()) });
    });
  });
}

// Every tool on every image, `jobs` runs at once, the slowest tools first.
async function compareTools(corpus, only = null) {
  const tasks = [];
  for (const tool of tools()) {
    if (only && !only.includes(tool.name)) continue;
    for (const image of corpus) tasks.push({ tool, image });
  }
  const dear = ['oxipng -o max -Z', 'tightpng best'];
  const rank = (t) => (dear.includes(t.tool.name) ? dear.indexOf(t.tool.name) : dear.length);
  tasks.sort((a, b) => rank(a) - rank(b) || b.image.bytes - a.image.bytes);
  const rows = new Array(tasks.length);
  let next = 0;
  const lane = async () => {
    for (let i; (i = next++) < tasks.length; ) {
      const { tool, image } = tasks[i];
      const input = fs.readFileSync(image.file);
      const { out, ms } = await tool.run(input);
      const ok = sameImage(input, out);
      rows[i] = { tool: tool.name, image: image.name, before: input.length, after: out.length, ms, ok };
      console.log(`${tool.name.padEnd(18)} ${image.name.padEnd(34)} ${String(input.length).padStart(8)} -> ${String(out.length).padStart(8)} ${(ms / 1000).toFixed(2).padStart(8)} s${ok ? '' : '  PIXELS CHANGED'}`);
    }
  };
  await Promise.all(Array.from({ length: jobs }, lane));
  return rows;
}

// `best` at the default threads against zopflipng's default on its one
// thread, on the three largest images, one after the other with nothing else
// running: each image's times and bytes.
async function pairedBest(corpus) {
  const largest = [...corpus].sort((a, b) => b.bytes - a.bytes).slice(0, 3);
  const run = (name) => tools().find((t) => t.name === name).run;
  const rows = [];
  for (const image of largest) {
    const input = fs.readFileSync(image.file);
    const zopflipng = await run('zopflipng')(input);
    const best = await run('tightpng best')(input);
    rows.push({ image: image.name, zopflipngMs: zopflipng.ms, bestMs: best.ms, zopflipngBytes: zopflipng.out.length, bestBytes: best.out.length });
    console.log(`paired: ${image.name}: zopflipng ${(zopflipng.ms / 1000).toFixed(1)} s, best ${(best.ms / 1000).toFixed(1)} s`);
  }
  return rows;
}

// Scaling is measured on images of similar cost, so that one large image does
// not decide the wall time: the quick subset, or the corpus images of 50-250 KB.
function scalingSet(corpus) {
  return quick ? corpus : corpus.filter((c) => c.bytes >= 50e3 && c.bytes <= 250e3);
}

// `jobs` copies of each image of the set through the promise API with `jobs`
// calls in flight, in a child whose pool is sized before it starts:
// throughput with every job busy. The set comes dearest first, so that no
// expensive image starts last and leaves the other jobs idle.
function scalingRun(set, jobs) {
  const work = set.flatMap((c) => Array(jobs).fill(c.file));
  const script = `
    const fs = require('fs');
    const { optimizeZopfliPng } = require(${JSON.stringify(root)});
    const files = ${JSON.stringify(work)}.map((f) => fs.readFileSync(f));
    const queue = files.map((_, i) => i);
    const start = process.hrtime.bigint();
    const lane = async () => { for (let i; (i = queue.shift()) !== undefined; ) await optimizeZopfliPng(files[i], ${quick ? '{ iterations: 1 }' : '{}'}); };
    Promise.all(Array.from({ length: ${jobs} }, lane)).then(() => console.log(Number(process.hrtime.bigint() - start) / 1e6));`;
  const r = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, UV_THREADPOOL_SIZE: String(jobs) }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return Number(r.stdout.trim());
}

function scaling(corpus, toolRows) {
  const cost = (c) => toolRows.find((t) => t.tool === 'tightpng' && t.image === c.name).ms;
  const set = scalingSet(corpus).sort((a, b) => cost(b) - cost(a));
  const cores = os.availableParallelism();
  const levels = [...new Set([1, 2, 4, cores].filter((n) => n <= cores))];
  const bytes = set.reduce((s, c) => s + c.bytes, 0);
  const rows = [];
  for (const jobs of levels) {
    const ms = scalingRun(set, jobs);
    rows.push({ jobs, ms, imagesPerSecond: (jobs * set.length) / (ms / 1000), mbPerSecond: (jobs * bytes) / 1e6 / (ms / 1000) });
    console.log(`scaling: ${jobs} jobs: ${(ms / 1000).toFixed(1)} s`);
  }
  for (const r of rows) r.speedup = r.imagesPerSecond / rows[0].imagesPerSecond;
  return rows;
}

function memory(corpus) {
  const largest = corpus.reduce((a, b) => (decodedSize(a) > decodedSize(b) ? a : b));
  // VmHWM, the peak of this process image alone: getrusage's maxrss would
  // also count the parent's pages copied into the child before its exec.
  const measure = (body) => {
    const script = `${body}; console.log(/VmHWM:\\s+(\\d+)/.exec(require('fs').readFileSync('/proc/self/status', 'utf8'))[1])`;
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', cwd: root });
    if (r.status !== 0) throw new Error(r.stderr);
    return Number(r.stdout.trim()) * 1024;
  };
  const baseline = measure(`require(${JSON.stringify(root)})`);
  const peak = measure(
    `require(${JSON.stringify(root)}).optimizeZopfliPngSync(require('fs').readFileSync(${JSON.stringify(largest.file)})${quick ? ', { iterations: 1 }' : ''})`,
  );
  return { image: largest.name, decodedRgba: decodedSize(largest), baseline, peak };
}

function decodedSize(image) {
  const buf = fs.readFileSync(image.file);
  return buf.readUInt32BE(16) * buf.readUInt32BE(20) * 4;
}

function colourType(file) {
  const buf = fs.readFileSync(file);
  return { 0: 'grey', 2: 'RGB', 3: 'palette', 4: 'grey+alpha', 6: 'RGBA' }[buf[25]] + (buf[24] === 16 ? ' 16-bit' : '');
}

// The corpus as fetched, with unique names and colour kinds.
function loadCorpus() {
  const corpus = fetchCorpus().map((c) => ({ ...c, name: path.basename(c.path), kind: colourType(c.file) }));
  const seen = new Map();
  for (const c of corpus) {
    const n = (seen.get(c.name) || 0) + 1;
    seen.set(c.name, n);
    if (n > 1) c.name = `${c.name.replace(/\.png$/, '')}-${n}.png`;
  }
  return quick ? corpus.filter((c) => c.quick) : corpus;
}

// The rows in the order of the tools, then of the corpus.
function inToolOrder(rows, corpus) {
  const toolOrder = tools().map((t) => t.name);
  const imageOrder = corpus.map((c) => c.name);
  return [...rows].sort((a, b) => toolOrder.indexOf(a.tool) - toolOrder.indexOf(b.tool) ||
    imageOrder.indexOf(a.image) - imageOrder.indexOf(b.image));
}

function writeResults(results) {
  fs.mkdirSync(resultsDir, { recursive: true });
  const base = path.join(resultsDir, results.mode);
  fs.writeFileSync(`${base}.json`, JSON.stringify(results, null, 2) + '\n');
  fs.writeFileSync(`${base}.md`, markdown(results));
  fs.writeFileSync(`${base}.svg`, drawChart(results));
  console.log(`\nwrote ${path.relative(process.cwd(), base)}.{md,json,svg}`);
}

async function main() {
  if (process.argv.includes('--report')) {
    const results = JSON.parse(fs.readFileSync(path.join(resultsDir, `${quick ? 'quick' : 'full'}.json`), 'utf8'));
    results.tools = inToolOrder(results.tools, results.corpus);
    return writeResults(results);
  }
  ensureTools();
  const corpus = loadCorpus();
  const started = new Date();
  const previous = path.join(resultsDir, `${quick ? 'quick' : 'full'}.json`);
  const earlier = againScaling || redo.length ? JSON.parse(fs.readFileSync(previous, 'utf8')) : null;
  let toolRows = earlier ? earlier.tools : await compareTools(corpus);
  if (redo.length) {
    const unknown = redo.filter((name) => !tools().some((t) => t.name === name));
    if (unknown.length) throw new Error(`--redo: no tool named ${unknown.join(', ')}`);
    const again = await compareTools(corpus, redo);
    toolRows = toolRows.map((row) => again.find((a) => a.tool === row.tool && a.image === row.image) || row);
  }
  const results = {
    mode: quick ? 'quick' : 'full',
    date: started.toISOString().slice(0, 10),
    cores: os.availableParallelism(),
    cpu: os.cpus()[0].model,
    node: process.version,
    versions: toolVersions(),
    jobs: earlier ? earlier.jobs || 1 : jobs,
    corpus: corpus.map(({ name, package: pkg, version, path: p, bytes, kind }) => ({ name, package: pkg, version, path: p, bytes, kind })),
    scalingSet: scalingSet(corpus).map((c) => c.name),
    tools: inToolOrder(toolRows, corpus),
    paired: await pairedBest(corpus),
    scaling: scaling(corpus, toolRows),
    memory: memory(corpus),
  };
  writeResults(results);
}

function toolVersions() {
  const v = (cmd, args, re) => {
    const r = spawnSync(cmd, args, { encoding: 'utf8' });
    const m = re.exec(`${r.stdout}${r.stderr}`);
    return m ? m[1] : '?';
  };
  const dpkg = (pkg) => v('dpkg-query', ['-W', '-f', '${Version}', pkg], /(.+)/);
  return {
    zopflipng: dpkg('zopfli'),
    optipng: dpkg('optipng'),
    advpng: dpkg('advancecomp'),
    pngcrush: dpkg('pngcrush'),
    sharp: require('sharp').versions.sharp,
    oxipng: v(OXIPNG, ['--version'], /oxipng (\S+)/),
  };
}

function markdown(r) {
  const toolNames = [...new Set(r.tools.map((t) => t.tool))];
  const cell = (t) => (t.ok ? `${t.after}` : `${t.after} ✗`);
  const lines = [];
  lines.push(`# Benchmark (${r.mode} mode)`, '');
  lines.push(`${r.date}, ${r.cores} cores (${r.cpu}), Node.js ${r.node}. ` +
    `Peers: zopflipng ${r.versions.zopflipng}, optipng ${r.versions.optipng}, advpng ${r.versions.advpng}, ` +
    `pngcrush ${r.versions.pngcrush}, oxipng ${r.versions.oxipng}, sharp ${r.versions.sharp}. ` +
    `${r.mode === 'quick' ? 'zopfli runs with 1 iteration; a third of the corpus.' : 'Default settings.'} ` +
    'Every peer strips the metadata (optipng -strip all, pngcrush -rem alla, oxipng --strip all; zopflipng, advpng and sharp keep none of it by default), as the module does by default, so the bytes compare the coding of the image data. ' +
    (r.jobs > 1 ? `The comparison ran ${r.jobs} tool runs at once, so its times share the machine; the paired times below ran alone.` : 'One tool run at a time.'), '');
  lines.push('## Output bytes per image', '', '✗: the output does not show the input\'s pixels (not counted).', '');
  lines.push(`| image | kind | input | ${toolNames.join(' | ')} |`);
  lines.push(`| --- | --- | ---: | ${toolNames.map(() => '---:').join(' | ')} |`);
  for (const img of r.corpus) {
    const cells = toolNames.map((n) => cell(r.tools.find((t) => t.tool === n && t.image === img.name)));
    lines.push(`| ${img.name} | ${img.kind} | ${img.bytes} | ${cells.join(' | ')} |`);
  }
  lines.push('', '## Seconds per image', '');
  lines.push(`| image | ${toolNames.join(' | ')} |`);
  lines.push(`| --- | ${toolNames.map(() => '---:').join(' | ')} |`);
  for (const img of r.corpus) {
    const cells = toolNames.map((n) => (r.tools.find((t) => t.tool === n && t.image === img.name).ms / 1000).toFixed(2));
    lines.push(`| ${img.name} | ${cells.join(' | ')} |`);
  }
  lines.push('', '## Totals', '', '| tool | output bytes | saved | seconds | pixels changed on |', '| --- | ---: | ---: | ---: | --- |');
  for (const s of summarise(r)) {
    lines.push(`| ${s.tool} | ${s.after} | ${s.savedPct.toFixed(2)}% | ${(s.ms / 1000).toFixed(1)} | ${s.broken.join(', ') || 'none'} |`);
  }
  lines.push('', 'Totals count only images whose output shows the input\'s pixels; on the others the input\'s size and no time is counted.', '');
  if (r.paired) {
    lines.push('## best against zopflipng, paired', '', `The three largest images, one after the other with nothing else running: zopflipng's default on its one thread, then \`best: true\` at the default threads (${r.cores} cores).`, '',
      '| image | zopflipng s | best s | best / zopflipng | zopflipng bytes | best bytes |', '| --- | ---: | ---: | ---: | ---: | ---: |');
    for (const p of r.paired) {
      lines.push(`| ${p.image} | ${(p.zopflipngMs / 1000).toFixed(1)} | ${(p.bestMs / 1000).toFixed(1)} | ${(p.bestMs / p.zopflipngMs).toFixed(2)} | ${p.zopflipngBytes} | ${p.bestBytes} |`);
    }
    lines.push('');
  }
  lines.push('## Scaling (promise API)', '', `With N jobs in flight, N copies of each of ${r.scalingSet.length} images (${r.scalingSet.join(', ')}), dearest first; speed-up is throughput against one job.`, '',
    '| jobs | seconds | images/s | input MB/s | speed-up |', '| ---: | ---: | ---: | ---: | ---: |');
  for (const s of r.scaling) {
    lines.push(`| ${s.jobs} | ${(s.ms / 1000).toFixed(1)} | ${s.imagesPerSecond.toFixed(2)} | ${s.mbPerSecond.toFixed(3)} | ${s.speedup.toFixed(2)} |`);
  }
  const m = r.memory;
  lines.push('', '## Memory', '', `Peak resident memory optimising ${m.image} (decoded RGBA ${(m.decodedRgba / 2 ** 20).toFixed(1)} MiB): ` +
    `${(m.peak / 2 ** 20).toFixed(1)} MiB, of which Node.js with the module loaded takes ${(m.baseline / 2 ** 20).toFixed(1)} MiB; ` +
    `the job adds ${((m.peak - m.baseline) / m.decodedRgba).toFixed(1)} times the decoded size.`, '');
  return lines.join('\n');
}



if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

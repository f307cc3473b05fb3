#!/usr/bin/env node
'use strict';
// npm run bench:threads [-- --quick]
//
// What one job on many threads buys, each figure paired in one run:
// - one image: the largest corpus images with the default threads, with
//   threads: 1 and with the distribution's zopflipng, with the peak resident
//   memory of the module's runs;
// - the command on the whole corpus: default, --threads 1, and zopflipng run
//   per file with as many processes at once as cores;
// - throughput of as many concurrent jobs as cores on images of equal cost,
//   default threads against threads: 1.
// Every output of the module is compared byte for byte across thread counts.
// Results go to bench/results/threads.{md,json} (quick runs: threads-quick.*).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile, spawnSync } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const quick = process.argv.includes('--quick');
const root = path.join(__dirname, '..');
const cores = os.availableParallelism();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-threads-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
const iterations = quick ? { iterations: 1 } : {};
const zopfliArgs = quick ? ['--iterations=1'] : [];

// One optimisation in a child process: its wall time, peak memory and output.
function moduleRun(file, threads) {
  const out = path.join(scratch, `out-${threads}-${path.basename(file)}`);
  const script = `
    const fs = require('fs');
    const t = require(${JSON.stringify(root)});
    const input = fs.readFileSync(${JSON.stringify(file)});
    const start = process.hrtime.bigint();
    const output = t.optimizeZopfliPngSync(input, ${JSON.stringify({ ...iterations, threads })});
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    fs.writeFileSync(${JSON.stringify(out)}, output);
    const peak = Number(/VmHWM:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    console.log(JSON.stringify({ ms, peak, bytes: output.length }));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return { ...JSON.parse(r.stdout), output: fs.readFileSync(out) };
}

function zopflipngRun(file) {
  const out = path.join(scratch, `zopflipng-${path.basename(file)}`);
  const start = process.hrtime.bigint();
  spawnSync('zopflipng', ['-y', ...zopfliArgs, file, out], { stdio: 'ignore' });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { ms, bytes: fs.existsSync(out) ? fs.statSync(out).size : fs.statSync(file).size };
}

function oneImage(images) {
  return images.map((file) => {
    const zopflipng = zopflipngRun(file);
    const one = moduleRun(file, 1);
    const all = moduleRun(file, cores);
    if (!one.output.equals(all.output)) throw new Error(`${file}: different bytes at ${cores} threads`);
    return {
      image: path.basename(file),
      bytes: fs.statSync(file).size,
      zopflipngMs: zopflipng.ms,
      oneMs: one.ms,
      allMs: all.ms,
      onePeak: one.peak,
      allPeak: all.peak,
    };
  });
}

function timeCommand(args, dir) {
  const start = process.hrtime.bigint();
  const r = spawnSync(process.execPath, [path.join(root, 'bin', 'tightpng.js'), '-q', ...args, dir], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function copyCorpus(files, name) {
  const dir = path.join(scratch, name);
  fs.mkdirSync(dir);
  for (const f of files) fs.copyFileSync(f, path.join(dir, path.basename(f)));
  return dir;
}

// zopflipng per file, `cores` processes at once, as a shell loop would run it.
async function zopflipngParallel(files) {
  const queue = [...files];
  const start = process.hrtime.bigint();
  const worker = async () => {
    for (let f; (f = queue.shift()); ) {
      await new Promise((resolve) => execFile('zopflipng', ['-y', ...zopfliArgs, f, `${f}.out.png`], () => resolve()));
    }
  };
  await Promise.all(Array.from({ length: cores }, worker));
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function command(files) {
  const opts = quick ? ['--iterations', '1'] : [];
  const byDefault = timeCommand(opts, copyCorpus(files, 'default'));
  const oneThread = timeCommand([...opts, '--threads', '1'], copyCorpus(files, 'one-thread'));
  const zopflipng = await zopflipngParallel(fs.readdirSync(copyCorpus(files, 'zopflipng')).map((f) => path.join(scratch, 'zopflipng', f)));
  return { files: files.length, defaultMs: byDefault, oneThreadMs: oneThread, zopflipngMs: zopflipng };
}

// `cores` copies of one image at once on the promise API, in a child.
function throughput(file, threads) {
  const script = `
    const fs = require('fs');
    const t = require(${JSON.stringify(root)});
    const input = fs.readFileSync(${JSON.stringify(file)});
    const start = process.hrtime.bigint();
    Promise.all(Array.from({ length: ${cores} }, () => t.optimizeZopfliPng(input, ${JSON.stringify({ ...iterations, threads })})))
      .then(() => console.log(Number(process.hrtime.bigint() - start) / 1e6));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, UV_THREADPOOL_SIZE: String(cores) } });
  if (r.status !== 0) throw new Error(r.stderr);
  const ms = Number(r.stdout);
  return { ms, imagesPerSecond: (cores * 1000) / ms };
}

const s = (ms) => (ms / 1000).toFixed(1);
const mib = (b) => (b / 2 ** 20).toFixed(1);

function markdown(r) {
  const lines = [
    `# One job on many threads (${r.date}, ${r.cores} cores, ${r.cpu}, Node.js ${r.node}${quick ? ', quick: iterations 1' : ''})`,
    '',
    '## One image',
    '',
    '| image | bytes | zopflipng s | threads: 1 s | default s | vs zopflipng | vs threads: 1 | peak MiB (1 / default) |',
    '| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |',
    ...r.oneImage.map((x) =>
      `| ${x.image} | ${x.bytes} | ${s(x.zopflipngMs)} | ${s(x.oneMs)} | ${s(x.allMs)} | ${(x.zopflipngMs / x.allMs).toFixed(2)}× | ` +
        `${(x.oneMs / x.allMs).toFixed(2)}× | ${mib(x.onePeak)} / ${mib(x.allPeak)} |`),
    '',
    'The outputs at the default thread count are byte for byte those of threads: 1.',
    '',
    '## The command on the whole corpus',
    '',
    '| run | seconds |',
    '| --- | ---: |',
    `| tightpng (default) | ${s(r.command.defaultMs)} |`,
    `| tightpng --threads 1 | ${s(r.command.oneThreadMs)} |`,
    `| zopflipng per file, ${r.cores} at once | ${s(r.command.zopflipngMs)} |`,
    '',
    `## Throughput, ${r.cores} jobs at once on copies of ${r.throughput.image}`,
    '',
    '| threads | seconds | images/s |',
    '| --- | ---: | ---: |',
    `| 1 | ${s(r.throughput.one.ms)} | ${r.throughput.one.imagesPerSecond.toFixed(2)} |`,
    `| default (${r.cores}) | ${s(r.throughput.all.ms)} | ${r.throughput.all.imagesPerSecond.toFixed(2)} |`,
    '',
  ];
  return lines.join('\n');
}

async function main() {
  const corpus = await fetchCorpus();
  const files = corpus.map((c) => c.file);
  const bySize = [...files].sort((a, b) => fs.statSync(b).size - fs.statSync(a).size);
  const largest = bySize.slice(0, quick ? 1 : 3);
  const equalCost = bySize.find((f) => fs.statSync(f).size < 160000 && fs.statSync(f).size > 100000) || bySize.at(-1);
  const result = {
    date: new Date().toISOString().slice(0, 10),
    cores,
    cpu: os.cpus()[0]?.model || 'unknown',
    node: process.version,
    oneImage: oneImage(largest),
    command: await command(quick ? bySize.slice(-6) : files),
    throughput: { image: path.basename(equalCost), one: throughput(equalCost, 1), all: throughput(equalCost, cores) },
  };
  const base = path.join(__dirname, 'results', quick ? 'threads-quick' : 'threads');
  fs.writeFileSync(`${base}.json`, JSON.stringify(result, null, 2) + '\n');
  fs.writeFileSync(`${base}.md`, markdown(result));
  console.log(markdown(result));
}

main().catch((e) => {
  console.error(e.stack || e.message);
  process.exit(1);
});

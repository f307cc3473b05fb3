#!/usr/bin/env node
'use strict';
// npm run bench:abort [-- --quick] [--horizon S] [--modes default,"level 4"] [--threads 1,4,15]
//                      [--size WxH|none] [--image FILE] [--points N] [--iterations N]
//                      [--before path/to/tightpng.node] [--name NAME]
//
// How soon an aborted job answers: the largest corpus image scaled to 2000x1500
// (sharp, Lanczos; --size none for the image as it is, --image for another
// file as it is), the default job and every level (level 9 is `best`), at the
// machine's thread count (or the counts given); --iterations sets the option
// for every job. Each job is started in a child process of its own and aborted
// at one of ten points (or N) spread over its run (its own duration, measured
// first, or the horizon when the job is longer); the figure is the time from
// abort() to the promise's rejection. With --before, each point is run with
// that older build of the module too, right after, so that every pair shares
// the machine's load.
// Results go to bench/results/NAME.{md,json}: abort by default, abort-quick for
// quick runs (`taskset -c 0,1 npm run bench:abort -- --name abort-2cores` for two cores).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const quick = process.argv.includes('--quick');
const horizonArg = process.argv.indexOf('--horizon');
const horizonMs = (horizonArg > 0 ? Number(process.argv[horizonArg + 1]) : quick ? 5 : 10) * 1000;
const root = path.join(__dirname, '..');
const cores = os.availableParallelism();
const POINTS = Number(process.argv[process.argv.indexOf('--points') + 1]) || (quick ? 4 : 10);
// --modes default,best and --threads 1,4,15 narrow the table.
const listArg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1].split(',') : null);
const textArg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : null);
const before = textArg('--before') && path.resolve(textArg('--before'));
const size = textArg('--size') ?? '2000x1500';
const imageArg = textArg('--image') && path.resolve(textArg('--image'));
const iterations = textArg('--iterations') && Number(textArg('--iterations'));

// The image the jobs run on: the largest corpus image, scaled to `size`
// unless that is 'none' (cached in bench/cache).
async function benchImage(corpus) {
  if (imageArg) return imageArg;
  const largest = [...corpus].sort((a, b) => b.bytes - a.bytes)[0].file;
  if (size === 'none') return largest;
  const [width, height] = size.split('x').map(Number);
  const file = path.join(__dirname, 'cache', `abort-${width}x${height}.png`);
  if (!fs.existsSync(file)) {
    const sharp = require('sharp');
    await sharp(largest).resize(width, height, { fit: 'fill' }).png().toFile(file);
  }
  return file;
}

// One job in a child: aborted after `afterMs` (or never, with null); prints
// how long it ran and how long the rejection took after the abort.
function abortedRun(file, options, afterMs, addon = null) {
  const script = `
    const fs = require('fs');
    const t = require(${JSON.stringify(root)});
    const input = fs.readFileSync(${JSON.stringify(file)});
    const controller = new AbortController();
    const start = process.hrtime.bigint();
    let aborted = null;
    const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
    const afterMs = ${JSON.stringify(afterMs)};
    if (afterMs !== null) setTimeout(() => { aborted = process.hrtime.bigint(); controller.abort(); }, afterMs);
    t.optimizeZopfliPng(input, { ...${JSON.stringify(options)}, signal: controller.signal }).then(
      () => console.log(JSON.stringify({ ranMs: ms(start), answeredMs: aborted === null ? null : -1 })),
      (e) => console.log(JSON.stringify({ ranMs: ms(start), answeredMs: e.name === 'AbortError' ? ms(aborted) : null, error: e.message })),
    );`;
  return new Promise((resolve, reject) => {
    const env = addon ? { ...process.env, TIGHTPNG_ADDON_PATH: addon } : process.env;
    execFile(process.execPath, ['-e', script], { maxBuffer: 1 << 20, env }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

async function main() {
  const file = await benchImage(imageArg ? [] : fetchCorpus());
  const threadCounts = listArg('--threads')?.map(Number) ?? [cores];
  const levels = Array.from({ length: 10 }, (_, level) => [`level ${level}`, { level }]);
  const modes = [['default', {}], ...levels].filter(([m]) => !listArg('--modes') || listArg('--modes').includes(m));
  const rows = [];
  for (const [mode, base] of modes) {
    for (const threads of threadCounts) {
      const options = { ...base, threads, ...(iterations ? { iterations } : {}) };
      // The job's own length, bounded by the horizon: a job aborted at the
      // horizon shows that a run that long is still going.
      const whole = await abortedRun(file, options, horizonMs);
      const spanMs = whole.answeredMs === -1 || whole.answeredMs === null ? whole.ranMs : horizonMs;
      const latencies = [];
      for (let i = 0; i < POINTS; i++) {
        const at = Math.round((spanMs * (i + 0.5)) / POINTS);
        const r = await abortedRun(file, options, at);
        const point = { at, answeredMs: r.answeredMs };
        if (before) point.beforeMs = (await abortedRun(file, options, at, before)).answeredMs;
        latencies.push(point);
        process.stderr.write(`${mode} threads ${threads}: abort at ${at} ms answered in ${r.answeredMs?.toFixed(1)} ms` +
          `${before ? ` (before: ${point.beforeMs?.toFixed(1)} ms)` : ''}\n`);
      }
      const answers = (key) => latencies.map((l) => l[key]).filter((v) => v !== null && v !== undefined && v >= 0);
      const worst = (key) => Math.max(...answers(key));
      const answered = answers('answeredMs');
      rows.push({ mode, threads, spanMs, latencies, worstMs: worst('answeredMs'), medianMs: median(answered),
        ...(before ? { worstBeforeMs: worst('beforeMs'), medianBeforeMs: median(answers('beforeMs')) } : {}),
        finishedFirst: POINTS - answered.length });
    }
  }
  const name = textArg('--name') ?? (quick ? 'abort-quick' : 'abort');
  const result = { date: new Date().toISOString().slice(0, 10), cores, cpu: os.cpus()[0]?.model, node: process.version,
    image: path.basename(file), size: imageArg ? 'none' : size, ...(iterations ? { iterations } : {}), bytes: fs.statSync(file).size, horizonMs, loadAverage: os.loadavg()[0],
    ...(before ? { before: path.basename(before) } : {}), rows };
  fs.mkdirSync(path.join(__dirname, 'results'), { recursive: true });
  fs.writeFileSync(path.join(__dirname, 'results', `${name}.json`), JSON.stringify(result, null, 2) + '\n');
  const lines = [
    `# Abort latency (${result.date}, ${cores} cores, ${result.cpu}, Node ${result.node})`,
    '',
    `${result.image} (${result.bytes} bytes${iterations ? `, iterations ${iterations}` : ''}), each job aborted once in a child process of its own, at ${POINTS} points spread`,
    `over its run (or over its first ${horizonMs / 1000} s when it runs longer). Time from abort() to the rejection, in ms` +
      `${before ? `; after the slash, the same point with the build before (${result.before}), run right after it` : ''}.`,
    `Load average at the end of the run: ${result.loadAverage.toFixed(1)}.`,
    '',
    `| job | threads | span (s) | ${latencyHeader(POINTS)} | median | worst |`,
    `| --- | --- | --- | ${Array(POINTS).fill('---').join(' | ')} | --- | --- |`,
    ...rows.map((r) => `| ${r.mode} | ${r.threads} | ${(r.spanMs / 1000).toFixed(1)} | ` +
      `${r.latencies.map((l) => cell(l.answeredMs) + (before ? ` / ${cell(l.beforeMs)}` : '')).join(' | ')} | ` +
      `${r.medianMs.toFixed(1)}${before ? ` / ${r.medianBeforeMs.toFixed(1)}` : ''} | ` +
      `${r.worstMs.toFixed(1)}${before ? ` / ${r.worstBeforeMs.toFixed(1)}` : ''} |`),
    '',
  ];
  fs.writeFileSync(path.join(__dirname, 'results', `${name}.md`), lines.join('\n'));
  process.stdout.write(lines.join('\n'));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function cell(ms) {
  return ms === null || ms === undefined ? 'done' : ms < 0 ? 'finished' : ms.toFixed(1);
}

function latencyHeader(n) {
  return Array.from({ length: n }, (_, i) => `${Math.round((100 * (i + 0.5)) / n)}%`).join(' | ');
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});

#!/usr/bin/env node
'use strict';
// npm run bench:abort [-- --quick] [--horizon S] [--modes default,best,"level 4"] [--threads 1,4,15]
//
// How soon an aborted job answers: the largest corpus image, the default job,
// `best` and levels 1, 4 and 6, at 1, 4 and the machine's thread count. Each job is started in
// a child process of its own and aborted at one of ten points spread over its
// run (its own duration, measured first, or the horizon when the job is
// longer); the figure is the time from abort() to the promise's rejection.
// Results go to bench/results/abort.{md,json} (quick runs: abort-quick.*).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { fetchCorpus } = require('./fetch-corpus');

const quick = process.argv.includes('--quick');
const horizonArg = process.argv.indexOf('--horizon');
const horizonMs = (horizonArg > 0 ? Number(process.argv[horizonArg + 1]) : quick ? 5 : 30) * 1000;
const root = path.join(__dirname, '..');
const cores = os.availableParallelism();
const POINTS = quick ? 4 : 10;
// --modes default,best and --threads 1,4,15 narrow the table.
const listArg = (name) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1].split(',') : null);

// One job in a child: aborted after `afterMs` (or never, with null); prints
// how long it ran and how long the rejection took after the abort.
function abortedRun(file, options, afterMs) {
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
    execFile(process.execPath, ['-e', script], { maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

async function main() {
  const corpus = fetchCorpus();
  const file = [...corpus].sort((a, b) => b.bytes - a.bytes)[0].file;
  const threadCounts = listArg('--threads')?.map(Number) ?? [...new Set([1, 4, cores])];
  const modes = [['default', {}], ['best', { best: true }], ['level 1', { level: 1 }], ['level 4', { level: 4 }], ['level 6', { level: 6 }]].filter(([m]) => !listArg('--modes') || listArg('--modes').includes(m));
  const rows = [];
  for (const [mode, base] of modes) {
    for (const threads of threadCounts) {
      const options = { ...base, threads };
      // The job's own length, bounded by the horizon: a job aborted at the
      // horizon shows that a run that long is still going.
      const whole = await abortedRun(file, options, horizonMs);
      const spanMs = whole.answeredMs === -1 || whole.answeredMs === null ? whole.ranMs : horizonMs;
      const latencies = [];
      for (let i = 0; i < POINTS; i++) {
        const at = Math.round((spanMs * (i + 0.5)) / POINTS);
        const r = await abortedRun(file, options, at);
        latencies.push({ at, answeredMs: r.answeredMs });
        process.stderr.write(`${mode} threads ${threads}: abort at ${at} ms answered in ${r.answeredMs?.toFixed(1)} ms\n`);
      }
      const answered = latencies.map((l) => l.answeredMs).filter((v) => v !== null && v >= 0);
      rows.push({ mode, threads, spanMs, latencies, worstMs: Math.max(...answered), finishedFirst: POINTS - answered.length });
    }
  }
  const name = quick ? 'abort-quick' : 'abort';
  const result = { date: new Date().toISOString().slice(0, 10), cores, cpu: os.cpus()[0]?.model, node: process.version,
    image: path.basename(file), bytes: fs.statSync(file).size, horizonMs, rows };
  fs.mkdirSync(path.join(__dirname, 'results'), { recursive: true });
  fs.writeFileSync(path.join(__dirname, 'results', `${name}.json`), JSON.stringify(result, null, 2) + '\n');
  const lines = [
    `# Abort latency (${result.date}, ${cores} cores, ${result.cpu}, Node ${result.node})`,
    '',
    `${result.image} (${result.bytes} bytes), each job aborted once in a child process of its own, at ${POINTS} points spread`,
    `over its run (or over its first ${horizonMs / 1000} s when it runs longer). Time from abort() to the rejection, in ms.`,
    '',
    `| job | threads | span (s) | ${latencyHeader(POINTS)} | worst |`,
    `| --- | --- | --- | ${Array(POINTS).fill('---').join(' | ')} | --- |`,
    ...rows.map((r) => `| ${r.mode} | ${r.threads} | ${(r.spanMs / 1000).toFixed(1)} | ` +
      `${r.latencies.map((l) => (l.answeredMs === null ? 'done' : l.answeredMs < 0 ? 'finished' : l.answeredMs.toFixed(1))).join(' | ')} | ${r.worstMs.toFixed(1)} |`),
    '',
  ];
  fs.writeFileSync(path.join(__dirname, 'results', `${name}.md`), lines.join('\n'));
  process.stdout.write(lines.join('\n'));
}

function latencyHeader(n) {
  return Array.from({ length: n }, (_, i) => `${Math.round((100 * (i + 0.5)) / n)}%`).join(' | ');
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});

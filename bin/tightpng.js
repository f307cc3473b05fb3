#!/usr/bin/env node
'use strict';
// tightpng [options] <file|dir>...: optimises PNG files in place, or into
// --out-dir, with -j jobs at once on the promise API. A file is only ever
// replaced by a complete, verified, smaller one: written to a temporary file
// beside it, flushed, then renamed over it.
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');
const path = require('path');
const { parseArgs } = require('util');

const USAGE = `Usage: tightpng [options] <file|dir>...

Optimises each PNG named, and every *.png below each directory named, without
changing a pixel. Files are rewritten in place unless --out-dir is given.

Options:
  -o, --out-dir DIR        write results under DIR, leaving the sources alone
  -n, --dry-run            write nothing; report what would be saved
  -j, --jobs N             files optimised at once (default: ${os.availableParallelism()})
      --iterations N       zopfli iterations (default: 15 small images, 5 large)
      --more               more iterations for a slightly smaller file
      --lossy-transparent  allow the colour of fully transparent pixels to change
      --lossy-8bit         allow 16-bit channels to be stored with 8 bits
      --keep-chunks LIST   chunks to keep, comma-separated (e.g. tEXt,iCCP)
      --max-pixels N       skip files declaring more pixels (default: 100000000;
                           0 for no limit)
      --json               one JSON record per file on stdout, no summary
  -q, --quiet              no progress line and no summary
  -h, --help               show this help
  -v, --version            show the version
`;

const TEMP_MARK = '.tightpng-tmp-';

class UsageError extends Error {}

function positiveInteger(name, text, { allowZero = false } = {}) {
  if (!/^\d+$/.test(text || '') || (!allowZero && Number(text) === 0)) {
    throw new UsageError(`${name} takes a whole number${allowZero ? '' : ' of at least 1'}, not '${text}'`);
  }
  return Number(text);
}

function chunkNames(text) {
  const names = text.split(',');
  for (const name of names) {
    if (!/^[A-Za-z]{4}$/.test(name)) {
      throw new UsageError(`--keep-chunks takes four-letter chunk names separated by commas, not '${name}'`);
    }
  }
  return names;
}

function parseCommandLine(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      options: {
        'out-dir': { type: 'string', short: 'o' },
        'dry-run': { type: 'boolean', short: 'n' },
        jobs: { type: 'string', short: 'j' },
        iterations: { type: 'string' },
        more: { type: 'boolean' },
        'lossy-transparent': { type: 'boolean' },
        'lossy-8bit': { type: 'boolean' },
        'keep-chunks': { type: 'string' },
        'max-pixels': { type: 'string' },
        json: { type: 'boolean' },
        quiet: { type: 'boolean', short: 'q' },
        help: { type: 'boolean', short: 'h' },
        version: { type: 'boolean', short: 'v' },
      },
    });
  } catch (e) {
    throw new UsageError(e.message);
  }
  const v = parsed.values;
  if (v.help || v.version) return { help: v.help, version: v.version };
  if (parsed.positionals.length === 0) throw new UsageError('no file or directory given');
  const options = {};
  if (v['lossy-transparent']) options.lossyTransparent = true;
  if (v['lossy-8bit']) options.lossy8bit = true;
  if (v.more) options.more = true;
  if (v.iterations !== undefined) options.iterations = positiveInteger('--iterations', v.iterations);
  if (v['keep-chunks'] !== undefined) options.keepChunks = chunkNames(v['keep-chunks']);
  return {
    paths: parsed.positionals,
    outDir: v['out-dir'],
    dryRun: Boolean(v['dry-run']),
    jobs: v.jobs === undefined ? os.availableParallelism() : positiveInteger('--jobs', v.jobs),
    maxPixels: v['max-pixels'] === undefined ? 100e6 : positiveInteger('--max-pixels', v['max-pixels'], { allowZero: true }),
    json: Boolean(v.json),
    quiet: Boolean(v.quiet),
    options,
  };
}

// --- Finding the files ------------------------------------------------------

// Every *.png (any case) below `dir`; symlinked directories are not entered.
function walk(dir, found, problems) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    problems.push({ file: dir, status: 'failed', message: e.message });
    return;
  }
  for (const entry of entries.sort((a, b) => a.name.localeCompare(b.name))) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full, found, problems);
    else if (/\.png$/i.test(entry.name) && !entry.name.includes(TEMP_MARK) && (entry.isFile() || entry.isSymbolicLink())) {
      found.push(full);
    }
  }
}

// Each task: the path as named, the real file behind it, and where its
// result goes relative to the argument it came from.
function collectTasks(paths) {
  const tasks = [];
  const problems = [];
  const seen = new Set();
  for (const arg of paths) {
    let stat;
    try {
      stat = fs.statSync(arg);
    } catch (e) {
      problems.push({ file: arg, status: 'failed', message: e.code === 'ENOENT' ? 'no such file or directory' : e.message });
      continue;
    }
    const files = [];
    if (stat.isDirectory()) walk(arg, files, problems);
    else files.push(arg);
    for (const file of files) {
      let real;
      try {
        real = fs.realpathSync(file);
        if (!fs.statSync(real).isFile()) throw new Error('not a regular file');
      } catch (e) {
        problems.push({ file, status: 'skipped', message: `skipped: ${e.code === 'ENOENT' ? 'a link to nothing' : e.message}` });
        continue;
      }
      if (seen.has(real)) continue;
      seen.add(real);
      const relative = stat.isDirectory() ? path.relative(arg, file) : path.basename(file);
      tasks.push({ file, real, relative });
    }
  }
  return { tasks, problems };
}

// --- Writing safely -----------------------------------------------------------

const pendingWrites = new Set();

class Stopped extends Error {
  constructor() {
    super('stopped before the result was written');
  }
}

// Writes `bytes` to `target` through a temporary file in the same directory,
// flushed before it is renamed over the target, so the target always holds
// either its old or its new complete content. Keeps `mode` (permission bits).
// Gives up, removing its temporary file, once a signal has asked to stop.
function writeAtomically(target, bytes, mode) {
  const write = (async () => {
    const temp = path.join(path.dirname(target), `.${path.basename(target)}${TEMP_MARK}${process.pid}-${Math.random().toString(36).slice(2, 8)}`);
    const checkpoint = () => {
      if (stopping) throw new Stopped();
    };
    try {
      const handle = await fsp.open(temp, 'wx', 0o600);
      try {
        checkpoint();
        await handle.chmod(mode & 0o7777);
        await handle.writeFile(bytes);
        await handle.sync();
      } finally {
        await handle.close();
      }
      checkpoint();
      await fsp.rename(temp, target);
    } catch (e) {
      await fsp.rm(temp, { force: true });
      throw e;
    }
  })();
  pendingWrites.add(write);
  return write.finally(() => pendingWrites.delete(write));
}

// --- One file -----------------------------------------------------------------

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// Pixels the IHDR declares, or 0 when the file does not start like a PNG
// (the module then says what is wrong with it).
function declaredPixels(bytes) {
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE) || bytes.toString('latin1', 12, 16) !== 'IHDR') {
    return 0;
  }
  return bytes.readUInt32BE(16) * bytes.readUInt32BE(20);
}

async function processTask(task, config, optimize) {
  const started = process.hrtime.bigint();
  const record = { path: task.file, before: null, after: null, status: 'failed', error: null, ms: 0 };
  try {
    const input = await fsp.readFile(task.real);
    record.before = input.length;
    const pixels = declaredPixels(input);
    if (config.maxPixels > 0 && pixels > config.maxPixels) {
      record.status = 'skipped';
      record.after = input.length;
      record.error = `declares ${pixels} pixels, more than --max-pixels ${config.maxPixels}`;
      return record;
    }
    const output = await optimize(input, config.options);
    const smaller = output.length < input.length;
    record.after = output.length;
    record.status = smaller ? 'optimized' : 'unchanged';
    if (!config.dryRun && !stopping) {
      const mode = (await fsp.stat(task.real)).mode;
      if (config.outDir) {
        const target = path.join(config.outDir, task.relative);
        await fsp.mkdir(path.dirname(target), { recursive: true });
        await writeAtomically(target, output, mode);
      } else if (smaller) {
        await writeAtomically(task.real, output, mode);
      }
    }
  } catch (e) {
    record.status = 'failed';
    record.error = e.message;
  } finally {
    record.ms = Math.round(Number(process.hrtime.bigint() - started) / 1e6);
  }
  return record;
}

// --- Reporting ----------------------------------------------------------------

function formatBytes(n) {
  if (Math.abs(n) < 10 * 1024) return `${n} B`;
  if (Math.abs(n) < 10 * 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

function formatSeconds(s) {
  return s < 60 ? `${s.toFixed(1)} s` : `${Math.floor(s / 60)} min ${Math.round(s % 60)} s`;
}

class Report {
  constructor(total, config) {
    this.total = total;
    this.config = config;
    this.records = [];
    this.started = Date.now();
    this.live = !config.quiet && process.stderr.isTTY;
    if (this.live) this.timer = setInterval(() => this.progress(), 1000).unref();
  }

  add(record) {
    this.records.push(record);
    if (this.config.json) process.stdout.write(JSON.stringify(record) + '\n');
    else if (record.status === 'failed' || record.status === 'skipped') {
      this.clearLine();
      process.stderr.write(`tightpng: ${record.path}: ${record.error}\n`);
    }
    this.progress();
  }

  saved() {
    return this.records.reduce((sum, r) => sum + (r.status === 'optimized' ? r.before - r.after : 0), 0);
  }

  clearLine() {
    if (this.live) process.stderr.write('\r\x1b[K');
  }

  progress() {
    if (!this.live) return;
    const done = this.records.length;
    const elapsed = (Date.now() - this.started) / 1000;
    const eta = done > 0 ? formatSeconds((elapsed / done) * (this.total - done)) : '?';
    process.stderr.write(
      `\r\x1b[K${done}/${this.total} files, ${formatBytes(this.saved())} saved, ` +
        `${formatSeconds(elapsed)} elapsed, about ${eta} left`,
    );
  }

  finish() {
    clearInterval(this.timer);
    this.clearLine();
    if (this.config.json || this.config.quiet) return;
    const count = (s) => this.records.filter((r) => r.status === s).length;
    const counted = this.records.filter((r) => r.before !== null && r.status !== 'failed');
    const before = counted.reduce((s, r) => s + r.before, 0);
    const after = counted.reduce((s, r) => s + r.after, 0);
    const pct = before > 0 ? ((100 * (before - after)) / before).toFixed(1) : '0.0';
    const verb = this.config.dryRun ? 'would be optimised' : 'optimised';
    process.stderr.write(
      `${count('optimized')} ${verb}, ${count('unchanged')} unchanged, ${count('skipped')} skipped, ` +
        `${count('failed')} failed; ${formatBytes(before)} -> ${formatBytes(after)} (${pct}% saved) ` +
        `in ${formatSeconds((Date.now() - this.started) / 1000)}\n`,
    );
  }
}

// --- Main -----------------------------------------------------------------------

let stopping = false;

// Starts no new job, lets the writes under way remove their temporary files,
// and exits without waiting for the optimisations still running.
function onSignal(signal, code) {
  process.on(signal, () => {
    if (stopping) return;
    stopping = true;
    Promise.allSettled([...pendingWrites]).then(() => {
      process.stderr.write(`\ntightpng: stopped by ${signal}\n`);
      process.exit(code);
    });
  });
}

async function run(config) {
  // The pool must be large enough for every job and the file I/O beside them,
  // and is sized when it first starts: before any asynchronous call.
  const wanted = config.jobs + 4;
  if (!(Number(process.env.UV_THREADPOOL_SIZE) >= wanted)) process.env.UV_THREADPOOL_SIZE = String(Math.min(wanted, 1024));
  const { optimizeZopfliPng } = require('..');

  const { tasks, problems } = collectTasks(config.paths);
  const report = new Report(tasks.length + problems.length, config);
  for (const p of problems) {
    report.add({ path: p.file, before: null, after: null, status: p.status, error: p.message, ms: 0 });
  }
  const queue = [...tasks];
  const worker = async () => {
    while (queue.length > 0 && !stopping) report.add(await processTask(queue.shift(), config, optimizeZopfliPng));
  };
  await Promise.all(Array.from({ length: Math.min(config.jobs, tasks.length) }, worker));
  report.finish();
  return report.records.some((r) => r.status === 'failed') ? 1 : 0;
}

function main() {
  let config;
  try {
    config = parseCommandLine(process.argv.slice(2));
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`tightpng: ${e.message}\nTry 'tightpng --help'.\n`);
    process.exitCode = 2;
    return;
  }
  if (config.help) return void process.stdout.write(USAGE);
  if (config.version) return void process.stdout.write(`${require('../package.json').version}\n`);
  onSignal('SIGINT', 130);
  onSignal('SIGTERM', 143);
  run(config).then(
    (code) => (process.exitCode = code),
    (e) => {
      process.stderr.write(`tightpng: ${e.stack || e.message}\n`);
      process.exitCode = 1;
    },
  );
}

main();

'use strict';
// The command's run: finds the files, optimises them on the promise call, at
// most --jobs at once and only as many as the memory budget admits (each job
// with its own threads from the module's shared pool), writes results safely
// and reports. Stops promptly on SIGINT or
// SIGTERM: no new job starts, running ones are aborted, temporary files removed.
const fs = require('fs');
const fsp = require('fs/promises');
const { parseCommandLine, usage, UsageError } = require('./args');
const { collectTasks, checkOutDir, identity } = require('./files');
const { SafeWriter, Stopped, ChangedDuringRun, NotRegular, retryingOpen, readSource, openOutputFolder, statBelow } = require('./write');
const { Report, terminalName } = require('./report');
const { ResultCache, resultKey, sha256 } = require('./cache');
const { display, pathFields, escapeText, escapeBytes, dirname, basename, join, rawArguments } = require('./paths');
const { readBoundedSync, readBounded, InputTooLarge } = require('./bounded-read');
const { withPlainCause } = require('../failure-cause');
const { declaredImageOf, jobNeed, defaultBudget, DEFAULT_SHARE, admit } = require('./budget');
const { formatMemory } = require('../units');

class Skip extends Error {}

// Reads a named file (stream mode) without blocking on anything that is not
// a regular file, no further than its image can need.
async function readNamedFile(name, maxPixels) {
  const handle = await retryingOpen(() => fsp.open(name, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
  try {
    const st = await handle.stat({ bigint: true });
    if (!st.isFile()) throw new Skip('skipped: not a regular file');
    return readBoundedSync(handle.fd, Number(st.size), maxPixels).bytes;
  } finally {
    await handle.close();
  }
}

// Opens without touching the access time where the system allows it (the
// file's owner, or root), so --preserve keeps the one from before the run.
function openQuietly(file) {
  const flags = fs.constants.O_RDONLY | fs.constants.O_NONBLOCK;
  try {
    return fs.openSync(file, flags | (fs.constants.O_NOATIME ?? 0));
  } catch (e) {
    if (e.code !== 'EPERM') throw e;
    return fs.openSync(file, flags);
  }
}

function writable(real, st) {
  if ((Number(st.mode) & 0o222) === 0) return false;
  try {
    fs.accessSync(real, fs.constants.W_OK);
    return true;
  } catch {
    return false;
  }
}

// The --out-dir folder's handle, opened before the first job.
function outputFolder(ctx, outDir) {
  ctx.outputFolder ??= openOutputFolder(ctx.writer.files, outDir);
  return ctx.outputFolder;
}

// Whether the result replaces the source itself: in place, or an --out-dir
// target (reached through the output folder's handle; a dry run opens none)
// that is the source file.
function writesInPlace(task, ctx, config) {
  if (task.target === null) return true;
  let st = null;
  if (config.dryRun) {
    try {
      st = fs.statSync(task.target);
    } catch {
      // not there yet
    }
  } else {
    const folder = outputFolder(ctx, config.outDir);
    st = statBelow(ctx.writer.files, folder, dirname(task.relative), basename(task.relative), task.target);
  }
  return Boolean(st) && identity(st) === task.id;
}

// Opens the output folder before any job; it must be the folder the listing
// kept out of the walk, when it was there then.
function openListedOutputFolder(ctx, outDir, listedId) {
  const fd = outputFolder(ctx, outDir);
  const st = fs.fstatSync(fd);
  if (listedId !== null && identity(st) !== listedId) {
    throw new Error(`--out-dir ${display(outDir)} was replaced while the files were listed; nothing written`);
  }
}

// Where the file operations cannot copy extended attributes (the
// WebAssembly module's, by path), the first file written says so, once per
// run: in place, replaced files lose them; under --out-dir, the copies go
// without the sources'. Windows files have none of that kind.
function warnAttributesOnce(ctx, inPlace) {
  if (ctx.writer.files.copiesExtendedAttributes !== false || process.platform === 'win32' || ctx.attributesWarned) return;
  ctx.attributesWarned = true;
  ctx.report?.note(inPlace
    ? 'running on the WebAssembly module, which cannot copy extended attributes: replaced files keep ' +
      'their data, permission bits, owner and group, but lose any extended attributes (build the native module to keep them)'
    : 'running on the WebAssembly module, which cannot copy extended attributes: the files written under --out-dir ' +
      'get the sources\' data and permission bits, but none of their extended attributes (build the native module to copy them)');
}

// `release()` is called once the job is done, before its result is written.
async function processTask(task, config, ctx, release = () => {}) {
  const started = process.hrtime.bigint();
  const record = { ...pathFields(task.file), before: null, after: null, status: 'failed', error: null, ms: 0 };
  const skip = (message) => {
    record.status = 'skipped';
    record.error = message;
  };
  try {
    const inPlace = writesInPlace(task, ctx, config);
    if (inPlace && task.links > 1 && !config.splitHardLinks) {
      skip(`skipped: has ${task.links} hard links; replacing it would split them (--split-hard-links replaces this name alone)`);
      return record;
    }
    const name = basename(task.real);
    const { bytes: input, whole, st } = await readSource(ctx.writer.files, dirname(task.real), task.dirId, name,
      config.options.maxPixels);
    record.before = record.after = whole ? input.length : Number(st.size);
    if (inPlace && !config.dryRun && !writable(task.real, st)) {
      skip('skipped: not writable; left as it is');
      return record;
    }
    if (record.before === 0) throw new Error('an empty file, not a PNG');
    if (ctx.cache) {
      record.cached = ctx.cache.has(input);
      if (record.cached) {
        record.status = 'unchanged';
        if (config.check) Object.assign(record, { wouldChange: false, saved: 0 });
        return record;
      }
    }
    const output = await ctx.optimize(input, { ...config.options, signal: ctx.abort.signal }).catch((e) => {
      throw e.code === 'ERR_MAX_PIXELS' ? new Skip(`skipped: ${e.message} (--max-pixels)`) : e;
    });
    // The next job is read and started before this result's synchronous write.
    release();
    await new Promise(setImmediate);
    const smaller = output.length < input.length;
    record.after = output.length;
    if (output.timedOut) record.timedOut = true;
    // A dry run says what would happen.
    record.status = smaller ? (config.dryRun ? 'would-optimize' : 'optimized') : 'unchanged';
    if (config.check) Object.assign(record, { wouldChange: smaller, saved: input.length - output.length });
    // Both are known done: the module's output, and an input it could not
    // shrink; unless the timeout stopped the job short of done.
    if (!record.timedOut) ctx.cache?.add(output);
    if (config.dryRun) return record;
    if (inPlace) {
      if (smaller) {
        warnAttributesOnce(ctx, true);
        await ctx.writer.write({ dir: dirname(task.real), dirId: task.dirId, name, bytes: output, like: st, replace: true,
          preserveTimes: config.preserve });
      }
    } else {
      warnAttributesOnce(ctx, false);
      await ctx.writer.write({ base: outputFolder(ctx, config.outDir), dir: dirname(task.relative), create: true,
        name: basename(task.relative), bytes: output, like: st, preserveTimes: config.preserve });
    }
    record.written = inPlace ? smaller : true;
  } catch (e) {
    // Nothing was written: the file keeps its size.
    record.after = record.before;
    if (e instanceof Skip || e instanceof ChangedDuringRun || e instanceof NotRegular) skip(e.message);
    else if (e instanceof InputTooLarge) skip(`skipped: ${e.message}`);
    else {
      record.status = 'failed';
      record.error = e.message;
    }
    if (e instanceof Stopped || e.name === 'AbortError') record.stopped = true;
  } finally {
    record.ms = Math.round(Number(process.hrtime.bigint() - started) / 1e6);
  }
  return record;
}

// On the first signal: no new job, running ones aborted, the cache saved,
// then exit. Writes are made whole between two turns of the event loop, so
// none is ever caught halfway.
function onSignals(ctx) {
  const stopBy = (signal, code) => {
    if (ctx.stopping) process.exit(code);
    ctx.stopping = true;
    ctx.writer.stop();
    ctx.abort.abort();
    saveCache(ctx);
    if (ctx.report) ctx.report.stopped(signal);
    else process.stderr.write(`tightpng: stopped by ${signal}\n`);
    process.exit(code);
  };
  process.on('SIGINT', () => stopBy('SIGINT', 130));
  process.on('SIGTERM', () => stopBy('SIGTERM', 143));
}

function saveCache(ctx) {
  try {
    ctx.cache?.save();
  } catch (e) {
    ctx.report?.note(e.message);
  }
}

// The symlinks a walk did not follow, said once (escaped for a terminal).
function skippedLinksNote(links, shown = 10) {
  const names = links.slice(0, shown).map(escapeBytes).join(', ');
  const more = links.length > shown ? ` and ${links.length - shown} more` : '';
  const count = links.length === 1 ? '1 symlink' : `${links.length} symlinks`;
  return `skipped ${count} leading outside the folders named (--follow-symlinks follows them): ${names}${more}`;
}

// Shard I of N: by a hash of the path as found, so every machine splits the
// same tree the same way whatever the files' sizes or times.
function inShard(file, shard) {
  return !shard || parseInt(sha256(file).slice(0, 8), 16) % shard.count === shard.index - 1;
}

// Each argument must name something, and a directory must have a *.png
// below it: like a pattern that matches nothing, one that does not is a usage
// error, found before any file is touched, so that a wrong path fails a CI gate.
function checkArgumentsHoldPngs(paths, found, { outDir, followSymlinks }) {
  for (const arg of paths) {
    const problem = namedPathProblem(arg);
    if (problem) throw new UsageError(`${display(arg)}: ${problem}`);
  }
  // A link the walk skipped was reached too: the run says so, it is no usage error.
  const reached = [...found.tasks, ...found.problems].map((t) => t.file).concat(found.skippedLinks);
  for (const arg of paths) {
    if (!isDirectory(arg)) continue;
    const prefix = join(arg, Buffer.alloc(0)); // the argument with a separator after it, as walk joins
    if (reached.some((file) => file.subarray(0, prefix.length).equals(prefix))) continue;
    // Its files may all have been reached through an earlier argument.
    const alone = collectTasks([arg], outDir, { followSymlinks });
    if (alone.tasks.length === 0 && alone.problems.length === 0 && alone.skippedLinks.length === 0) throw new UsageError(`no PNG file found in ${display(arg)}`);
  }
}

function isDirectory(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

// Why a named path names nothing at all, or null. A link to nothing is
// something: it is skipped as such, named or found.
function namedPathProblem(arg) {
  try {
    fs.lstatSync(arg);
    return null;
  } catch (e) {
    return e.code === 'ENOENT' ? 'no such file or directory' : e.message;
  }
}

// The memory the jobs may take at once: --memory, or a share of what the
// system says is available, less what this process holds already.
function memoryBudget(config) {
  const total = config.memory ?? defaultBudget();
  const source = config.memory === undefined
    ? `${Math.round(DEFAULT_SHARE * 100)}% of the memory available; --memory sets it` : '--memory';
  return { total, source, forJobs: total - process.memoryUsage().rss };
}

function aloneNotice(task, image, need, budget, config) {
  const level = config.options.filters !== undefined ? `--filters ${config.options.filters}` : `level ${config.options.level}`;
  const frames = image?.animated ? ' in all its frames' : '';
  return `${display(task.file)}: needs about ${formatMemory(need)} for the ${image?.pixels ?? 0} pixels it declares${frames} ` +
    `at ${level}, more than the memory budget of ${formatMemory(budget.total)} (${budget.source}): it runs alone`;
}

async function run(config, ctx) {
  const found = collectTasks(config.paths, config.outDir, { followSymlinks: config.followSymlinks });
  checkArgumentsHoldPngs(config.paths, found, config);
  if (config.outDir !== undefined && !config.dryRun && found.tasks.length > 0) {
    openListedOutputFolder(ctx, config.outDir, found.outDirId);
  }
  const tasks = found.tasks.filter((t) => inShard(t.file, config.shard));
  const problems = found.problems.filter((p) => inShard(p.file, config.shard));
  const images = new Map(tasks.map((t) => [t, declaredImageOf(t.real, openQuietly)]));
  // The work of each file for the time left: the pixels it declares.
  const weights = new Map(tasks.map((t) => [t, Math.max(1, images.get(t)?.pixels ?? 1)]));
  const totalWeight = [...weights.values()].reduce((a, b) => a + b, 0) + problems.length;
  const report = new Report(tasks.length + problems.length, config, undefined, totalWeight);
  ctx.report = report;
  if (config.cacheFile) ctx.cache = new ResultCache(config.cacheFile, resultKey(config.options), (w) => report.note(w));
  for (const note of config.notes) if (!config.quiet) report.note(note);
  if (found.skippedLinks.length > 0) report.say(skippedLinksNote(found.skippedLinks));
  for (const p of problems) {
    report.add({ ...pathFields(p.file), before: null, after: null, status: p.status, error: p.message, ms: 0 });
  }
  // The largest files first, so the batch does not end on one big file.
  const sizes = new Map(tasks.map((t) => [t, fs.statSync(t.real).size]));
  const queue = [...tasks].sort((a, b) => sizes.get(b) - sizes.get(a));
  const needs = new Map(tasks.map((t) => [t, jobNeed(images.get(t), sizes.get(t), config.options)]));
  const budget = memoryBudget(config);
  const start = async (task, alone, release) => {
    if (alone) report.note(aloneNotice(task, images.get(task), needs.get(task), budget, config));
    report.begin(task, weights.get(task));
    const record = await processTask(task, config, ctx, release);
    if (!record.stopped && !ctx.stopping) report.add(record, weights.get(task), task);
  };
  await admit(queue, { jobs: config.jobs, budget: budget.forJobs, need: (t) => needs.get(t), stopped: () => ctx.stopping }, start);
  saveCache(ctx);
  if (config.check) return finishCheck(report);
  report.finish();
  return report.records.some((r) => r.status === 'failed') ? 1 : 0;
}

// --check: the files that would get smaller, on standard output; status 1
// when there is one (or a file failed), 0 when everything is done.
function finishCheck(report) {
  const changing = report.records.filter((r) => r.wouldChange);
  if (!report.config.json) {
    for (const r of changing) report.write(`${terminalName(r)}: ${r.before} -> ${r.after} bytes\n`);
  }
  report.finish();
  return changing.length > 0 || report.records.some((r) => r.status === 'failed') ? 1 : 0;
}

const WRITE_FAILURES = { EPIPE: 'the reader closed it', ENOSPC: 'no space left on the device', EIO: 'an input/output error' };

// Resolves once `bytes` are written to standard output; a closed or full
// output is one plain error, never an unhandled 'error' event.
function writeStandardOutput(bytes) {
  return new Promise((resolve, reject) => {
    const fail = (e) => reject(new Error(`cannot write the result to standard output: ${WRITE_FAILURES[e.code] || e.message}`));
    process.stdout.on('error', fail);
    process.stdout.write(bytes, (e) => (e ? fail(e) : resolve()));
  });
}

// `tightpng -` and `--stdout`: one file, the result on standard output only
// when it is complete; a failure writes nothing there.
async function runStream(config, ctx) {
  const [name] = config.paths;
  const fromStdin = name.equals(Buffer.from('-'));
  if (process.stdout.isTTY && !config.dryRun) {
    throw new UsageError('not writing a PNG to a terminal; use a pipe or redirect standard output to a file');
  }
  if (fromStdin && process.stdin.isTTY) process.stderr.write('tightpng: waiting for a PNG on standard input\n');
  const problem = fromStdin ? null : namedPathProblem(name);
  if (problem) throw new UsageError(`${display(name)}: ${problem}`);
  const input = fromStdin
    ? (await readBounded(process.stdin, config.options.maxPixels)).bytes
    : await readNamedFile(name, config.options.maxPixels);
  if (input.length === 0) throw new Error('an empty file, not a PNG');
  const output = await ctx.optimize(input, { ...config.options, signal: ctx.abort.signal });
  if (output.timedOut) {
    process.stderr.write(`tightpng: stopped at --timeout ${config.options.timeout / 1000}, with the smallest verified ` +
      'result found by then (or as it was)\n');
  }
  if (config.check) return output.length < input.length ? 1 : 0;
  if (config.dryRun) return 0;
  await writeStandardOutput(output);
  return 0;
}

function main() {
  let config;
  const argv = process.argv.slice(2);
  try {
    const raw = rawArguments(argv.length);
    config = parseCommandLine(argv, (indexes) => indexes.map((i) => raw[i]));
    if (config.paths) checkOutDir(config.outDir);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    process.stderr.write(`tightpng: ${escapeText(e.message)}\nTry 'tightpng --help'.\n`);
    process.exitCode = 2;
    return;
  }
  if (config.help) return void process.stdout.write(usage());
  if (config.version) return void process.stdout.write(`${require('../../package.json').version}\n`);

  // The pool must be large enough for every job and the file I/O beside them,
  // and is sized when it first starts: before any asynchronous call.
  const wanted = config.jobs + 4;
  if (!(Number(process.env.UV_THREADPOOL_SIZE) >= wanted)) process.env.UV_THREADPOOL_SIZE = String(Math.min(wanted, 1024));
  const tightpng = require('../..');
  const ctx = {
    optimize: tightpng.optimizeZopfliPng,
    writer: new SafeWriter({ files: tightpng.files }),
    abort: new AbortController(),
    stopping: false,
    report: null,
    cache: null,
  };
  // Every job listens to the one signal.
  require('events').setMaxListeners(0, ctx.abort.signal);
  onSignals(ctx);
  (config.stream ? runStream(config, ctx) : run(config, ctx)).then(
    (code) => (process.exitCode = code),
    (e) => {
      if (e instanceof UsageError) {
        process.stderr.write(`tightpng: ${escapeText(e.message)}\nTry 'tightpng --help'.\n`);
        process.exitCode = 2;
        return;
      }
      process.stderr.write(`tightpng: ${escapeText(withPlainCause(e.message))}\n`);
      process.exitCode = 1;
    },
  );
}

module.exports = { main, processTask };

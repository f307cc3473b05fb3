'use strict';
// The --cache file: the sha256 of every content known to be done (the
// module's own output, or an input it could not make smaller), under a key of
// everything that changes the result. A file is written whole to a temporary
// file and renamed, so two runs at once leave one of their files, never a
// mix. A missing, unreadable or damaged cache is one warning and an empty
// cache: the run then does every file. Only a cache of ours (a file that
// begins with its signature) is ever replaced: another file, or a path that
// is not a regular file (a FIFO, a device), is left as it is and the run
// keeps no cache. A location that is a symlink is followed: the file it
// leads to is the cache.
const fs = require('fs');
const path = require('path');

const FORMAT = 'tightpng-cache';
const VERSION = 2;
const KEPT_KEYS = 8; // result sets of other option sets kept in the file
// An entry not seen in this many runs of its option set is dropped, so the
// file holds about the files the runs still see.
const KEPT_RUNS = 4;
// Larger than any cache of a real tree (about 80 bytes an entry); a larger
// file is not read.
const MAX_BYTES = 64 * 1024 * 1024;
const HASH = /^[0-9a-f]{64}$/;
// How every cache file this command writes begins (JSON.stringify keeps the
// order of the keys written).
const SIGNATURE = Buffer.from(`{"format":"${FORMAT}"`);
const MAX_LINKS = 40;

// crypto is loaded at the first hash: a run without --cache or --shard never needs it.
const sha256 = (bytes) => require('crypto').createHash('sha256').update(bytes).digest('hex');

// What changes the bytes of a result: the options, this package's version and
// the versions of the sources compiled into it.
function resultKey(options) {
  const root = path.join(__dirname, '..', '..');
  const version = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version;
  const sources = JSON.parse(fs.readFileSync(path.join(root, 'deps', 'sources.json'), 'utf8'));
  const pins = Object.fromEntries(Object.entries(sources.packages).map(([n, p]) => [n, p.version]));
  const patches = Object.values(sources.patches || {}).map((p) => p.results);
  const { threads, maxPixels, signal, ...shaping } = options;
  const sorted = Object.fromEntries(Object.keys(shaping).sort().map((k) => [k, shaping[k]]));
  return sha256(JSON.stringify({ version, pins, patches, options: sorted }));
}

class Foreign extends Error {}

// Whether the open file begins with the cache's signature.
function signed(fd) {
  const head = Buffer.alloc(SIGNATURE.length);
  return fs.readSync(fd, head, 0, head.length, 0) === head.length && head.equals(SIGNATURE);
}

// The cache file's text, read as the inputs are: without blocking on a FIFO
// or a device, regular files of ours only (Foreign otherwise), at most
// MAX_BYTES. Null when there is none.
function readCacheFile(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) throw new Foreign('cannot be read (not a regular file); going on without it');
    if (!signed(fd)) throw new Foreign('is not a tightpng cache file; it is left as it is, and this run keeps no cache');
    if (st.size > MAX_BYTES) throw new Error(`cannot be read (larger than ${MAX_BYTES / 1024 / 1024} MiB; it is written afresh); going on without it`);
    return fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// The file a location leads to: symlinks followed (the last one may lead
// to nothing yet), so the cache replaces that file, never the link.
function linkTarget(file) {
  let at = path.resolve(file);
  for (let hops = 0; hops < MAX_LINKS; hops++) {
    let st;
    try {
      st = fs.lstatSync(at);
    } catch (e) {
      if (e.code === 'ENOENT') return at;
      throw e;
    }
    if (!st.isSymbolicLink()) return at;
    at = path.resolve(fs.realpathSync.native(path.dirname(at)), fs.readlinkSync(at));
  }
  throw new Error('too many levels of symbolic links');
}

// Throws unless `target` is missing or a regular file of ours, just before
// it is replaced.
function checkReplaceable(target) {
  let fd;
  try {
    fd = fs.openSync(target, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | (fs.constants.O_NOFOLLOW ?? 0));
  } catch (e) {
    if (e.code === 'ENOENT') return;
    throw e;
  }
  try {
    if (!fs.fstatSync(fd).isFile() || !signed(fd)) throw new Error('it is no longer a tightpng cache file; left as it is');
  } finally {
    fs.closeSync(fd);
  }
}

// One option set's entries, { run, done: { hash: last run that saw it } };
// the first format's plain list reads as seen in run 0.
function readSet(value) {
  if (Array.isArray(value)) value = { run: 0, done: Object.fromEntries(value.map((h) => [h, 0])) };
  if (typeof value !== 'object' || value === null || !Number.isSafeInteger(value.run) ||
    typeof value.done !== 'object' || value.done === null) {
    throw new Error('damaged entries');
  }
  for (const [hash, run] of Object.entries(value.done)) {
    if (!HASH.test(hash) || !Number.isSafeInteger(run)) throw new Error('damaged entries');
  }
  return value;
}

class ResultCache {
  constructor(file, key, warn) {
    this.file = file;
    this.key = key;
    this.sets = {};
    this.run = 1;
    this.known = new Map(); // hash -> last run that saw it, for this key
    this.writable = true;
    this.load(warn);
  }

  load(warn) {
    let text;
    try {
      text = readCacheFile(this.file);
    } catch (e) {
      // Only a cache of ours that could be opened is replaced.
      this.writable = !(e instanceof Foreign) && e.code === undefined;
      warn(`cache ${this.file} ${e.code === undefined ? e.message : `cannot be read (${e.message}); going on without it`}`);
      return;
    }
    if (text === null) return;
    try {
      const data = JSON.parse(text);
      if (data?.format !== FORMAT || (data.version !== 1 && data.version !== VERSION) ||
        typeof data.sets !== 'object' || data.sets === null) {
        throw new Error('not a tightpng cache file');
      }
      const sets = {};
      for (const [key, value] of Object.entries(data.sets)) sets[key] = readSet(value);
      this.sets = sets;
      const own = sets[this.key];
      if (own) {
        this.run = own.run + 1;
        this.known = new Map(Object.entries(own.done));
      }
    } catch (e) {
      warn(`cache ${this.file} is not usable (${e.message}); going on without it`);
      this.sets = {};
      this.known = new Map();
    }
  }

  has(bytes) {
    const hash = sha256(bytes);
    if (!this.known.has(hash)) return false;
    this.known.set(hash, this.run);
    return true;
  }

  add(bytes) {
    this.known.set(sha256(bytes), this.run);
  }

  // Synchronous, so it also runs from a signal handler before the exit.
  save() {
    if (!this.writable) return;
    const others = Object.keys(this.sets).filter((k) => k !== this.key).slice(-(KEPT_KEYS - 1));
    const sets = Object.fromEntries(others.map((k) => [k, this.sets[k]]));
    const done = {};
    for (const [hash, run] of this.known) if (run > this.run - KEPT_RUNS) done[hash] = run;
    sets[this.key] = { run: this.run, done };
    let temp = null;
    try {
      const target = linkTarget(this.file);
      temp = `${target}.tmp-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
      fs.writeFileSync(temp, JSON.stringify({ format: FORMAT, version: VERSION, sets }), { flag: 'wx' });
      checkReplaceable(target);
      fs.renameSync(temp, target);
    } catch (e) {
      if (temp) fs.rmSync(temp, { force: true });
      throw new Error(`cache ${this.file} could not be written: ${e.message}`);
    }
  }
}

module.exports = { ResultCache, resultKey, sha256, KEPT_RUNS };

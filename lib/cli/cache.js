'use strict';
// The --cache file: the sha256 of every content known to be done (the
// module's own output, or an input it could not make smaller), under a key of
// everything that changes the result. A file is written whole to a temporary
// file and renamed, so two runs at once leave one of their files, never a
// mix. A missing, unreadable, truncated or foreign file is one warning and
// an empty cache: the run then does every file; a path that is not a regular
// file (a FIFO, a device) is not read and never replaced.
const crypto = require('crypto');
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

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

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

// The cache file's text, read as the inputs are: without blocking on a FIFO
// or a device, regular files only, at most MAX_BYTES. Null when there is none.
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
    if (!st.isFile()) throw Object.assign(new Error('not a regular file'), { foreign: true });
    if (st.size > MAX_BYTES) throw new Error(`larger than ${MAX_BYTES / 1024 / 1024} MiB; it is written afresh`);
    return fs.readFileSync(fd, 'utf8');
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
      // Something that is not a file (or cannot be opened) is never replaced by one.
      this.writable = !e.foreign && e.code === undefined;
      warn(`cache ${this.file} cannot be read (${e.message}); going on without it`);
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
    const temp = `${this.file}.tmp-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
    try {
      fs.writeFileSync(temp, JSON.stringify({ format: FORMAT, version: VERSION, sets }), { flag: 'wx' });
      fs.renameSync(temp, this.file);
    } catch (e) {
      fs.rmSync(temp, { force: true });
      throw new Error(`cache ${this.file} could not be written: ${e.message}`);
    }
  }
}

module.exports = { ResultCache, resultKey, sha256, KEPT_RUNS };

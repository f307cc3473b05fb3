'use strict';
// The --cache file: the sha256 of every content known to be done (the
// module's own output, or an input it could not make smaller), under a key of
// everything that changes the result. A file is written whole to a temporary
// file and renamed, so two runs at once leave one of their files, never a
// mix. A missing, unreadable, truncated or foreign file is one warning and
// an empty cache: the run then does every file.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const FORMAT = 'tightpng-cache';
const VERSION = 1;
const KEPT_KEYS = 8; // result sets of other option sets kept in the file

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

class ResultCache {
  constructor(file, key, warn) {
    this.file = file;
    this.key = key;
    this.sets = {};
    this.done = new Set();
    this.load(warn);
  }

  load(warn) {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code !== 'ENOENT') warn(`cache ${this.file} cannot be read (${e.message}); going on without it`);
      return;
    }
    try {
      const data = JSON.parse(text);
      if (data?.format !== FORMAT || data.version !== VERSION || typeof data.sets !== 'object' || data.sets === null) {
        throw new Error('not a tightpng cache file');
      }
      for (const [key, hashes] of Object.entries(data.sets)) {
        if (!Array.isArray(hashes) || !hashes.every((h) => typeof h === 'string' && /^[0-9a-f]{64}$/.test(h))) {
          throw new Error('damaged entries');
        }
      }
      this.sets = data.sets;
      this.done = new Set(this.sets[this.key] || []);
    } catch (e) {
      warn(`cache ${this.file} is not usable (${e.message}); going on without it`);
      this.sets = {};
      this.done = new Set();
    }
  }

  has(bytes) {
    return this.done.has(sha256(bytes));
  }

  add(bytes) {
    this.done.add(sha256(bytes));
  }

  // Synchronous, so it also runs from a signal handler before the exit.
  save() {
    const others = Object.keys(this.sets).filter((k) => k !== this.key).slice(-(KEPT_KEYS - 1));
    const sets = Object.fromEntries(others.map((k) => [k, this.sets[k]]));
    sets[this.key] = [...this.done];
    const temp = `${this.file}.tmp-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
    try {
      fs.writeFileSync(temp, JSON.stringify({ format: FORMAT, version: VERSION, sets }));
      fs.renameSync(temp, this.file);
    } catch (e) {
      fs.rmSync(temp, { force: true });
      throw new Error(`cache ${this.file} could not be written: ${e.message}`);
    }
  }
}

module.exports = { ResultCache, resultKey, sha256 };

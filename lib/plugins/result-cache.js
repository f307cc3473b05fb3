'use strict';
// Results kept on disk between builds, one file per input and settings,
// named by the SHA-256 of both. An entry holds the SHA-256 of its name and its
// result, then the result; one whose digest does not match (cut short,
// damaged, another entry's bytes) is not used, and is written afresh. This
// guards against a damaged cache, not against someone who can write to it.
const crypto = require('crypto');
const fs = require('fs/promises');
const path = require('path');
const { replaceFile } = require('./replace-file');

const DIGEST_SIZE = 32;

const sha256 = (...parts) => {
  const hash = crypto.createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest();
};

class ResultCache {
  // `key`: what, beside the input, sets the result (version and settings).
  // `onWriteError(error)`: a result that could not be kept; the build goes on.
  constructor(dir, key, onWriteError) {
    this.dir = dir;
    this.key = key;
    this.onWriteError = onWriteError;
  }

  entryName(input) {
    return `${sha256(this.key, input).toString('hex')}.entry`;
  }

  // The result kept for `input`, or null when there is none that checks out.
  async get(input) {
    const name = this.entryName(input);
    const entry = await fs.readFile(path.join(this.dir, name)).catch(() => null);
    if (!entry || entry.length <= DIGEST_SIZE) return null;
    const result = entry.subarray(DIGEST_SIZE);
    return sha256(name, result).equals(entry.subarray(0, DIGEST_SIZE)) ? result : null;
  }

  async set(input, result) {
    const name = this.entryName(input);
    try {
      await fs.mkdir(this.dir, { recursive: true });
      await replaceFile(path.join(this.dir, name), Buffer.concat([sha256(name, result), result]));
    } catch (error) {
      this.onWriteError(error);
    }
  }
}

module.exports = { ResultCache };

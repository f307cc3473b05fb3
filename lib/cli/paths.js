'use strict';
// Paths as bytes (Buffers), so names that are not UTF-8 reach the file system
// as they are. Only for display are they turned into text.
const fs = require('fs');

const SLASH = 0x2f;
const DOT = Buffer.from('.');

const toBytes = (p) => (Buffer.isBuffer(p) ? p : Buffer.from(p));
const display = (p) => toBytes(p).toString();

function join(dir, name) {
  if (dir.length === 0) return name;
  if (dir[dir.length - 1] === SLASH) return Buffer.concat([dir, name]);
  return Buffer.concat([dir, Buffer.from('/'), name]);
}

function dirname(p) {
  const i = p.lastIndexOf(SLASH);
  if (i < 0) return DOT;
  return i === 0 ? Buffer.from('/') : p.subarray(0, i);
}

const basename = (p) => p.subarray(p.lastIndexOf(SLASH) + 1);

// The command's arguments as the bytes the shell passed: process.argv has
// already decoded them as UTF-8, which loses names that are not. On Linux the
// kernel keeps the originals.
function rawArguments(count) {
  try {
    const all = fs.readFileSync('/proc/self/cmdline');
    const parts = [];
    for (let start = 0; start < all.length; ) {
      const end = all.indexOf(0, start);
      parts.push(all.subarray(start, end < 0 ? all.length : end));
      start = end < 0 ? all.length : end + 1;
    }
    const args = parts.slice(parts.length - count);
    // Only when they agree with process.argv wherever that is exact.
    const decoded = process.argv.slice(process.argv.length - count);
    if (args.length === count && args.every((a, i) => a.toString() === decoded[i])) return args;
  } catch {
    // not Linux, or no /proc: the decoded arguments are what there is
  }
  return process.argv.slice(process.argv.length - count).map((a) => Buffer.from(a));
}

module.exports = { toBytes, display, join, dirname, basename, rawArguments };

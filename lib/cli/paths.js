'use strict';
// Paths as bytes (Buffers), so names that are not UTF-8 reach the file system
// as they are. Only for display are they turned into text.
const fs = require('fs');

const SLASH = 0x2f;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
const DOT = Buffer.from('.');
// Windows takes either slash, and names a drive's root "C:\\".
const WINDOWS = process.platform === 'win32';
const SEPARATOR = Buffer.from(WINDOWS ? '\\' : '/');
const isSeparator = (byte) => byte === SLASH || (WINDOWS && byte === BACKSLASH);

const toBytes = (p) => (Buffer.isBuffer(p) ? p : Buffer.from(p));
const display = (p) => toBytes(p).toString();

// A name's fields in a JSON record: its text, and where the text cannot give
// the name back (bytes that are not UTF-8), `pathBytes`, its bytes in base64.
function pathFields(p) {
  const bytes = toBytes(p);
  const path = bytes.toString();
  return Buffer.from(path).equals(bytes) ? { path } : { path, pathBytes: bytes.toString('base64') };
}

// Text for a terminal, as `ls -b` writes names: control characters (C0, DEL
// and C1, which terminals take as commands) as \n, \r, \t... or octal (\033),
// and the backslash doubled (not on Windows, where it separates the names),
// so no name can forge a line, move the cursor or reach the terminal.
const NAMED = { 7: '\\a', 8: '\\b', 9: '\\t', 10: '\\n', 11: '\\v', 12: '\\f', 13: '\\r' };
const CONTROL = WINDOWS ? /[\x00-\x1f\x7f-\x9f]/g : /[\x00-\x1f\x7f-\x9f\\]/g;
const octal = (bytes) => [...bytes].map((b) => `\\${b.toString(8).padStart(3, '0')}`).join('');

function escapeText(text) {
  return String(text).replace(CONTROL, (c) => (c === '\\' ? '\\\\' : NAMED[c.charCodeAt(0)] ?? octal(Buffer.from(c))));
}

// A name as bytes for a terminal: escaped as escapeText does, and each byte
// that is not part of a UTF-8 character in octal, as `ls -b` writes it.
function escapeBytes(p) {
  const bytes = toBytes(p);
  let out = '';
  for (let i = 0; i < bytes.length; ) {
    const length = bytes[i] < 0x80 ? 1 : bytes[i] >= 0xf0 ? 4 : bytes[i] >= 0xe0 ? 3 : 2;
    const piece = bytes.subarray(i, i + length);
    const text = piece.toString();
    if (piece.length === length && Buffer.from(text).equals(piece)) {
      out += escapeText(text);
      i += length;
    } else {
      out += octal(bytes.subarray(i, i + 1));
      i += 1;
    }
  }
  return out;
}

function lastSeparator(p) {
  for (let i = p.length - 1; i >= 0; i--) if (isSeparator(p[i])) return i;
  return -1;
}

function join(dir, name) {
  if (dir.length === 0) return name;
  if (isSeparator(dir[dir.length - 1])) return Buffer.concat([dir, name]);
  return Buffer.concat([dir, SEPARATOR, name]);
}

function dirname(p) {
  const i = lastSeparator(p);
  if (i < 0) return DOT;
  if (i === 0) return p.subarray(0, 1);
  if (WINDOWS && i === 2 && p[1] === COLON) return p.subarray(0, 3);
  return p.subarray(0, i);
}

const basename = (p) => p.subarray(lastSeparator(p) + 1);

// The command's arguments as the bytes the shell passed: process.argv has
// already decoded them as UTF-8, which loses names that are not. On Linux the
// kernel keeps the originals.
function rawArguments(count) {
  if (process.platform !== 'linux') return process.argv.slice(process.argv.length - count).map((a) => Buffer.from(a));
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

module.exports = { toBytes, display, pathFields, escapeText, escapeBytes, join, dirname, basename, rawArguments };

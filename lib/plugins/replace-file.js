'use strict';
// Replacing a file whole: the bytes go to a temporary file beside it, which is
// renamed over it, so a reader sees the old file or the new one, never half
// of one. A temporary file never outlives the call: it is removed when the
// write or the rename fails, and when the process exits or is stopped by
// SIGINT, SIGTERM or SIGHUP meanwhile (only SIGKILL leaves one). Runs on the
// main thread, as the build tools' hooks do.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const STOP_SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

// The temporary files being written now.
const pending = new Set();

function removeQuietly(file) {
  try {
    fs.unlinkSync(file);
  } catch {
    // already gone
  }
}

function removePending() {
  for (const file of pending) removeQuietly(file);
  pending.clear();
}

// A signal removes the temporary files, then stops the process as it would
// have without this listener, unless someone else listens for it too.
function onStopSignal(signal) {
  removePending();
  unwatch();
  if (process.listenerCount(signal) === 0) process.kill(process.pid, signal);
}

function watch() {
  process.on('exit', removePending);
  for (const signal of STOP_SIGNALS) process.on(signal, onStopSignal);
}

function unwatch() {
  process.removeListener('exit', removePending);
  for (const signal of STOP_SIGNALS) process.removeListener(signal, onStopSignal);
}

// Writes `bytes` to `file` in place of what it holds. The fs.promises calls are
// looked up at call time, so a test can make one of them fail.
async function replaceFile(file, bytes) {
  const temp = path.join(path.dirname(file), `${path.basename(file)}.tightpng-${crypto.randomBytes(6).toString('hex')}.tmp`);
  if (pending.size === 0) watch();
  pending.add(temp);
  try {
    await fs.promises.writeFile(temp, bytes, { flag: 'wx' });
    await fs.promises.rename(temp, file);
  } catch (error) {
    // EEXIST: the name was someone else's, whose file stays.
    if (error.code !== 'EEXIST') await fs.promises.rm(temp, { force: true });
    throw error;
  } finally {
    pending.delete(temp);
    if (pending.size === 0) unwatch();
  }
}

module.exports = { replaceFile };

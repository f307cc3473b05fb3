'use strict';
// Writing a result safely. A file is only ever replaced by a complete one:
// written to a temporary file in the same directory, with the original's
// permission bits, owner, group and extended attributes, flushed, and renamed
// over it, and only if the original is still the file that was read.
const fs = require('fs');
const fsp = require('fs/promises');
const { join, dirname, basename } = require('./paths');
const { TEMP_MARK } = require('./files');

const NAME_MAX = 255;

class Stopped extends Error {
  constructor() {
    super('stopped before the result was written');
  }
}

class ChangedDuringRun extends Error {
  constructor() {
    super('changed while it was being optimised; left as it is');
  }
}

// Waits and retries while the process is out of file descriptors, so a low
// limit slows the run down instead of failing files.
async function retryingOpen(open) {
  for (let wait = 5; ; wait = Math.min(wait * 2, 200)) {
    try {
      return await open();
    } catch (e) {
      if (e.code !== 'EMFILE' && e.code !== 'ENFILE') throw e;
      await new Promise((resolve) => setTimeout(resolve, wait));
    }
  }
}

// The temporary name beside `target`, cut to fit the file system's limit on
// a name's length.
function tempPathFor(target) {
  const suffix = Buffer.from(`${TEMP_MARK}${process.pid}-${Math.random().toString(36).slice(2, 8)}`);
  const name = basename(target).subarray(0, NAME_MAX - 1 - suffix.length);
  return join(dirname(target), Buffer.concat([Buffer.from('.'), name, suffix]));
}

const sameFile = (a, b) =>
  a.dev === b.dev && a.ino === b.ino && a.size === b.size && a.mtimeNs === b.mtimeNs && a.ctimeNs === b.ctimeNs;

class SafeWriter {
  constructor({ copyExtendedAttributes }) {
    this.copyExtendedAttributes = copyExtendedAttributes;
    this.stopping = false;
    this.pending = new Set(); // promises of writes under way
    this.temps = new Set(); // temporary files that exist now
  }

  // Once stopped, no write starts and those under way give up before renaming.
  stop() {
    this.stopping = true;
  }

  // Removes every temporary file still there, synchronously (for exits).
  removeTemps() {
    for (const temp of this.temps) fs.rmSync(temp, { force: true });
    this.temps.clear();
  }

  settled() {
    return Promise.allSettled([...this.pending]);
  }

  // Writes `bytes` to `target` through a temporary file. `like` is the stat
  // (bigint) of the file whose metadata the result keeps; `expect`, when
  // given, the stat `target` must still have at the rename.
  write(target, bytes, like, likePath, expect = null) {
    if (this.stopping) return Promise.reject(new Stopped());
    const temp = tempPathFor(target);
    const work = this.writeThrough(temp, target, bytes, like, likePath, expect);
    this.pending.add(work);
    return work.finally(() => this.pending.delete(work));
  }

  async writeThrough(temp, target, bytes, like, likePath, expect) {
    const checkpoint = () => {
      if (this.stopping) throw new Stopped();
    };
    this.temps.add(temp);
    try {
      const handle = await retryingOpen(() => fsp.open(temp, 'wx', 0o600));
      try {
        checkpoint();
        await this.copyMetadata(handle, like, likePath);
        await handle.writeFile(bytes);
        await handle.sync();
      } finally {
        await handle.close();
      }
      checkpoint();
      if (expect) {
        const now = await fsp.lstat(target, { bigint: true }).catch(() => null);
        if (!now || !sameFile(now, expect)) throw new ChangedDuringRun();
      }
      await fsp.rename(temp, target);
      this.temps.delete(temp);
      await this.syncDirectory(dirname(target));
    } catch (e) {
      await fsp.rm(temp, { force: true }).catch(() => {});
      this.temps.delete(temp);
      throw e;
    }
  }

  // Permission bits always; for a replacement (`likePath` set) also owner and
  // group where this process may set them (root may; others only to a group
  // they belong to) and the extended attributes.
  async copyMetadata(handle, like, likePath) {
    if (likePath) {
      await handle.chown(Number(like.uid), Number(like.gid)).catch((e) => {
        if (e.code !== 'EPERM' && e.code !== 'EINVAL') throw e;
      });
    }
    await handle.chmod(Number(like.mode) & 0o7777);
    if (likePath && this.copyExtendedAttributes) this.copyExtendedAttributes(likePath, handle.fd);
  }

  // The rename itself is made durable too; a folder that cannot be opened
  // for that is no reason to report a failure.
  async syncDirectory(dir) {
    const handle = await fsp.open(dir, 'r').catch(() => null);
    if (!handle) return;
    await handle.sync().catch(() => {});
    await handle.close();
  }
}

module.exports = { SafeWriter, Stopped, ChangedDuringRun, retryingOpen, sameFile };

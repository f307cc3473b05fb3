'use strict';
// Reading and writing files safely. Every file is reached through a handle on
// its folder, opened once from the root without following a link, so a folder
// swapped for a link mid-run cannot send a read, a temporary file, a chown or
// a rename anywhere else. A file is only ever replaced by a complete one:
// written to a temporary file in the same folder, given the original's
// permission bits, owner, group and extended attributes (after the data, since
// writing clears some of them), flushed, and renamed over it, and only if the
// original is still the file that was read; the folder is then synced on the
// thread pool.
const fs = require('fs');
const { TEMP_MARK } = require('./files');
const { readBoundedSync } = require('./bounded-read');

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

class NotRegular extends Error {
  constructor() {
    super('skipped: not a regular file');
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

// The temporary name for `name`, cut to fit the file system's limit on a
// name's length.
function tempNameFor(name) {
  const suffix = Buffer.from(`${TEMP_MARK}${process.pid}-${Math.random().toString(36).slice(2, 8)}`);
  return Buffer.concat([Buffer.from('.'), name.subarray(0, NAME_MAX - 1 - suffix.length), suffix]);
}

const sameFile = (a, b) =>
  a.dev === b.dev && a.ino === b.ino && a.size === b.size && a.mtimeNs === b.mtimeNs && a.ctimeNs === b.ctimeNs;

const bigStat = (st) => st && Object.fromEntries(Object.entries(st).map(([k, v]) => [k, BigInt(v)]));

// Runs `steps(opened)` with the folder `dir` held open: `opened.fd` names it
// for every step, whatever happens to its path. `dir` is absolute, or with
// `base` (an open folder) relative to that folder. Each call opens,
// works and closes without waiting in between, so no call holds descriptors
// while another waits for one; out of descriptors, it is tried again later.
// With `expectId` (the folder's identity when the files were listed), a
// component that has become a link, or a folder that is no longer that one,
// is ChangedDuringRun.
function inFolder(files, dir, { create = false, expectId = null, base = null }, steps) {
  return retryingOpen(async () => {
    let fd;
    try {
      fd = base === null ? files.openDirectory(dir, create) : files.openDirectoryAt(base, dir, create);
    } catch (e) {
      if (expectId && (e.code === 'ELOOP' || e.code === 'ENOTDIR')) throw new ChangedDuringRun();
      throw e;
    }
    try {
      if (expectId) {
        const st = fs.fstatSync(fd);
        if (`${st.dev}:${st.ino}` !== expectId) throw new ChangedDuringRun();
      }
      return steps({ fd });
    } finally {
      (files.closeDirectory ?? fs.closeSync)(fd);
    }
  });
}

// Opens `name` in the open folder for reading, without blocking on anything
// that is not a regular file (a FIFO swapped in mid-run) and without following
// a link: { fd, st } (st as bigint), the caller closing fd.
function openSource(files, folder, name) {
  let fd;
  try {
    fd = files.openAt(folder.fd, name, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (e) {
    if (e.code === 'ELOOP') throw new ChangedDuringRun();
    throw e;
  }
  try {
    const st = fs.fstatSync(fd, { bigint: true });
    if (!st.isFile()) throw new NotRegular();
    return { fd, st };
  } catch (e) {
    fs.closeSync(fd);
    throw e;
  }
}

// The bytes and stat (bigint) of `name` in the folder `dir`, listed as `dirId`,
// read no further than an image within `maxPixels` can need (see
// bounded-read.js): { bytes, whole, st }, `whole` false when only the header
// was read, since it shows the module's refusal.
function readSource(files, dir, dirId, name, maxPixels) {
  return inFolder(files, dir, { expectId: dirId }, (folder) => {
    const { fd, st } = openSource(files, folder, name);
    try {
      return { ...readBoundedSync(fd, Number(st.size), maxPixels), st };
    } finally {
      fs.closeSync(fd);
    }
  });
}

// Where the system names an open folder's contents through its descriptor.
const PROC_FD = process.platform === 'linux' && fs.existsSync('/proc/self/fd') ? '/proc/self/fd/' : null;

// The --out-dir folder, made when missing and opened once, before any job:
// every result is written through this handle (see SafeWriter's `base`), so
// the name swapped for a link later sends nothing elsewhere. The caller
// closes it.
function openOutputFolder(files, outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  return files.openDirectory(fs.realpathSync.native(outDir, { encoding: 'buffer' }), false);
}

// The stat of what `name` in the folder `dir` below the open folder `base`
// leads to (a link followed), or null when there is nothing there. Through
// the held folder where the system can name it; elsewhere by `fallback`,
// the same place as a path.
function statBelow(files, base, dir, name, fallback) {
  let fd;
  try {
    if (!PROC_FD) return fs.statSync(fallback);
    fd = files.openDirectoryAt(base, dir, false);
    return fs.statSync(Buffer.concat([Buffer.from(`${PROC_FD}${fd}/`), name]));
  } catch {
    return null;
  } finally {
    if (fd !== undefined) (files.closeDirectory ?? fs.closeSync)(fd);
  }
}

class SafeWriter {
  constructor({ files }) {
    this.files = files;
    this.stopping = false;
  }

  // Once stopped, no write starts.
  stop() {
    this.stopping = true;
  }

  // Writes `bytes` as `name` in the folder `dir` (made when missing with
  // `create`; relative to the open folder `base` when given) through a
  // temporary file. `like` is the stat (bigint) of the
  // file whose permission bits the result takes. For a replacement, `dirId`
  // is the folder's identity as listed and `like` the file that must still be
  // there at the rename, whose owner, group and extended attributes the
  // result keeps too; with `preserveTimes`, its access and modification times. Synchronous inside, so no signal lands between the
  // temporary file's creation and its rename or removal.
  write({ dir, base = null, name, bytes, like, replace = false, dirId = null, create = false, preserveTimes = false }) {
    if (this.stopping) return Promise.reject(new Stopped());
    return inFolder(this.files, dir, { create, expectId: dirId, base }, (folder) => {
      const source = replace ? openSource(this.files, folder, name) : null;
      try {
        if (source && !sameFile(source.st, like)) throw new ChangedDuringRun();
        return this.writeThrough(folder, name, bytes, like, source, preserveTimes);
      } finally {
        if (source && !source.closed) fs.closeSync(source.fd);
      }
    });
  }

  writeThrough(folder, name, bytes, like, source, preserveTimes) {
    const { files } = this;
    const temp = tempNameFor(name);
    const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL;
    const fd = files.openAt(folder.fd, temp, flags, 0o600);
    try {
      try {
        fs.writeFileSync(fd, bytes);
        this.copyMetadata(fd, like, source);
        // Seconds with their fraction: what utimensat keeps to the microsecond.
        if (preserveTimes) fs.futimesSync(fd, Number(like.atimeNs) / 1e9, Number(like.mtimeNs) / 1e9);
        fs.fsyncSync(fd);
      } finally {
        fs.closeSync(fd);
      }
      if (source) {
        // Closed before the rename: Windows refuses to replace an open file.
        fs.closeSync(source.fd);
        source.closed = true;
        const now = bigStat(files.statAt(folder.fd, name));
        if (!now || !sameFile(now, like)) throw new ChangedDuringRun();
      }
      files.renameAt(folder.fd, temp, name);
    } catch (e) {
      files.unlinkAt(folder.fd, temp);
      throw e;
    }
    return this.syncFolder(folder);
  }

  // After the data, which clears set-id bits and capabilities when written:
  // owner and group where this process may set them (root may; others only to
  // a group they belong to), then the permission bits, setuid and setgid only
  // where the owner or group they refer to was kept, then the attributes.
  copyMetadata(fd, like, source) {
    if (source) {
      try {
        fs.fchownSync(fd, Number(like.uid), Number(like.gid));
      } catch (e) {
        if (e.code !== 'EPERM' && e.code !== 'EINVAL') throw e;
      }
    }
    const now = fs.fstatSync(fd, { bigint: true });
    let mode = Number(like.mode) & 0o7777;
    if (!source || now.uid !== like.uid) mode &= ~0o4000;
    if (!source || now.gid !== like.gid) mode &= ~0o2000;
    fs.fchmodSync(fd, mode);
    if (source) this.files.copyExtendedAttributes(source.fd, fd);
  }

  // The rename itself is made durable too, off the main thread: the rename
  // is done, so no signal can leave a temporary file behind meanwhile, and
  // the next result is not held up. Resolves once the folder is synced; a
  // folder that cannot be opened or synced for that is no reason to report a
  // failure.
  syncFolder(folder) {
    let fd;
    try {
      fd = this.files.openAt(folder.fd, '.', fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
    } catch {
      return Promise.resolve();
    }
    return new Promise((resolve) => {
      fs.fsync(fd, () => fs.close(fd, () => resolve()));
    });
  }
}

module.exports = { SafeWriter, Stopped, ChangedDuringRun, NotRegular, retryingOpen, sameFile, readSource, openOutputFolder,
  statBelow };

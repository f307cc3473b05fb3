'use strict';
// The command's file operations where the module gives no handles on folders
// (the WebAssembly module, and the native one on Windows): the same calls as
// the native module's `files`, made with Node's fs.
// A folder is reached one component at a time without following a link, as
// natively, and held open. Where the system names an open folder's contents
// through /proc/self/fd (Linux, musl too), every later step goes through the
// held folder just as natively. Elsewhere a step names its file by the
// folder's path, first checking that the path still leads to the folder held
// open, not to a link or another folder; a swap between that check and the
// step is not caught there, and a temporary file written before it can be
// left behind in the moved folder, complete, under a hidden name the command
// never reads as input. Either way the write is whole (a temporary file
// renamed over the original), so no file is lost. Extended attributes cannot
// be copied from here: copyExtendedAttributes copies none, and the command
// says so once.
//
// Threads: script thread only; each call is a few synchronous fs calls.
const fs = require('fs');
const path = require('path');

const { O_RDONLY, O_DIRECTORY = 0, O_NOFOLLOW = 0 } = fs.constants;

// Where an open folder's contents can be named through its descriptor.
const PROC_FD = process.platform === 'linux' && fs.existsSync('/proc/self/fd') ? '/proc/self/fd/' : null;

const REASONS = {
  ELOOP: 'a link where a folder was expected',
  ENOTDIR: 'a link or a file where a folder was expected',
  EINVAL: "a '..' in the path",
};

function systemError(code, what, name) {
  const e = new Error(`${what} ${name}: ${REASONS[code]}`);
  e.code = code;
  return e;
}

const toBuffer = (p) => (Buffer.isBuffer(p) ? p : Buffer.from(String(p)));
const join = (dir, name) => Buffer.concat([dir, Buffer.from(path.sep), toBuffer(name)]);

// Windows takes either slash; elsewhere a backslash is part of a name.
const SEPARATORS = process.platform === 'win32' ? /[\\/]+/ : /\/+/;
const namesOf = (text) => text.split(SEPARATORS).filter((n) => n !== '' && n !== '.');

// The root of an absolute path, and the names after it.
function componentsOf(absolute) {
  const text = toBuffer(absolute).toString('latin1');
  const root = path.parse(text).root;
  return { root, names: namesOf(text.slice(root.length)) };
}

function makeFolder(at) {
  try {
    fs.mkdirSync(at);
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
}

// A single name inside a folder: no separator, not "." (unless `dot`) or "..".
function plainName(name, call, dot = false) {
  const text = toBuffer(name).toString('latin1');
  if (text === '' || text === '..' || (text === '.' && !dot) || /[\\/]/.test(text)) {
    throw new TypeError(`${call} takes a single name inside the folder`);
  }
  return toBuffer(name);
}

// Folders reached through the descriptors of those above them, where
// `procFd` names an open folder's contents: { open, below, path, forget }.
function handleFolders(procFd) {
  // Each component opened in the one before through its descriptor; an error
  // names the path as given, not the descriptor's.
  function open(root, names, create, shownRoot = root) {
    let fd = fs.openSync(root, O_RDONLY | O_DIRECTORY);
    let reached = shownRoot;
    try {
      for (const name of names) {
        const next = join(Buffer.from(`${procFd}${fd}`), Buffer.from(name, 'latin1'));
        reached = path.join(reached, Buffer.from(name, 'latin1').toString());
        if (create) makeFolder(next);
        const child = fs.openSync(next, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        fs.closeSync(fd);
        fd = child;
      }
      return fd;
    } catch (e) {
      fs.closeSync(fd);
      if (e.code === 'ELOOP' || e.code === 'ENOTDIR') throw systemError(e.code, 'opening folder', reached);
      if (typeof e.path === 'string') {
        e.message = e.message.split(e.path).join(reached);
        e.path = reached;
      }
      throw e;
    }
  }

  return {
    open,
    below: (fd, names, create) => open(`${procFd}${fd}`, names, create, '.'),
    path: (fd) => Buffer.from(`${procFd}${fd}`),
    forget() {},
  };
}

// Folders reached by path, each held open and remembered by the path it was
// reached by, which is checked to lead to it still at every later step.
function pathFolders() {
  // Descriptor to the path (a Buffer) it was reached by.
  const folders = new Map();

  // Each component looked at without following it, then the folder opened.
  function open(root, names, create) {
    let at = Buffer.isBuffer(root) ? root : Buffer.from(root, 'latin1');
    for (const name of names) {
      at = at.length && at.at(-1) === path.sep.charCodeAt(0) ? Buffer.concat([at, Buffer.from(name, 'latin1')]) : join(at, Buffer.from(name, 'latin1'));
      if (create) makeFolder(at);
      const st = fs.lstatSync(at);
      if (st.isSymbolicLink()) throw systemError('ELOOP', 'opening folder', at.toString());
      if (!st.isDirectory()) throw systemError('ENOTDIR', 'opening folder', at.toString());
    }
    const fd = fs.openSync(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    folders.set(fd, at);
    return fd;
  }

  // The folder's path, checked to lead to the folder held open as `fd`.
  function heldPath(fd) {
    const at = folders.get(fd);
    if (!at) throw new TypeError('not a folder opened by openDirectory');
    const held = fs.fstatSync(fd, { bigint: true });
    let now;
    try {
      now = fs.lstatSync(at, { bigint: true });
    } catch (e) {
      if (e.code === 'ENOENT') throw systemError('ENOTDIR', 'reaching folder', at.toString());
      throw e;
    }
    if (now.isSymbolicLink() || now.dev !== held.dev || now.ino !== held.ino) {
      throw systemError('ELOOP', 'reaching folder', at.toString());
    }
    return at;
  }

  return {
    open,
    below: (fd, names, create) => open(heldPath(fd), names, create),
    path: heldPath,
    forget: (fd) => folders.delete(fd),
  };
}

// The operations: through descriptors where `procFd` names an open folder's
// contents, else by path.
function fileOperations({ procFd = PROC_FD } = {}) {
  const folders = procFd ? handleFolders(procFd) : pathFolders();

  // openDirectory(absolutePath, create): a descriptor on the folder, reached
  // from the root without following a link (ELOOP or ENOTDIR when a
  // component is one). With `create`, missing folders are made.
  function openDirectory(absolute, create) {
    const { root, names } = componentsOf(absolute);
    if (names.includes('..')) throw systemError('EINVAL', 'opening folder', toBuffer(absolute).toString());
    return folders.open(root, names, create);
  }

  // openDirectoryAt(dirFd, relativePath, create): a descriptor on the folder
  // at `relativePath` below the one held open as `dirFd` (a new descriptor on
  // that folder itself for an empty path), reached as openDirectory reaches
  // one: never through a link, missing folders made with `create`.
  function openDirectoryAt(fd, relative, create) {
    const text = toBuffer(relative).toString('latin1');
    const names = namesOf(text);
    if (path.isAbsolute(text)) throw new TypeError('openDirectoryAt needs a relative path');
    if (names.includes('..')) throw systemError('EINVAL', 'opening folder', toBuffer(relative).toString());
    return folders.below(fd, names, create);
  }

  // A path naming the folder held open as `fd`: through the descriptor where
  // the system can, else the folder's path, checked to lead to it still.
  const folderPath = (fd) => folders.path(fd);

  // openAt(dirFd, name, flags, mode): a descriptor for the name in the
  // folder, never through a link (ELOOP when it is one).
  function openAt(fd, name, flags, mode = 0o666) {
    const at = folderPath(fd);
    const file = plainName(name, 'openAt', true);
    if (file.toString('latin1') === '.') return fs.openSync(at, flags, mode);
    const target = join(at, file);
    if (!O_NOFOLLOW) {
      // No O_NOFOLLOW on this system: a link is refused by looking first.
      let st = null;
      try {
        st = fs.lstatSync(target);
      } catch (e) {
        if (e.code !== 'ENOENT') throw e;
      }
      if (st?.isSymbolicLink()) throw systemError('ELOOP', 'opening', target.toString());
    }
    return fs.openSync(target, flags | O_NOFOLLOW, mode);
  }

  // statAt(dirFd, name): { dev, ino, size, mtimeNs, ctimeNs, mode } of the
  // name itself, each a decimal string, or null when there is no such name.
  function statAt(fd, name) {
    let st;
    try {
      st = fs.lstatSync(join(folderPath(fd), plainName(name, 'statAt')), { bigint: true });
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
    const { dev, ino, size, mtimeNs, ctimeNs, mode } = st;
    return Object.fromEntries(Object.entries({ dev, ino, size, mtimeNs, ctimeNs, mode }).map(([k, v]) => [k, String(v)]));
  }

  // renameAt(dirFd, from, to): replaces `to` by `from`, both in the folder.
  function renameAt(fd, from, to) {
    const at = folderPath(fd);
    fs.renameSync(join(at, plainName(from, 'renameAt')), join(at, plainName(to, 'renameAt')));
  }

  // unlinkAt(dirFd, name): removes the name; no such name is no failure.
  function unlinkAt(fd, name) {
    try {
      fs.unlinkSync(join(folderPath(fd), plainName(name, 'unlinkAt')));
    } catch (e) {
      if (e.code !== 'ENOENT') throw e;
    }
  }

  // closeDirectory(fd): closes a folder opened by openDirectory.
  function closeDirectory(fd) {
    folders.forget(fd);
    fs.closeSync(fd);
  }

  return {
    openDirectory,
    openDirectoryAt,
    openAt,
    statAt,
    renameAt,
    unlinkAt,
    closeDirectory,
    copyExtendedAttributes() {},
    copiesExtendedAttributes: false,
  };
}

module.exports = { ...fileOperations(), fileOperations };

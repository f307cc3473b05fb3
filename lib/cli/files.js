'use strict';
// Finding the files: every PNG named and every *.png below each directory
// named, each real file once, with where its result goes. Problems that make
// the run unsafe (two results for one place, an output directory that is a
// file) are usage errors, found before any work starts.
const fs = require('fs');
const path = require('path');
const { join, display, basename, dirname } = require('./paths');
const { UsageError } = require('./args');

const TEMP_MARK = Buffer.from('.tightpng-tmp-');
const PNG_NAME = /\.png$/i;

const identity = (st) => `${st.dev}:${st.ino}`;

function statOrNull(p, follow = true) {
  try {
    return follow ? fs.statSync(p) : fs.lstatSync(p);
  } catch {
    return null;
  }
}

// Every *.png (any case) below `dir`, as { file, relative, real, dirId }:
// the path as found, relative to the argument, and for a regular file its
// path through folders only (`realDir`, which has no link) with the identity
// of the folder it was listed in; for a symlink (`link`), the real file is
// found later. Symlinked directories and the output directory are not
// entered.
function walk(dir, realDir, dirId, relative, skipDir, found, problems) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true, encoding: 'buffer' });
  } catch (e) {
    problems.push({ file: dir, status: 'failed', message: e.message });
    return;
  }
  entries.sort((a, b) => Buffer.compare(a.name, b.name));
  for (const entry of entries) {
    const full = join(dir, entry.name);
    const rel = relative.length ? join(relative, entry.name) : entry.name;
    if (entry.isDirectory()) {
      const st = statOrNull(full, false);
      if (st?.isDirectory() && identity(st) !== skipDir) {
        walk(full, join(realDir, entry.name), identity(st), rel, skipDir, found, problems);
      }
    } else if (PNG_NAME.test(entry.name.toString('latin1')) && !entry.name.includes(TEMP_MARK)) {
      if (entry.isFile()) found.push({ file: full, relative: rel, real: join(realDir, entry.name), dirId });
      else if (entry.isSymbolicLink()) found.push({ file: full, relative: rel, real: null, dirId: null, link: true });
    }
  }
}

// What a named path or a found file is: null when it can be optimised, or
// the problem to report.
function problemWith(file) {
  const link = statOrNull(file, false);
  if (!link) return { status: 'failed', message: 'no such file or directory' };
  const st = statOrNull(file);
  if (!st) return { status: 'skipped', message: 'skipped: a link to nothing' };
  if (!st.isFile()) return { status: 'skipped', message: 'skipped: not a regular file' };
  return null;
}

// The output folder's identity, or null when it does not exist yet; a usage
// error when it is something other than a folder.
function checkOutDir(outDir) {
  if (outDir === undefined) return null;
  const st = statOrNull(outDir);
  if (st && !st.isDirectory()) throw new UsageError(`--out-dir ${display(outDir)} exists and is not a directory`);
  return st ? identity(st) : null;
}

const SEPARATOR = Buffer.from(path.sep);

// Whether the real path `real` lies inside one of the real folders `trees`.
function insideTrees(real, trees) {
  return trees.some((tree) => {
    const prefix = tree.at(-1) === SEPARATOR[0] ? tree : Buffer.concat([tree, SEPARATOR]);
    return real.length > prefix.length && real.subarray(0, prefix.length).equals(prefix);
  });
}

// The real path of each folder named, in order (null for other arguments).
function realFolders(paths) {
  return paths.map((arg) => {
    const st = statOrNull(arg);
    return st && st.isDirectory() ? fs.realpathSync.native(arg, { encoding: 'buffer' }) : null;
  });
}

// Each task: the path as named (`file`), the real file (`real`, its identity
// `id`), and with --out-dir the result's path (`target`). A symlink met in a
// walk is followed only to a file inside one of the folders named (any with
// `followSymlinks`); the others are `skippedLinks`. A symlink named as an
// argument is followed wherever it leads.
function collectTasks(paths, outDir, { followSymlinks = false } = {}) {
  const outDirId = checkOutDir(outDir);
  const tasks = [];
  const problems = [];
  const skippedLinks = [];
  const seen = new Map(); // identity (in place) or target (out-dir) -> task
  const folders = realFolders(paths);
  const trees = folders.filter(Boolean);
  for (const [index, arg] of paths.entries()) {
    const realDir = folders[index];
    const files = [];
    if (realDir) {
      walk(arg, realDir, identity(fs.statSync(realDir)), Buffer.alloc(0), outDirId, files, problems);
    } else {
      files.push({ file: arg, relative: basename(arg), real: null, dirId: null });
    }
    for (const { file, relative, link, ...listed } of files) {
      const problem = problemWith(file);
      if (problem) {
        problems.push({ file, ...problem });
        continue;
      }
      // A name that was listed as a regular file stays where it was listed; a
      // link, or a file named as an argument, is followed to its real file.
      let real, rst, dirId;
      try {
        real = listed.real ?? fs.realpathSync.native(file, { encoding: 'buffer' });
        if (link && !followSymlinks && !insideTrees(real, trees)) {
          skippedLinks.push(file);
          continue;
        }
        rst = fs.statSync(real);
        // The folder's identity as listed: a write goes only into that folder.
        dirId = listed.dirId ?? identity(fs.statSync(dirname(real)));
      } catch (e) {
        problems.push({ file, status: 'failed', message: e.message });
        continue;
      }
      const id = identity(rst);
      const target = outDir === undefined ? null : join(Buffer.from(outDir), relative);
      // Names compared as bytes: two that are not UTF-8 may read alike as text.
      const key = target === null ? id : target.toString('latin1');
      const earlier = seen.get(key);
      if (earlier) {
        if (earlier.id === id) continue;
        throw new UsageError(
          `${display(earlier.file)} and ${display(file)} would both be written to ${display(target)}; ` +
            'give them separately, or to different --out-dir folders',
        );
      }
      const task = { file, real, id, dirId, target, relative, links: rst.nlink };
      seen.set(key, task);
      tasks.push(task);
    }
  }
  return { tasks, problems, skippedLinks, outDirId };
}

module.exports = { collectTasks, checkOutDir, TEMP_MARK, identity };

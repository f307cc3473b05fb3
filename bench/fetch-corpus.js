#!/usr/bin/env node
'use strict';
// Fetches the benchmark images listed in bench/corpus.json, or in another list
// of the same form (bench/elsewhere.json: images from other packages): each
// package is downloaded with apt-get download (through the build's private apt
// folder), unpacked with dpkg-deb -x (no root, nothing installed) and the
// listed PNG checked against its sha256. Cached in bench/cache (corpus.json's
// images in images/, another list's in a folder named after it); returns the
// file paths.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { aptGet, sha256 } = require('../deps/fetch');

const cache = path.join(__dirname, 'cache');
const defaultList = path.join(__dirname, 'corpus.json');

function localName(entry) {
  return `${entry.package}${entry.path.replace(/\//g, '--')}`;
}

function imagesFolder(list) {
  const name = path.basename(list, '.json');
  return path.join(cache, name === 'corpus' ? 'images' : name);
}

function fetchCorpus(list = defaultList) {
  const { files } = JSON.parse(fs.readFileSync(list, 'utf8'));
  const imagesDir = imagesFolder(list);
  const debsDir = path.join(cache, 'debs');
  fs.mkdirSync(imagesDir, { recursive: true });
  fs.mkdirSync(debsDir, { recursive: true });
  const missing = files.filter((e) => {
    const p = path.join(imagesDir, localName(e));
    return !fs.existsSync(p) || sha256(p) !== e.sha256;
  });
  const packages = [...new Set(missing.map((e) => `${e.package}=${e.version}`))];
  for (const wanted of packages) {
    const [name, version] = wanted.split('=');
    const deb = fs.readdirSync(debsDir).find((f) => f.startsWith(`${name}_`));
    let debPath = deb && path.join(debsDir, deb);
    if (!debPath) {
      const r = aptGet(['download', wanted], { cwd: debsDir });
      if (r.status !== 0) throw new Error(`apt-get download ${wanted} failed:\n${r.stderr}`);
      debPath = path.join(debsDir, fs.readdirSync(debsDir).find((f) => f.startsWith(`${name}_`)));
    }
    const unpacked = path.join(cache, 'x', name);
    fs.rmSync(unpacked, { recursive: true, force: true });
    fs.mkdirSync(unpacked, { recursive: true });
    const x = spawnSync('dpkg-deb', ['-x', debPath, unpacked], { encoding: 'utf8' });
    if (x.status !== 0) throw new Error(`dpkg-deb -x ${debPath} failed: ${x.stderr}`);
    for (const e of missing.filter((m) => m.package === name && m.version === version)) {
      fs.copyFileSync(path.join(unpacked, e.path), path.join(imagesDir, localName(e)));
    }
    fs.rmSync(unpacked, { recursive: true, force: true });
  }
  return files.map((e) => {
    const p = path.join(imagesDir, localName(e));
    const got = sha256(p);
    if (got !== e.sha256) throw new Error(`${e.package} ${e.path}: expected sha256 ${e.sha256}, got ${got}`);
    return { ...e, file: p };
  });
}

module.exports = { fetchCorpus };

if (require.main === module) {
  const list = process.argv[2] ? path.resolve(process.argv[2]) : defaultList;
  for (const e of fetchCorpus(list)) console.log(`${e.bytes}\t${path.relative(process.cwd(), e.file)}`);
}

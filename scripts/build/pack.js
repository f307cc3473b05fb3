'use strict';
// npm's prepack and postpack: a tarball carries the prebuilds checked here
// and a package.json without "prepare", which builds a clone but would only
// make package managers warn of an install script that never runs.
//
//   node scripts/build/pack.js before   checks the prebuilds, then sets "prepare" aside
//   node scripts/build/pack.js after    puts package.json back as it was
const fs = require('fs');
const path = require('path');
const prebuilds = require('./prebuilds');

const root = path.join(__dirname, '..', '..');
const manifest = path.join(root, 'package.json');
const kept = path.join(root, '.package.json.before-pack');

// A pack that stopped between the two steps left the original aside.
function restore() {
  if (fs.existsSync(kept)) fs.renameSync(kept, manifest);
}

function before() {
  restore();
  prebuilds.check();
  const text = fs.readFileSync(manifest, 'utf8');
  const pkg = JSON.parse(text);
  if (!pkg.scripts || !pkg.scripts.prepare) return;
  delete pkg.scripts.prepare;
  fs.writeFileSync(kept, text);
  const temporary = `${manifest}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(pkg, null, 2) + '\n');
  fs.renameSync(temporary, manifest);
}

const command = process.argv[2];
if (command === 'before') before();
else if (command === 'after') restore();
else { console.error('usage: node scripts/build/pack.js before|after'); process.exit(2); }

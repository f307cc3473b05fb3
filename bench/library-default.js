'use strict';
// node bench/library-default.js OUT FILE...: the library's default on each
// file, as many promise calls at once as there are cores (the command's own
// way of running files), each result written under OUT by its file name.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { optimizeZopfliPng } = require('..');

const [out, ...files] = process.argv.slice(2);
let next = 0;
async function worker() {
  while (next < files.length) {
    const file = files[next++];
    fs.writeFileSync(path.join(out, path.basename(file)), await optimizeZopfliPng(fs.readFileSync(file)));
  }
}
Promise.all(Array.from({ length: os.availableParallelism() }, worker)).catch((e) => {
  console.error(e);
  process.exit(1);
});

'use strict';
// node bench/library-sequential.js TOOL OUT FILE...: one library call after
// another over the files, as a Node.js program that optimises its images in
// turn would make them: TOOL is `tightpng-N` (the promise call at level N),
// `tightpng-default` (its default) or `oxipng10` (oxipng 10.2.1 through
// @napi-rs/image, its defaults, every chunk stripped). Each result is written
// under OUT by its file name.
const fs = require('fs');
const path = require('path');
const { oxipng10 } = require('./peers');

const [tool, out, ...files] = process.argv.slice(2);

function compressor() {
  if (tool === 'oxipng10') return oxipng10().compress;
  const { optimizeZopfliPng } = require('..');
  const m = /^tightpng-(default|\d)$/.exec(tool || '');
  if (!m) throw new Error(`unknown tool ${tool}: tightpng-N, tightpng-default or oxipng10`);
  const options = m[1] === 'default' ? {} : { level: Number(m[1]) };
  return (input) => optimizeZopfliPng(input, options);
}

(async () => {
  const compress = compressor();
  for (const file of files) {
    const input = fs.readFileSync(file);
    const result = await compress(input);
    fs.writeFileSync(path.join(out, path.basename(file)), result.length < input.length ? result : input);
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});

#!/usr/bin/env node
'use strict';
// Optimises one PNG (by default the sample next to this file) and prints the
// sizes before and after. The file itself is not changed.
const fs = require('fs');
const path = require('path');
const { optimizeZopfliPngSync } = require('..');

const file = process.argv[2] || path.join(__dirname, 'sample.png');
const input = fs.readFileSync(file);
const started = process.hrtime.bigint();
const output = optimizeZopfliPngSync(input);
const ms = Number(process.hrtime.bigint() - started) / 1e6;
const saved = input.length - output.length;
console.log(
  `${path.relative(process.cwd(), file)}: ${input.length} bytes before, ${output.length} bytes after ` +
    `(${((100 * saved) / input.length).toFixed(1)}% smaller) in ${(ms / 1000).toFixed(2)} s`,
);

#!/usr/bin/env node
'use strict';
// node bench/cli-inputs.js --before DIR [--rounds N]
//
// The command against hostile inputs, this checkout paired with another
// (DIR: an older checkout with its build), each case one after the other:
// - swap: `-d shared/out src` (80 PNGs, the largest taking seconds) while
//   shared/out is replaced by a link to a third folder a second into the
//   run, after the command has started and before its first result; the
//   figure is the third folder's files replaced, per round;
// - stdin: a valid 1x1 header, then 2 GB of zeros on standard input;
// - padded: five 1x1 PNGs padded (sparse) to 1.9 GB each, in one run.
// Memory is the peak resident size of the command's process as farm-bench
// reports it, each run capped with `ulimit -v` (6 GB) so none runs away.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { rgbaPng, noisyPng } = require('../test/png-fixtures');

const arg = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const before = arg('--before');
if (!before) {
  process.stderr.write('usage: node bench/cli-inputs.js --before DIR [--rounds N]\n');
  process.exit(2);
}
const rounds = Number(arg('--rounds', 5));
const builds = { after: path.join(__dirname, '..'), before: path.resolve(before) };
const bin = (build) => path.join(builds[build], 'bin', 'tightpng.js');
const CAP_KB = 6000000;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tightpng-bench-inputs-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// One round of the swap: how many files of the third folder were replaced.
async function swapRound(build) {
  const root = fs.mkdtempSync(path.join(work, 'swap-'));
  const [src, shared, third] = ['src', 'shared', 'third'].map((n) => path.join(root, n));
  const out = path.join(shared, 'out');
  for (const d of [src, out, third]) fs.mkdirSync(d, { recursive: true });
  for (let i = 0; i < 80; i++) {
    fs.writeFileSync(path.join(src, `f${i}.png`), i < 4 ? noisyPng(160) : rgbaPng(8 + (i % 9), 8));
    fs.writeFileSync(path.join(third, `f${i}.png`), 'the third user\'s file');
  }
  const child = spawn(process.execPath, [bin(build), '-q', '-o', '9', '--iterations', '1', '-j', '4', '-d', out, src],
    { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  fs.renameSync(out, path.join(shared, 'hold'));
  fs.symlinkSync(third, out);
  await exited;
  return fs.readdirSync(third).filter((n) => fs.readFileSync(path.join(third, n), 'latin1') !== 'the third user\'s file').length;
}

// farm-bench's peak memory, A (this checkout) against B (the other), paired.
function pairedPeak(label, commandFor) {
  const shell = (build) => `ulimit -v ${CAP_KB}; ${commandFor(build)}; true`;
  const r = spawnSync('farm-bench', ['-n', String(Math.min(rounds, 3)), '--warmup', '0', '--timeout', '600',
    '--vs', `sh -c '${shell('before')}'`, '--', 'sh', '-c', shell('after')], { encoding: 'utf8' });
  return `### ${label}\n\n\`\`\`\n${r.stdout}${r.stderr}\`\`\`\n`;
}

async function main() {
  const header = rgbaPng(1, 1).subarray(0, 33);
  const headFile = path.join(work, 'head.bin');
  fs.writeFileSync(headFile, header);
  const padded = path.join(work, 'padded');
  fs.mkdirSync(padded);
  for (let i = 0; i < 5; i++) {
    const file = path.join(padded, `p${i}.png`);
    fs.writeFileSync(file, rgbaPng(1, 1));
    fs.truncateSync(file, 1.9e9);
  }
  const lines = [`# The command against hostile inputs (${os.availableParallelism()} cores)\n`];
  const swaps = { before: [], after: [] };
  for (let i = 0; i < rounds; i++) for (const build of ['before', 'after']) swaps[build].push(await swapRound(build));
  lines.push(`### swap: the third folder's 80 files replaced, per round\n\n- before: ${swaps.before.join(', ')}\n- after: ${swaps.after.join(', ')}\n`);
  lines.push(pairedPeak('stdin: 1x1 header, then 2 GB of zeros (A: after, B: before)',
    (build) => `(cat ${headFile}; head -c 2000000000 /dev/zero) | ${process.execPath} ${bin(build)} --iterations 1 - > /dev/null 2>&1`));
  lines.push(pairedPeak('padded: five 1x1 PNGs padded to 1.9 GB (A: after, B: before)',
    (build) => `${process.execPath} ${bin(build)} -q --iterations 1 -n ${padded} > /dev/null 2>&1`));
  process.stdout.write(lines.join('\n'));
  execFileSync('true');
}

main();

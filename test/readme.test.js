'use strict';
// The README against this package: every js and mjs snippet runs as it is
// written, in a folder with in.png and images/*.png; every relative link of
// it and of the benchmark notes leads to a file and a heading; its options
// table and the command's flag table list what the module and the command
// take, no more and no fewer.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { rgbaPng } = require('./png-fixtures');
const { runNode, tempDir } = require('./harness');

const root = path.join(__dirname, '..');

// [language, code, line] of each fenced block.
function snippets(markdown) {
  const found = [];
  const fence = /^```(js|mjs)\n([\s\S]*?)^```$/gm;
  for (let m; (m = fence.exec(markdown)); ) found.push([m[1], m[2], markdown.slice(0, m.index).split('\n').length]);
  return found;
}

// A folder in which `require('tightpng')` and `import 'tightpng'` find this
// package, and the build tools the ones it is tested with.
function project(t) {
  const dir = tempDir(t, 'tightpng-readme-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'tightpng'), 'dir');
  for (const tool of ['imagemin', 'webpack', 'image-minimizer-webpack-plugin', 'vite']) {
    fs.symlinkSync(path.join(root, 'node_modules', tool), path.join(dir, 'node_modules', tool), 'dir');
  }
  fs.writeFileSync(path.join(dir, 'in.png'), rgbaPng(16, 16));
  fs.mkdirSync(path.join(dir, 'images'));
  fs.writeFileSync(path.join(dir, 'images', 'a.png'), rgbaPng(12, 12));
  return dir;
}

test('every snippet of the README runs as written', async (t) => {
  const found = snippets(fs.readFileSync(path.join(root, 'README.md'), 'utf8'));
  assert.ok(found.length >= 5, `${found.length} snippets`);
  for (const [language, code, line] of found) {
    await t.test(`README.md line ${line} (${language})`, (t) => {
      const dir = project(t);
      const file = path.join(dir, language === 'mjs' ? 'snippet.mjs' : 'snippet.cjs');
      fs.writeFileSync(file, code);
      const r = runNode([file], { cwd: dir });
      assert.equal(r.status, 0, `${code}\n${r.stderr}`);
    });
  }
});

// GitHub's anchor for a heading: lower case, punctuation dropped, spaces as
// hyphens; a repeated heading gets -1, -2 and so on.
function anchors(markdown) {
  const seen = new Map();
  const found = new Set();
  for (const [, title] of withoutCode(markdown).matchAll(/^#{1,6} +(.+)$/gm)) {
    const base = title.trim().toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    found.add(n === 0 ? base : `${base}-${n}`);
  }
  return found;
}

function withoutCode(markdown) {
  return markdown.replace(/^```[\s\S]*?^```$/gm, '');
}

// The cells of the first table after `heading`, row by row, without its header.
function tableAfter(markdown, heading) {
  const start = markdown.indexOf(`\n${heading}\n`);
  assert.ok(start >= 0, `the README has no heading ${heading}`);
  const table = [];
  for (const line of markdown.slice(start).split('\n')) {
    if (line.startsWith('|')) table.push(line.split(/(?<!\\)\|/).slice(1, -1).map((cell) => cell.trim()));
    else if (table.length) break;
  }
  assert.ok(table.length > 2, `no table under ${heading}`);
  return table.slice(2);
}

test('every relative link of the README and of the benchmark notes leads to a file and a heading in it', () => {
  const notes = fs.readdirSync(path.join(root, 'bench', 'results')).filter((f) => f.endsWith('.md'));
  const files = ['README.md', ...notes.map((f) => path.join('bench', 'results', f))];
  let links = 0;
  for (const file of files) {
    const markdown = fs.readFileSync(path.join(root, file), 'utf8');
    for (const [, target] of withoutCode(markdown).matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      links++;
      const [where, anchor] = target.split('#');
      const linked = where ? path.join(root, path.dirname(file), where) : path.join(root, file);
      assert.ok(fs.existsSync(linked), `${file} links to ${target}, which does not exist`);
      if (anchor !== undefined) {
        assert.ok(anchors(fs.readFileSync(linked, 'utf8')).has(anchor), `${file} links to ${target}: no such heading`);
      }
    }
  }
  assert.ok(links >= 30, `${links} links`);
});

test('the options table lists exactly the options the module reads and its types declare', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const documented = tableAfter(readme, '### Options').map(([key]) => key.replace(/`/g, ''));
  const types = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const declared = [...types.matchAll(/^export interface \w*Options\b[^{]*\{([\s\S]*?)^\}/gm)]
    .flatMap(([, body]) => [...body.matchAll(/^\s+(\w+)\?:/gm)].map(([, key]) => key));
  assert.deepEqual([...documented].sort(), [...declared].sort());
  const { optimizeZopfliPngSync } = require(root);
  for (const key of documented) {
    assert.throws(() => optimizeZopfliPngSync(rgbaPng(2, 2), { [key]: Symbol(key) }),
      (e) => e instanceof TypeError && e.message.startsWith(`Wrong type for option '${key}'`), key);
  }
});

test("the command's flag table lists exactly the flags of its --help", () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const flagsOf = (text) => [...text.matchAll(/(?<![\w-])(--?[a-z0-9][a-z0-9-]*)/g)].map(([, flag]) => flag);
  const documented = tableAfter(readme, '## The command').flatMap(([option]) => flagsOf(option));
  const help = runNode([path.join(root, 'bin', 'tightpng.js'), '--help']);
  assert.equal(help.status, 0, help.stderr);
  const options = help.stdout.split('\nOptions:\n')[1].split('\n\n')[0];
  const listed = options.split('\n').filter((line) => /^ {2,}-/.test(line))
    .flatMap((line) => flagsOf(line.trim().split(/ {2,}/)[0]));
  assert.ok(listed.length > 20, listed.join(' '));
  assert.deepEqual([...new Set(documented)].sort(), [...new Set(listed)].sort());
});

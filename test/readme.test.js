'use strict';
// Every js and mjs snippet of the README runs as it is written, in a folder
// with in.png and images/*.png, against this package.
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

'use strict';
// index.d.ts: a file using both functions and every option type-checks; a
// wrong option type, undefined options and keys given as undefined do not.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const tsc = require.resolve('typescript/bin/tsc');

// The compiler never loads the module, so it runs without the sanitizers'
// preloaded runtimes the suite may run under: they only slow it down and can
// end it for reasons of their own.
function compilerEnv() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

function typeCheck(file, module = 'node16', resolution = module) {
  const args = [tsc, '--noEmit', '--strict', '--module', module, '--moduleResolution', resolution, '--types', 'node', path.join(__dirname, 'types', file)];
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', cwd: path.join(__dirname, '..'), env: compilerEnv() });
  r.report = `status ${r.status}, signal ${r.signal}\n${r.stdout}${r.stderr}`;
  return r;
}

test('a file using both functions and every option type-checks', () => {
  const r = typeCheck('usage.ts');
  assert.equal(r.status, 0, r.report);
});

test('a wrong option type fails to type-check', () => {
  const r = typeCheck('wrong.ts');
  assert.equal(r.status, 2, r.report);
  assert.match(r.stdout, /wrong\.ts.*error TS2322: Type 'string' is not assignable to type 'number'/);
});

test('undefined options, or a key given as undefined, fail to type-check', () => {
  const r = typeCheck('undefined.ts');
  assert.equal(r.status, 2, r.report);
  const errors = r.stdout.split('\n').filter((l) => /undefined\.ts\(\d+,\d+\): error/.test(l));
  assert.deepEqual(errors.map((l) => /\((\d+),/.exec(l)[1]), ['4', '5'], r.report);
});

test('the imagemin, webpack and Vite plugins and the browser entry type-check from CommonJS and ES modules, under nodenext and bundler', () => {
  for (const [file, module, resolution] of [
    ['imagemin-require.cts', 'nodenext', 'nodenext'],
    ['imagemin-import.mts', 'nodenext', 'nodenext'],
    ['imagemin-bundler.ts', 'esnext', 'bundler'],
    ['plugins-require.cts', 'nodenext', 'nodenext'],
    ['plugins-import.mts', 'nodenext', 'nodenext'],
    ['web-import.mts', 'nodenext', 'nodenext'],
    ['web-import.mts', 'esnext', 'bundler'],
  ]) {
    const r = typeCheck(file, module, resolution);
    assert.equal(r.status, 0, `${file} under ${module}/${resolution}: ${r.report}`);
  }
});

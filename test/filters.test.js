'use strict';
// The filters option: each strategy compressed fully, the smallest kept with
// ties to the earlier strategy, the same bytes at every thread count.
const test = require('node:test');
const assert = require('node:assert/strict');
const { noisyPng, encodePng, encodeApng, pattern, samePixels } = require('./png-fixtures');
const { tightpng, runCli, runNode, SIZES_NOT_THREADS } = require('./harness');

const input = encodePng({ width: 24, height: 20, colorType: 2, pixel: (x, y) => [pattern(x, y, 0), (x * y) & 0xff, y * 9] });
const opt = (options) => tightpng.optimizeZopfliPngSync(input, { iterations: 1, ...options });

test('several strategies give the smallest of their single results, at every thread count', () => {
  const singles = Object.fromEntries([...'01234mepb'].map((f) => [f, opt({ filters: f })]));
  for (const letters of ['0mep', 'pm4', '01234mepb']) {
    const sizes = [...letters].map((f) => singles[f].length);
    const smallest = Math.min(...sizes);
    // Ties go to the earlier strategy in zopflipng's order, not the order given.
    const winner = [...'01234mepb'].find((f) => letters.includes(f) && singles[f].length === smallest);
    const expected = smallest < input.length ? singles[winner] : input;
    for (const threads of [1, 3, 8]) assert.ok(opt({ filters: letters, threads }).equals(expected), `${letters}, ${threads} threads`);
  }
  for (const f of Object.keys(singles)) assert.ok(samePixels(input, singles[f]), f);
});

// A letter named again is the strategy already named: the bytes are those of
// each letter once, in the order first named, on every road through the job.
test('a repeated letter adds no strategy: the bytes of the letters once', () => {
  const animation = encodeApng({
    width: 12, height: 10, colorType: 6,
    frames: [0, 1, 2].map((k) => ({ x: 0, y: 0, w: 12, h: 10, pixel: (x, y) => [x * 20, y * 25, k * 80, x === k ? 0 : 255] })),
  });
  for (const [image, options] of [[input, {}], [input, { level: 0 }], [input, { level: 4 }], [input, { best: true }], [animation, { level: 4 }]]) {
    for (const [repeated, once] of [['memmeem', 'me'], ['pm4pm4m', 'pm4'], ['01234mepb'.repeat(5), '01234mepb']]) {
      const settings = { iterations: 1, ...options };
      const got = tightpng.optimizeZopfliPngSync(image, { ...settings, filters: repeated });
      assert.ok(got.equals(tightpng.optimizeZopfliPngSync(image, { ...settings, filters: once })), `${repeated} ${JSON.stringify(options)}`);
    }
  }
});

test('a filters string of a million letters is read once and each strategy run once', () => {
  // In a child, whose time limit stops a job that would try every letter
  // (hours at this length) instead of failing the whole run.
  const r = runNode(['-e', `
    const tightpng = require(${JSON.stringify(require.resolve('..'))});
    const { rgbaPng } = require(${JSON.stringify(require.resolve('./png-fixtures'))});
    const png = rgbaPng(8, 8);
    const long = tightpng.optimizeZopfliPngSync(png, { level: 4, filters: '01234mepb'.repeat(111112) });
    console.log(long.equals(tightpng.optimizeZopfliPngSync(png, { level: 4, filters: '01234mepb' })) ? 'ok' : 'other bytes');
  `]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'ok');
});

test('the command passes --filters on', () => {
  const good = runCli(['--iterations', '1', '--filters', 'me', '-'], { input, encoding: null });
  assert.equal(good.status, 0, good.stderr);
  // The command's default level, with the letters given in place of its own strategies.
  assert.ok(good.stdout.equals(opt({ filters: 'me', level: 4 })));
});

test("the default's bytes are those of one strategy compressed alone: the one its trials chose", SIZES_NOT_THREADS, () => {
  const { KINDS, KIND_WIDTH, KIND_HEIGHT } = require('./png-fixtures');
  // Small files the optimiser also tries without a palette, and files of 4096
  // bytes or more, whose chosen trial's rows the default takes as they are.
  const lossy = encodePng({
    width: 20, height: 8, colorType: 6,
    pixel: (x, y) => ((x * 33 + y * 7) % 11 < 4 ? [(x * 40) & 255, (y * 60) & 255, 90, 0] : [x * 9, 255 - y * 20, 173, 255]),
  });
  const images = [
    ...KINDS.map(([, kind]) => encodePng({ width: KIND_WIDTH, height: KIND_HEIGHT, ...kind })),
    noisyPng(48),
    encodePng({ width: 90, height: 70, colorType: 2, pixel: (x, y) => [(x * y) & 0xff, x * 2, y * 3] }),
  ];
  for (const [image, extra] of [...images.map((i) => [i, {}]), [lossy, { lossyTransparent: true }]]) {
    const settings = { iterations: 1, ...extra };
    const result = tightpng.optimizeZopfliPngSync(image, settings);
    if (result.equals(image)) continue;
    const singles = [...'01234mep'].map((f) => tightpng.optimizeZopfliPngSync(image, { ...settings, filters: f }));
    assert.ok(singles.some((s) => s.equals(result)), `${image.length} bytes, ${JSON.stringify(extra)}`);
  }
});

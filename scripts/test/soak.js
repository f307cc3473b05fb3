#!/usr/bin/env node
'use strict';
// Soak: promise calls with 64 in flight over a mix of good and bad inputs,
// first 100, then 1000; resident memory and open handles after each run are
// compared. Every promise must settle and every good result must verify.
// Run: node --expose-gc scripts/test/soak.js [calls]
process.env.UV_THREADPOOL_SIZE ??= '16';
const assert = require('assert');
const { optimizeZopfliPng } = require('../..');
const { rgbaPng, noisyPng, encodePng, samePixels } = require('../../test/png-fixtures');

const good = [rgbaPng(12, 12), noisyPng(16), encodePng({ width: 9, height: 9, colorType: 0, pixel: (x, y) => [x * y] })];
const bad = [Buffer.alloc(0), Buffer.from('junk'), good[0].subarray(0, 60)];
const inputs = [...good, ...bad];

async function soak(calls, inFlight = 64) {
  let next = 0;
  let settled = 0;
  let verified = 0;
  const lane = async () => {
    while (next < calls) {
      const input = inputs[next++ % inputs.length];
      try {
        const out = await optimizeZopfliPng(input, { iterations: 1 });
        assert.ok(out.length <= input.length && samePixels(input, out));
        verified++;
      } catch (e) {
        assert.match(e.message, /^Decoding error/);
      }
      settled++;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, lane));
  assert.equal(settled, calls);
  if (global.gc) global.gc();
  await new Promise((r) => setTimeout(r, 100));
  const handles = process.getActiveResourcesInfo().filter((t) => t !== 'TTYWrap').length;
  return { calls, settled, verified, rssMB: process.memoryUsage().rss / 2 ** 20, handles };
}

(async () => {
  const big = Number(process.argv[2] || 1000);
  const small = await soak(100);
  const large = await soak(big);
  for (const r of [small, large]) {
    console.log(`${r.calls} calls: ${r.settled} settled, ${r.verified} verified, rss ${r.rssMB.toFixed(1)} MiB, ${r.handles} open handles`);
  }
  console.log(`growth: ${(large.rssMB - small.rssMB).toFixed(1)} MiB, ${large.handles - small.handles} handles`);
})();

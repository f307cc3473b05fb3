'use strict';
// Smoke test of an installed package, for any host that runs CommonJS and
// Node-API modules (Node.js, Bun, Deno): load, both calls on a small PNG,
// pixels checked with pngjs, and the same inside a worker thread.
// Prints "smoke ok" on success.
const { Worker, isMainThread, parentPort } = require('worker_threads');
const { PNG } = require('pngjs');
const { optimizeZopfliPngSync, optimizeZopfliPng } = require('tightpng');

function samplePng() {
  const png = new PNG({ width: 24, height: 16 });
  for (let i = 0; i < png.data.length; i += 4) png.data.set([(i * 7) & 0xf0, (i >> 3) & 0xff, 40, 255], i);
  return PNG.sync.write(png, { deflateLevel: 1 });
}

function samePixels(a, b) {
  return PNG.sync.read(a).data.equals(PNG.sync.read(b).data);
}

async function check() {
  const input = samplePng();
  const sync = optimizeZopfliPngSync(input, { iterations: 1 });
  const async = await optimizeZopfliPng(input, { iterations: 1 });
  if (!(sync.length < input.length) || !samePixels(input, sync)) throw new Error('sync result is wrong');
  if (!sync.equals(async)) throw new Error('the promise call gave other bytes');
  let rejected = false;
  await optimizeZopfliPng(Buffer.from('junk')).catch((e) => (rejected = /^Decoding error/.test(e.message)));
  if (!rejected) throw new Error('a bad file did not reject');
  return `${input.length} -> ${sync.length} bytes`;
}

if (isMainThread) {
  (async () => {
    const main = await check();
    const inWorker = await new Promise((resolve, reject) => {
      const w = new Worker(__filename);
      w.once('message', resolve);
      w.once('error', reject);
    });
    if (!inWorker.startsWith('ok')) throw new Error(`worker: ${inWorker}`);
    console.log(`smoke ok: ${main}, and in a worker thread`);
  })().catch((e) => {
    console.error(`smoke failed: ${e.stack || e}`);
    process.exit(1);
  });
} else {
  check().then((r) => parentPort.postMessage(`ok ${r}`), (e) => parentPort.postMessage(`failed ${e.message}`));
}

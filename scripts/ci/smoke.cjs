'use strict';
// Smoke test of an installed package, for any host that runs CommonJS and
// Node-API modules (Node.js, Bun, Deno): load, both calls on a small PNG,
// pixels checked with pngjs, the same bytes at three threads, and the same
// inside a worker thread. Prints "smoke ok" on success; with SMOKE_REPORT
// set, writes its last line to that file too (wine's standard output is no
// pipe).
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
  const threaded = await optimizeZopfliPng(input, { iterations: 1, threads: 3 });
  if (!sync.equals(threaded)) throw new Error('three threads gave other bytes');
  let rejected = false;
  await optimizeZopfliPng(Buffer.from('junk')).catch((e) => (rejected = /^Decoding error/.test(e.message)));
  if (!rejected) throw new Error('a bad file did not reject');
  return `${input.length} -> ${sync.length} bytes`;
}

function report(line) {
  (line.startsWith('smoke ok') ? console.log : console.error)(line);
  if (process.env.SMOKE_REPORT) require('fs').writeFileSync(process.env.SMOKE_REPORT, `${line}\n`);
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
    report(`smoke ok: ${main}, and in a worker thread`);
  })().catch((e) => {
    report(`smoke failed: ${e.stack || e}`);
    process.exit(1);
  });
} else {
  check().then((r) => parentPort.postMessage(`ok ${r}`), (e) => parentPort.postMessage(`failed ${e.message}`));
}

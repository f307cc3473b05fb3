// Uses both functions and every option; must type-check.
import { optimizeZopfliPng, optimizeZopfliPngSync, type OptimizeOptions } from 'tightpng';

const options: OptimizeOptions = {
  lossyTransparent: true,
  lossy8bit: false,
  more: true,
  iterations: 3,
  keepChunks: ['tEXt', 'iCCP'],
  filters: '0mep',
  best: true,
};
const input: Buffer = Buffer.alloc(0);
const out: Buffer = optimizeZopfliPngSync(input, options);
const fromArray: Buffer = optimizeZopfliPngSync(new Uint8Array(out));
const later: Promise<Buffer> = optimizeZopfliPng(input, { iterations: 1 });
void later.then((b) => b.length + fromArray.length);
// Frozen and `as const` chunk lists, and options passed through.
const frozen = Object.freeze(['tEXt']);
optimizeZopfliPngSync(input, { keepChunks: frozen });
optimizeZopfliPngSync(input, { keepChunks: ['tEXt', 'pHYs'] as const });
const passed: OptimizeOptions | undefined = Math.random() > 0.5 ? { more: true } : undefined;
void (passed === undefined ? optimizeZopfliPng(input) : optimizeZopfliPng(input, passed));
// A level read at run time: a number, its range checked when the call runs.
optimizeZopfliPngSync(input, { level: Number(process.env.LEVEL) });
// Threads, a pixel limit, an AbortSignal and a timeout, and whether it stopped the job.
void optimizeZopfliPng(input, { threads: 2, maxPixels: 1e6, signal: new AbortController().signal, timeout: 500 })
  .then((b) => b.timedOut === true);
const stopped: boolean = optimizeZopfliPngSync(input, { level: 4, timeout: 1000 }).timedOut ?? false;
void stopped;

import { optimizeZopfliPng, threaded } from 'tightpng/web';

const input = new Uint8Array(8);
const out: Promise<Uint8Array> = optimizeZopfliPng(input, { level: 3, signal: new AbortController().signal });
const many: boolean = threaded;
void out;
void many;
// @ts-expect-error: level is 0 to 9
void optimizeZopfliPng(input, { level: 12 });

import { optimizeZopfliPng, threaded } from 'tightpng/web';

const input = new Uint8Array(8);
const out: Promise<Uint8Array> = optimizeZopfliPng(input, { level: 3, signal: new AbortController().signal });
const many: boolean = threaded;
void out;
void many;
// A level read at run time is a number; its range is checked when the call runs.
void optimizeZopfliPng(input, { level: Number(globalThis.location?.hash.slice(1)) });
// @ts-expect-error: level is a number
void optimizeZopfliPng(input, { level: '4' });

import type { OptimizeAsyncOptions, Defined } from '../../index.js';

export type { OptimizeOptions, OptimizeAsyncOptions, Defined } from '../../index.js';

/** Whether calls run on many threads here: true where the page is cross-origin isolated. */
export declare const threaded: boolean;

/**
 * Optimises a whole PNG file in a worker: the same options, errors and bytes
 * as the Node.js module's promise call, with a Uint8Array in and out. Where
 * the page is not cross-origin isolated, each call runs on one thread.
 */
export declare function optimizeZopfliPng(input: Uint8Array): Promise<Uint8Array & { readonly timedOut?: true }>;
export declare function optimizeZopfliPng<O extends OptimizeAsyncOptions>(input: Uint8Array, options: O & Defined<O>): Promise<Uint8Array & { readonly timedOut?: true }>;

/// <reference types="node" />
import type { OptimizeAsyncOptions } from './index.js';

/** The module's options; the chunks that set how an image looks are kept unless `stripAll`. */
export interface Options extends OptimizeAsyncOptions {
  stripAll?: boolean;
}
/** What image-minimizer-webpack-plugin hands its minimizers, and takes back. */
export interface WorkerResult {
  filename: string;
  data: Buffer;
  warnings: Error[];
  errors: Error[];
  info: Record<string, unknown>;
}

/**
 * The `implementation` of an image-minimizer-webpack-plugin minimizer: the
 * optimised PNG with `info.minimized`, or null (passed through) for anything
 * that is not a PNG or that the module refuses (then one of `errors`).
 */
declare function tightpngMinify(original: WorkerResult, options?: Options): Promise<WorkerResult | null>;
export default tightpngMinify;

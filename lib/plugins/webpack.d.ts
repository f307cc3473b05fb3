/// <reference types="node" />
import type { OptimizeAsyncOptions } from '../../index';

declare namespace tightpngMinify {
  /**
   * The module's options at the command's defaults, and the plugins' own:
   * `level` 4 (null: the library's default, zopflipng's recipe), `maxPixels`
   * 100,000,000 (0: no limit; a larger image is passed through with a
   * warning), the chunks that set how an image looks kept unless `stripAll`,
   * and what a damaged PNG does (`badAsset`: 'fail', an error of the build,
   * or 'warn', a warning; either way passed through as it was).
   */
  export interface Options extends Omit<OptimizeAsyncOptions, 'level'> {
    level?: OptimizeAsyncOptions['level'] | null;
    stripAll?: boolean;
    badAsset?: 'fail' | 'warn';
  }
  /** What image-minimizer-webpack-plugin hands its minimizers, and takes back. */
  export interface WorkerResult {
    filename: string;
    data: Buffer;
    warnings: Error[];
    errors: Error[];
    info: Record<string, unknown>;
  }
  export { tightpngMinify as default };
}

/**
 * The `implementation` of an image-minimizer-webpack-plugin minimizer: the
 * optimised PNG with `info.minimized`, or null (passed through) for anything
 * that is not a PNG or that the module refuses (then one of `errors` or
 * `warnings`, naming the file, once in a compilation however often it is
 * handed over).
 */
declare function tightpngMinify(
  original: tightpngMinify.WorkerResult,
  options?: tightpngMinify.Options,
): Promise<tightpngMinify.WorkerResult | null>;
export = tightpngMinify;

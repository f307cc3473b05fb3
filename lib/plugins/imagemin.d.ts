/// <reference types="node" />
import type { OptimizeAsyncOptions } from '../../index';

declare namespace tightpng {
  /**
   * The module's options at the command's defaults, and the plugins' own:
   * `level` 4 (null: the library's default, zopflipng's recipe), `maxPixels`
   * 100,000,000 (0: no limit), the chunks that set how an image looks kept
   * unless `stripAll`, and what a damaged PNG does (`badAsset`: 'fail',
   * rejecting, or 'warn', coming back as it is with a process warning).
   */
  export interface Options extends Omit<OptimizeAsyncOptions, 'level'> {
    level?: OptimizeAsyncOptions['level'] | null;
    stripAll?: boolean;
    badAsset?: 'fail' | 'warn';
  }
  export { tightpng as default };
}

/**
 * The imagemin plugin: `imagemin(files, { plugins: [tightpng(options)] })`.
 * Resolves with the optimised PNG; input that is not a PNG, and an image
 * declaring more than `maxPixels` (with a process warning), come back as they
 * are (as a Buffer over the same memory); a damaged PNG rejects with the
 * module's Error, its plain cause after the message.
 */
declare function tightpng(options?: tightpng.Options): (buffer: Uint8Array) => Promise<Buffer>;
export = tightpng;

/// <reference types="node" />
import type { Plugin } from 'vite';
import type { OptimizeOptions } from '../../index';

declare namespace tightpng {
  /**
   * The module's options at the command's defaults, and the plugins' own:
   * `level` 4 (null: the library's default, zopflipng's recipe), `maxPixels`
   * 100,000,000 (0: no limit; a larger image is kept with a warning), the
   * chunks that set how an image looks kept unless `stripAll`, and what a
   * damaged PNG does (`badAsset`: 'fail', the build fails naming it, or
   * 'warn', kept as it was with a warning naming it).
   */
  export interface Options extends Omit<OptimizeOptions, 'level'> {
    level?: OptimizeOptions['level'] | null;
    stripAll?: boolean;
    badAsset?: 'fail' | 'warn';
  }
  export { tightpng as default };
}

/**
 * The Vite plugin: every PNG of the bundle and of the public folder optimised
 * on `vite build`, with one line of what was done.
 */
declare function tightpng(options?: tightpng.Options): Plugin;
export = tightpng;

/// <reference types="node" />
import type { Plugin } from 'vite';
import type { OptimizeOptions } from './index.js';

/** The module's options; the chunks that set how an image looks are kept unless `stripAll`. */
export interface Options extends OptimizeOptions {
  stripAll?: boolean;
}

/** The Vite plugin: every PNG of the bundle and of the public folder optimised on `vite build`. */
declare function tightpng(options?: Options): Plugin;
export default tightpng;

/// <reference types="node" />
import type { OptimizeAsyncOptions } from './index';

/**
 * The imagemin plugin: `imagemin(files, { plugins: [tightpng(options)] })`.
 * Resolves with the optimised PNG; input that is not a PNG comes back as it
 * is (as a Buffer over the same memory); a damaged PNG rejects with the
 * module's Error.
 */
declare function tightpng(options?: OptimizeAsyncOptions & { stripAll?: boolean }): (buffer: Uint8Array) => Promise<Buffer>;
declare namespace tightpng {
  export { tightpng as default };
}
export = tightpng;

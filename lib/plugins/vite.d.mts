// The ES module's view of vite.d.ts: the same function and types.
import tightpng from './vite.js';

export type Options = tightpng.Options;
export default tightpng;

// The ES module's view of imagemin.d.ts: the same function and types.
import tightpng from './imagemin.js';

export type Options = tightpng.Options;
export default tightpng;

// The ES module's view of webpack.d.ts: the same function and types.
import tightpngMinify from './webpack.js';

export type Options = tightpngMinify.Options;
export type WorkerResult = tightpngMinify.WorkerResult;
export default tightpngMinify;

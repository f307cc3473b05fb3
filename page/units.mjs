// The page's helpers, from the package's own modules: sizes as the tightpng
// command writes them (lib/sizes.js) and the frame count an animated PNG
// declares (lib/declared-size.js). Those are plain scripts: imported in the
// browser they set self.tightpngSizes and self.tightpngDeclaredSize;
// imported in Node.js (the tests) they are CommonJS, their exports the
// default.
import * as sizes from '../lib/sizes.js';
import * as declared from '../lib/declared-size.js';

const { formatBytes } = sizes.default ?? globalThis.tightpngSizes;
const { frameCount } = declared.default ?? globalThis.tightpngDeclaredSize;

export { formatBytes, frameCount };

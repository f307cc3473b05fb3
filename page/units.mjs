// The page's helpers, from the package's own modules: sizes as the tightpng
// command writes them (lib/units.js) and the frame count an animated PNG
// declares (lib/declared-size.js). Those are plain scripts: imported in the
// browser they set self.tightpngUnits and self.tightpngDeclaredSize;
// imported in Node.js (the tests) they are CommonJS, their exports the
// default.
import * as units from '../lib/units.js';
import * as declared from '../lib/declared-size.js';

const { formatBytes } = units.default ?? globalThis.tightpngUnits;
const { frameCount } = declared.default ?? globalThis.tightpngDeclaredSize;

export { formatBytes, frameCount };

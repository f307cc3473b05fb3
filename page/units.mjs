// The page's helpers, from the package's own modules: sizes as the tightpng
// command writes them (lib/units.js) and the frame count an animated PNG
// declares (lib/png.js). Those are plain scripts: imported in the
// browser they set self.tightpngUnits and self.tightpngPng;
// imported in Node.js (the tests) they are CommonJS, their exports the
// default.
import * as units from '../lib/units.js';
import * as declared from '../lib/png.js';

const { formatBytes } = units.default ?? globalThis.tightpngUnits;
const { frameCount } = declared.default ?? globalThis.tightpngPng;

export { formatBytes, frameCount };

// The imagemin plugin from CommonJS: both forms of require type-check.
import tightpng = require('tightpng/imagemin');

const plugin: (buffer: Uint8Array) => Promise<Buffer> = tightpng({ iterations: 1 });
const same: typeof tightpng = tightpng.default;
void plugin;
void same;

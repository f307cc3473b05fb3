// The imagemin plugin from an ES module: the default import type-checks.
import tightpng from 'tightpng/imagemin';

const plugin: (buffer: Uint8Array) => Promise<Buffer> = tightpng();
void plugin;

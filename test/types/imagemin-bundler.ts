// The imagemin plugin as a bundler resolves it.
import tightpng from 'tightpng/imagemin';

const plugin: (buffer: Uint8Array) => Promise<Buffer> = tightpng({ best: true });
void plugin;

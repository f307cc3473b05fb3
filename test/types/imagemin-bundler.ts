// The imagemin plugin as a bundler resolves it, with its own options.
import tightpng, { type Options } from 'tightpng/imagemin';

const options: Options = { badAsset: 'warn', level: null };
const plugin: (buffer: Uint8Array) => Promise<Buffer> = tightpng({ best: true, ...options });
void plugin;

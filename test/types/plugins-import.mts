// The webpack and Vite plugins from an ES module type-check, with their own
// options.
import tightpngMinify from 'tightpng/webpack';
import tightpng from 'tightpng/vite';
import type { Plugin } from 'vite';

const plugins: Plugin[] = [tightpng({ stripAll: true, badAsset: 'warn', level: null })];
const implementation: typeof tightpngMinify = tightpngMinify;
const options: tightpngMinify.Options = { badAsset: 'fail', level: 6, maxPixels: 0 };
void plugins;
void implementation;
void options;

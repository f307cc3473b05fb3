// The webpack and Vite plugins from an ES module type-check.
import tightpngMinify from 'tightpng/webpack';
import tightpng from 'tightpng/vite';
import type { Plugin } from 'vite';

const plugins: Plugin[] = [tightpng({ stripAll: true })];
const implementation: typeof tightpngMinify = tightpngMinify;
void plugins;
void implementation;

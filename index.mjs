import tightpng from './index.js';

export const { optimizeZopfliPngSync, optimizeZopfliPng } = tightpng;
export default tightpng;

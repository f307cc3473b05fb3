import tightpng from './vite.js';

export default tightpng;

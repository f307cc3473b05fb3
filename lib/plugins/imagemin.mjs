import tightpng from './imagemin.js';

export default tightpng;

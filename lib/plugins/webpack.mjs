import tightpngMinify from './webpack.js';

export default tightpngMinify;

'use strict';
// The minimizer for webpack's image-minimizer-webpack-plugin: this module's
// export is the `implementation` itself, as the plugin's own minifiers are.
//
//   new ImageMinimizerPlugin({
//     minimizer: { implementation: require('tightpng/webpack'), options: { threads: 2 } },
//   })
//
// `{ filename, data, … }` in, the same with the optimised data and
// `info.minimized` out; anything that is not a PNG is passed through (null,
// as the plugin's contract has it), and a file the module refuses is an error
// of the build naming the file. The options are the module's, with the chunks
// that set how an image looks kept unless `stripAll: true`.
const { optimizeZopfliPng } = require('./index.js');
const { isPng, moduleOptions } = require('./lib/plugins/options');

async function tightpngMinify(original, options) {
  if (!isPng(original.data)) return null;
  let data;
  try {
    data = await optimizeZopfliPng(original.data, moduleOptions(options));
  } catch (error) {
    original.errors.push(new Error(`Error with '${original.filename}': ${error.message}`, { cause: error }));
    return null;
  }
  return {
    filename: original.filename,
    data,
    warnings: [...original.warnings],
    errors: [...original.errors],
    info: { ...original.info, minimized: true, minimizedBy: ['tightpng', ...(original.info?.minimizedBy ?? [])] },
  };
}

module.exports = tightpngMinify;
module.exports.default = tightpngMinify;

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
// as the plugin's contract has it). A file the module cannot read is an error
// of the build naming the file (a warning with `badAsset: 'warn'`), an image
// over `maxPixels` a warning; either way the file is passed through as it
// was. The options are the module's at the command's defaults, with the
// chunks that set how an image looks kept unless `stripAll: true`.
const { optimizeZopfliPng } = require('../../index.js');
const { isPng, moduleOptions, badAssetOption } = require('./options');
const { refusal } = require('./outcome');

// Each input refused, and the name it was reported under. The plugin's
// loader hands the minimizer a module's bytes under the source's name; when
// it passes them through, the plugin hands the same Buffer again under the
// emitted asset's name, which is not reported again. The loader's next call
// (the module built again in a watch, its bytes from webpack's file cache, so
// the same Buffer) comes under the source's name, and is.
const reported = new WeakMap();

// Reports the module's refusal of `original` in its errors or warnings;
// throws what is no fault of the file.
function report(original, error, badAsset) {
  const why = refusal(error);
  if (!why) throw error;
  reported.set(original.data, original.filename);
  const name = original.filename;
  if (why.kind === 'skipped') original.warnings.push(new Error(`Skipped '${name}': ${why.text}`, { cause: error }));
  else if (badAsset === 'warn') original.warnings.push(new Error(`Kept '${name}' as it was: ${why.text}`, { cause: error }));
  else original.errors.push(new Error(`Error with '${name}': ${why.text}`, { cause: error }));
}

async function tightpngMinify(original, options) {
  if (!isPng(original.data)) return null;
  if (reported.has(original.data) && reported.get(original.data) !== original.filename) return null;
  const badAsset = badAssetOption(options);
  let data;
  try {
    data = await optimizeZopfliPng(original.data, moduleOptions(options));
  } catch (error) {
    report(original, error, badAsset);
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

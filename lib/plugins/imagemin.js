'use strict';
// The imagemin plugin: imagemin(files, { plugins: [tightpng(options)] }). A
// plugin is a function from a Buffer to a promise of a Buffer; input that is
// not a PNG comes back as it is. A damaged PNG rejects with the module's
// error, its plain cause after the message (`badAsset: 'warn'`: comes back as
// it is, with a process warning); an image over `maxPixels` comes back as it
// is, with a process warning. imagemin hands a plugin bytes, never a file's
// name, so neither can name the file. The options are the module's at the
// command's defaults, with the chunks that set how an image looks kept
// unless `stripAll: true`.
const { optimizeZopfliPng } = require('../../index.js');
const { isPng, moduleOptions, badAssetOption } = require('./options');
const { refusal } = require('./outcome');

// Anything that is not a PNG comes back as it is: a view as a Buffer over the
// same memory, so the result is a Buffer either way.
function asGiven(buffer) {
  if (!ArrayBuffer.isView(buffer) || Buffer.isBuffer(buffer)) return buffer;
  return Buffer.from(buffer.buffer, buffer.byteOffset, buffer.byteLength);
}

function tightpng(options) {
  const settings = moduleOptions(options);
  const badAsset = badAssetOption(options);
  return async (buffer) => {
    if (!isPng(buffer)) return asGiven(buffer);
    try {
      return await optimizeZopfliPng(buffer, settings);
    } catch (error) {
      const why = refusal(error);
      if (!why) throw error;
      if (why.kind === 'bad' && badAsset === 'fail') {
        throw Object.assign(new Error(why.text, { cause: error }), error.code === undefined ? {} : { code: error.code });
      }
      const what = why.kind === 'skipped' ? 'a PNG skipped' : 'a damaged PNG kept as it was';
      process.emitWarning(`tightpng: ${what}: ${why.text}`, { code: 'TIGHTPNG_KEPT' });
      return asGiven(buffer);
    }
  };
}

module.exports = tightpng;
module.exports.default = tightpng;

'use strict';
// The imagemin plugin: imagemin(files, { plugins: [tightpng(options)] }). A
// plugin is a function from a Buffer to a promise of a Buffer; input that is
// not a PNG comes back as it is, a damaged PNG rejects with the module's error.
// The chunks that set how an image looks are kept unless `stripAll: true`.
const { optimizeZopfliPng } = require('./index.js');
const { isPng, moduleOptions } = require('./lib/plugins/options');

// Anything that is not a PNG comes back as it is: a view as a Buffer over the
// same memory, so the result is a Buffer either way.
function asGiven(buffer) {
  if (!ArrayBuffer.isView(buffer) || Buffer.isBuffer(buffer)) return buffer;
  return Buffer.from(buffer.buffer, buffer.byteOffset, buffer.byteLength);
}

function tightpng(options) {
  const settings = moduleOptions(options);
  return async (buffer) => {
    if (!isPng(buffer)) return asGiven(buffer);
    return optimizeZopfliPng(buffer, settings);
  };
}

module.exports = tightpng;
module.exports.default = tightpng;

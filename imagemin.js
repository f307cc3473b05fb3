'use strict';
// The imagemin plugin: imagemin(files, { plugins: [tightpng(options)] }). A
// plugin is a function from a Buffer to a promise of a Buffer; input that is
// not a PNG comes back as it is, a damaged PNG rejects with the module's error.
const { optimizeZopfliPng } = require('./index.js');

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function isPng(buffer) {
  return ArrayBuffer.isView(buffer) && buffer.byteLength >= 8 &&
    Buffer.from(buffer.buffer, buffer.byteOffset, 8).equals(PNG_SIGNATURE);
}

// Anything that is not a PNG comes back as it is: a view as a Buffer over the
// same memory, so the result is a Buffer either way.
function asGiven(buffer) {
  if (!ArrayBuffer.isView(buffer) || Buffer.isBuffer(buffer)) return buffer;
  return Buffer.from(buffer.buffer, buffer.byteOffset, buffer.byteLength);
}

function tightpng(options) {
  return async (buffer) => {
    if (!isPng(buffer)) return asGiven(buffer);
    return options === undefined ? optimizeZopfliPng(buffer) : optimizeZopfliPng(buffer, options);
  };
}

module.exports = tightpng;
module.exports.default = tightpng;

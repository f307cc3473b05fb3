'use strict';
// The options the build-tool plugins (imagemin, webpack, Vite) take: the
// module's own, with the chunks that set how an image looks (its colour
// profile and rotation) kept by default, as the command keeps them, and
// `stripAll: true` to keep none but those of `keepChunks`.

// What an image looks like, beyond its pixel numbers.
const APPEARANCE_CHUNKS = ['iCCP', 'sRGB', 'gAMA', 'cHRM', 'cICP', 'eXIf'];

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function isPng(buffer) {
  return ArrayBuffer.isView(buffer) && buffer.byteLength >= 8 &&
    Buffer.from(buffer.buffer, buffer.byteOffset, 8).equals(PNG_SIGNATURE);
}

// The module's options for a plugin's options. A keepChunks that is not an
// array is handed on as it is, for the module to refuse.
function moduleOptions(options = {}) {
  const { stripAll, ...rest } = options;
  if (stripAll !== undefined && typeof stripAll !== 'boolean') {
    throw new TypeError("Wrong type for option 'stripAll': expected true or false");
  }
  if (stripAll) return rest;
  const extra = rest.keepChunks ?? [];
  return { ...rest, keepChunks: Array.isArray(extra) ? [...new Set([...APPEARANCE_CHUNKS, ...extra])] : extra };
}

module.exports = { APPEARANCE_CHUNKS, PNG_SIGNATURE, isPng, moduleOptions };

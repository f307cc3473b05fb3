'use strict';
// The `maxPixels` check, made before any decoding: a small file can declare
// an image whose decoding takes gigabytes. Plain bytes only (a Uint8Array),
// no host API, so Node.js loads this file with require and the browser's
// worker with importScripts.
(function define(exportTo) {
  const typeAt = (bytes, p) => String.fromCharCode(bytes[p], bytes[p + 1], bytes[p + 2], bytes[p + 3]);

  // An animated PNG's frames, from its fcTL chunks: how many, and their
  // pixels in all (a default image that is not a frame included); null for a
  // still image.
  function framePixels(bytes, view, canvas) {
    let count = 0;
    let pixels = 0;
    let animated = false;
    let stillIsFrame = false;
    let dataSeen = false;
    for (let p = 8; p + 12 <= bytes.length; p += 12 + view.getUint32(p)) {
      const type = typeAt(bytes, p + 4);
      if (type === 'acTL') animated = true;
      if (type === 'IDAT' && !dataSeen) {
        dataSeen = true;
        if (!stillIsFrame) pixels += canvas;
      }
      if (type === 'fcTL' && p + 20 <= bytes.length) {
        if (!dataSeen && count === 0) stillIsFrame = true;
        count++;
        pixels += view.getUint32(p + 12) * view.getUint32(p + 16);
      }
      if (type === 'IEND') break;
    }
    return animated && count > 0 ? { count, pixels } : null;
  }

  // Throws unless the image's header declares at most `maxPixels` pixels
  // (every frame's, for an animation). 0 is no limit, as the command's
  // --max-pixels 0 is.
  function checkDeclaredSize(input, maxPixels) {
    if (maxPixels === undefined || maxPixels === 0) return;
    if (typeof maxPixels !== 'number' || !(maxPixels > 0)) {
      throw new TypeError("Wrong type for option 'maxPixels': expected a number of pixels, 0 for no limit");
    }
    if (!ArrayBuffer.isView(input) || input.byteLength < 24) return;
    const bytes = new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    const view = new DataView(input.buffer, input.byteOffset, input.byteLength);
    if (typeAt(bytes, 12) !== 'IHDR') return;
    const width = view.getUint32(16);
    const height = view.getUint32(20);
    const frames = framePixels(bytes, view, width * height);
    let why = null;
    if (width * height > maxPixels) {
      why = `Image declares ${width} x ${height} = ${width * height} pixels`;
    } else if (frames && frames.pixels > maxPixels) {
      why = `Animation declares ${frames.count} frames of ${frames.pixels} pixels in all`;
    }
    if (why) {
      const error = new Error(`${why}, more than maxPixels ${maxPixels}`);
      error.code = 'ERR_MAX_PIXELS';
      throw error;
    }
  }

  exportTo({ checkDeclaredSize });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngDeclaredSize = api));

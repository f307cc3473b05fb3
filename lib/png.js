'use strict';
// The PNG format as this package reads it before any decoding: the
// signature, the one chunk reader every walk over a file's chunks uses, and
// what a file declares (the `maxPixels` check: a small file can declare an
// image whose decoding takes gigabytes). Plain bytes only (a Uint8Array), no
// host API, so Node.js loads this file with require, the browser's worker
// with importScripts and the page with import (then it is
// self.tightpngPng).
(function define(exportTo) {
  const SIGNATURE = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
  // The signature and the IHDR chunk, which must come first.
  const HEAD_SIZE = 33;
  // A chunk's length and type before its data, and its CRC after.
  const CHUNK_HEAD = 8;
  const CHUNK_FRAMING = 12;

  const typeAt = (bytes, p) => String.fromCharCode(bytes[p], bytes[p + 1], bytes[p + 2], bytes[p + 3]);
  const uint32At = (bytes, p) => ((bytes[p] << 24) | (bytes[p + 1] << 16) | (bytes[p + 2] << 8) | bytes[p + 3]) >>> 0;

  // Whether `bytes` (any ArrayBuffer view) starts with the PNG signature.
  function isPng(bytes) {
    if (!ArrayBuffer.isView(bytes) || bytes.byteLength < SIGNATURE.length) return false;
    const head = new Uint8Array(bytes.buffer, bytes.byteOffset, SIGNATURE.length);
    return SIGNATURE.every((b, i) => head[i] === b);
  }

  // What the IHDR chunk declares ({ width, height, bitDepth, colorType }), or
  // null when the bytes after the signature do not begin with one.
  function imageHeader(bytes) {
    if (bytes.length < 24 || typeAt(bytes, 12) !== 'IHDR') return null;
    return { width: uint32At(bytes, 16), height: uint32At(bytes, 20), bitDepth: bytes[24], colorType: bytes[25] };
  }

  // The chunks from `at` on, each as { at, length, type, end } (`end`: where
  // the next one begins), read from chunk headers only. `read(at, n)` gives
  // the bytes from `at`, fewer than n where there are no more; the walk ends
  // where fewer than `needed` bytes of a chunk are there (CHUNK_HEAD for its
  // length and type, CHUNK_FRAMING with room for its CRC). Whoever walks
  // stops it at IEND, or wherever it is done.
  function* chunks(read, at = SIGNATURE.length, needed = CHUNK_FRAMING) {
    for (;;) {
      const head = read(at, needed);
      if (head.length < needed) return;
      const length = uint32At(head, 0);
      const end = at + CHUNK_FRAMING + length;
      yield { at, length, type: typeAt(head, 4), end };
      at = end;
    }
  }

  // The reader of chunks over bytes held in memory.
  const inMemory = (bytes) => (at, n) => bytes.subarray(at, at + n);

  // An animated PNG's frames, from its fcTL chunks: how many, and their
  // pixels in all (a default image that is not a frame included); null for a
  // still image.
  function framePixels(bytes, canvas) {
    let count = 0;
    let pixels = 0;
    let animated = false;
    let stillIsFrame = false;
    let dataSeen = false;
    for (const { at, type } of chunks(inMemory(bytes))) {
      if (type === 'acTL') animated = true;
      if (type === 'IDAT' && !dataSeen) {
        dataSeen = true;
        if (!stillIsFrame) pixels += canvas;
      }
      if (type === 'fcTL' && at + 20 <= bytes.length) {
        if (!dataSeen && count === 0) stillIsFrame = true;
        count++;
        pixels += uint32At(bytes, at + 12) * uint32At(bytes, at + 16);
      }
      if (type === 'IEND') break;
    }
    return animated && count > 0 ? { count, pixels } : null;
  }

  // The frame count an animated PNG declares (its acTL chunk, before the
  // image data), or null for a still image or bytes that are not a PNG.
  function frameCount(bytes) {
    if (!isPng(bytes)) return null;
    const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (const { at, length, type } of chunks(inMemory(view))) {
      if (type === 'acTL' && length >= 8 && at + 16 <= view.length) return uint32At(view, at + 8);
      if (type === 'IDAT' || type === 'IEND') return null;
    }
    return null;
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
    const header = imageHeader(bytes);
    if (!header) return;
    const { width, height } = header;
    const frames = framePixels(bytes, width * height);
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

  exportTo({ SIGNATURE, HEAD_SIZE, CHUNK_HEAD, isPng, imageHeader, chunks, inMemory, frameCount, checkDeclaredSize });
})(typeof module === 'object' && module.exports ? (api) => (module.exports = api) : (api) => (self.tightpngPng = api));

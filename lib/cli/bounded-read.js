'use strict';
// Reading an input no further than its declared image can need, so memory
// follows the pixels a header declares (which --max-pixels bounds), not the
// size of a file or of a stream. The header is judged first: no PNG
// signature, a first chunk that is not IHDR, or more pixels than maxPixels,
// and the bytes so far are handed on for the module to say why. Past the
// header, every byte read counts against the bound below (and a file's
// chunk that would pass it is seen by its declared length); an input that
// passes it is InputTooLarge, and the rest is not read.
//
// The bound: the image's raw data (each row's bytes and filter byte, with
// room for the interlaced passes' extra rows) twice over, which no zlib
// stream of it needs (stored blocks add 5 bytes per 65535, Huffman codes at
// worst a few percent, chunks 12 bytes each), plus 1 KiB of chunks of its
// own, plus OTHER_BYTES for everything else: text, ICC profiles, Exif,
// unknown chunks and bytes after IEND (which are read, as before, and
// dropped by the module). An animation's frames (after its acTL) raise it
// as their fcTL chunks arrive, each by the same rule for its own size (at most the
// canvas); once their pixels pass maxPixels the module refuses the file, so
// reading stops there and the bytes so far say why.
//
// Threads: script thread only.
const fs = require('fs');
const { SIGNATURE, HEAD_SIZE, CHUNK_HEAD, imageHeader, chunks } = require('../png');

const OTHER_BYTES = 64 * 1024 * 1024;
const FRAME_BYTES = 1024;
const READ_SIZE = 1024 * 1024;
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

class InputTooLarge extends Error {
  constructor(message) {
    super(message);
    this.code = 'ERR_INPUT_BOUND';
  }
}

const bitsPerPixel = ({ colorType, bitDepth }) => (CHANNELS[colorType] && bitDepth <= 16 ? CHANNELS[colorType] * bitDepth : 64);

// The bytes the image data of a width x height image (or frame) of the
// header's pixel format can need at most, its own chunks with it.
function imageBound(header, width, height) {
  const raw = height * (Math.ceil((width * bitsPerPixel(header)) / 8) + 1 + 7);
  return 2 * raw + FRAME_BYTES;
}

// The bytes a still image of this header can need at most, by the rule above.
function inputBound(header) {
  return HEAD_SIZE + OTHER_BYTES + imageBound(header, header.width, header.height);
}

// What the header declares, in words, for the messages.
function described(header, frames) {
  const size = `${header.width} x ${header.height}`;
  return frames > 0 ? `${size} animation of ${frames} frames so far` : `${size} image`;
}

// Bytes pushed in as they arrive; `push` says whether to go on reading.
class BoundedPng {
  constructor(maxPixels) {
    this.maxPixels = maxPixels;
    this.buffer = Buffer.alloc(0);
    this.size = 0;
    this.header = null;
    this.frames = 0; // fcTL chunks seen
    this.framePixels = 0;
    this.animated = false;
    this.bound = Infinity;
    this.next = 8; // where the next chunk begins
    this.stopped = false; // the bytes so far say why the module refuses it
  }

  // Bytes that may still be read before the bound (Infinity before the header).
  room() {
    return this.bound - this.size;
  }

  // `capacity`: the bytes the input is expected to hold, when known.
  append(bytes, capacity = 0) {
    const needed = this.size + bytes.length;
    if (needed > this.buffer.length) {
      // The expected length at once, once the header bounds it.
      const expected = this.header ? Math.min(capacity, this.bound + 1) : 0;
      const grown = Buffer.allocUnsafe(Math.max(needed, expected, this.buffer.length * 2));
      this.buffer.copy(grown, 0, 0, this.size);
      this.buffer = grown;
    }
    bytes.copy(this.buffer, this.size);
    this.size = needed;
  }

  // Adds `bytes`; false when no more need be read (the header already
  // shows the refusal); throws InputTooLarge past the bound.
  push(bytes, capacity) {
    this.append(bytes, capacity);
    if (!this.header && !this.judgeHead()) return false;
    if (this.header && !this.walkChunks(capacity)) return this.stop();
    if (this.size > this.bound) this.tooLong();
    return true;
  }

  tooLong() {
    throw new InputTooLarge(`more than ${this.bound} bytes, more than a ${described(this.header, this.frames)} can ` +
      'need (with 64 MiB for other chunks and anything after its end); not read further');
  }

  // False when the first bytes show the module would refuse the input.
  judgeHead() {
    const b = this.buffer;
    const n = Math.min(this.size, SIGNATURE.length);
    if (!b.subarray(0, n).equals(SIGNATURE.subarray(0, n))) return this.stop();
    if (this.size < HEAD_SIZE) return true;
    this.header = imageHeader(b.subarray(0, this.size));
    if (!this.header) return this.stop();
    if (this.maxPixels !== undefined && this.header.width * this.header.height > this.maxPixels) return this.stop();
    this.bound = inputBound(this.header);
    return true;
  }

  stop() {
    this.stopped = true;
    return false;
  }

  // Each chunk header as soon as it is read: an animation's frame (fcTL)
  // raises the bound; a chunk that passes it and that the file (of `size`
  // bytes) does hold is refused without reading it. A chunk longer than the
  // input is left to the module to call damaged. False once the frames'
  // pixels pass maxPixels.
  walkChunks(size = 0) {
    const b = this.buffer;
    const read = (at, n) => b.subarray(at, Math.min(at + n, this.size));
    for (const { at, length, type, end } of chunks(read, this.next, CHUNK_HEAD)) {
      if (type === 'acTL') this.animated = true;
      // An animation's frames follow its acTL; fcTL chunks in a still image are not frames.
      if (type === 'fcTL' && this.animated) {
        if (at + 20 > this.size) return true;
        const width = Math.min(b.readUInt32BE(at + 12), this.header.width);
        const height = Math.min(b.readUInt32BE(at + 16), this.header.height);
        this.frames++;
        this.framePixels += width * height;
        this.bound += imageBound(this.header, width, height);
        if (this.maxPixels !== undefined && this.framePixels > this.maxPixels) return false;
      }
      if (end > this.bound && end <= size) {
        throw new InputTooLarge(`a chunk of ${length} bytes ("${type}"), more than a ` +
          `${described(this.header, this.frames)} can need (${this.bound} bytes in all); not read`);
      }
      this.next = end;
      if (type === 'IEND') {
        this.next = Infinity;
        break;
      }
    }
    return true;
  }

  // { bytes, whole }: whole unless reading stopped at the header.
  result() {
    return { bytes: this.buffer.subarray(0, this.size), whole: !this.stopped };
  }
}

// Reads the open file `fd` ({ bytes, whole }), no further than the bound;
// `size` is the file's size as it was opened, the expected length.
function readBoundedSync(fd, size, maxPixels) {
  const png = new BoundedPng(maxPixels);
  const part = Buffer.allocUnsafe(READ_SIZE);
  // The header alone first, so a file that is refused is not read on.
  let want = HEAD_SIZE;
  for (;;) {
    const got = fs.readSync(fd, part, 0, want, null);
    if (got === 0) break;
    if (!png.push(part.subarray(0, got), size)) break;
    // One byte past the room, so an input longer than the bound is seen to be.
    want = Math.min(READ_SIZE, png.room() + 1);
  }
  return png.result();
}

// The same for an async iterable of Buffers (standard input).
async function readBounded(stream, maxPixels) {
  const png = new BoundedPng(maxPixels);
  for await (const part of stream) {
    if (!png.push(part)) break;
  }
  return png.result();
}

module.exports = { readBoundedSync, readBounded, inputBound, InputTooLarge, OTHER_BYTES };

// Animated PNG files read and written chunk by chunk, without decoding their
// pixels. Pure C++, any thread. Only animations that every decoder reads the
// same way are read; anything the format leaves to the decoder's judgement
// (frames out of order or out of the canvas, a frame count that disagrees)
// makes the reading fail, so such a file is never rewritten.
#include <cstring>

#include "lodepng/lodepng.h"
#include "animation/frames.h"

namespace tightpng {

namespace {

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Put32(PngBytes& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>(v >> shift));
}

void Put16(PngBytes& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

void AppendChunk(PngBytes& png, const char* type, const PngBytes& data) {
  // The call is qualified because, inside the unnamed namespace, this three-argument overload
  // hides the four-argument one of tightpng.
  tightpng::AppendChunk(png, type, data.data(), data.size());
}

// Reads an fcTL chunk's fields into `frame`; false when the frame does not lie
// within the canvas or has an unknown code.
bool ReadFrameControl(const ChunkView& chunk, const Animation& animation, AnimationFrame& frame) {
  // The caller has checked that the chunk holds 26 bytes, so d[25] is its last. The first four are
  // the sequence number, which the caller compares itself.
  const unsigned char* d = chunk.data;
  frame.w = ReadBigEndian32(d + 4);
  frame.h = ReadBigEndian32(d + 8);
  frame.x = ReadBigEndian32(d + 12);
  frame.y = ReadBigEndian32(d + 16);
  frame.delay_num = Read16(d + 20);
  frame.delay_den = Read16(d + 22);
  frame.dispose = d[24];
  frame.blend = d[25];
  if (frame.w == 0 || frame.h == 0 || frame.dispose > kDisposePrevious || frame.blend > kBlendOver) return false;
  // The sums are taken in 64 bits: in 32, an x of 0xffffffff with a width of 1 would wrap to 0 and
  // pass as inside the canvas.
  return uint64_t{frame.x} + frame.w <= animation.width && uint64_t{frame.y} + frame.h <= animation.height;
}

}  // namespace

// Goes through the chunks once, checking each against the state left by those before it. Frames
// and image data are appended, so the caller passes a fresh Animation; after false it may be
// partly filled.
bool ReadAnimation(const PngBytes& png, Animation* animation) {
  Animation& a = *animation;
  if (png.size() < kSignatureSize || std::memcmp(png.data(), kSignature, kSignatureSize) != 0) return false;
  enum class Data { kBefore, kIn, kAfter } idat = Data::kBefore;
  bool header = false, control = false, awaiting_data = false, first_frame_in_idat = false;
  uint32_t declared_frames = 0, sequence = 0;
  ChunkView chunk;
  for (size_t offset = kSignatureSize; ChunkAt(png, offset, chunk); offset = chunk.end) {
    // Whatever chunk follows the image data closes its run, so an IDAT coming later is refused
    // below.
    if (idat == Data::kIn && !chunk.Is("IDAT")) idat = Data::kAfter;
    // The chunks copied into each frame's still image must be sound, as the
    // still image's own decoding requires.
    const bool copied = chunk.Is("IHDR") || chunk.Is("PLTE") || chunk.Is("tRNS");
    if (copied && lodepng_chunk_check_crc(&png[offset]) != 0) return false;
    if (chunk.Is("IHDR")) {
      if (header || chunk.length != 13) return false;
      header = true;
      std::memcpy(a.header, chunk.data, 13);
      a.width = ReadBigEndian32(chunk.data);
      a.height = ReadBigEndian32(chunk.data + 4);
    } else if (!header) {
      // IHDR has to come first: the frame checks below compare against the canvas size it sets.
      return false;
    } else if (chunk.Is("PLTE") || chunk.Is("tRNS")) {
      PngBytes& into = chunk.Is("PLTE") ? a.palette : a.transparency;
      if (!into.empty() || idat != Data::kBefore) return false;
      into.assign(chunk.data, chunk.data + chunk.length);
    } else if (chunk.Is("acTL")) {
      if (control || chunk.length != 8 || idat != Data::kBefore || lodepng_chunk_check_crc(&png[offset]) != 0) {
        return false;
      }
      control = true;
      declared_frames = ReadBigEndian32(chunk.data);
      a.plays = ReadBigEndian32(chunk.data + 4);
      if (declared_frames == 0 || declared_frames > 0x7fffffffu) return false;
    } else if (chunk.Is("fcTL")) {
      // A frame still waiting for its data refuses the next fcTL. This also means at most one fcTL
      // can stand before IDAT.
      if (!control || chunk.length != 26 || awaiting_data || idat == Data::kIn ||
          lodepng_chunk_check_crc(&png[offset]) != 0) {
        return false;
      }
      // fcTL and fdAT share one counter, starting at 0. A still first frame followed by one split
      // over two fdAT chunks reads fcTL 0, fcTL 1, fdAT 2, fdAT 3.
      if (ReadBigEndian32(chunk.data) != sequence++) return false;
      AnimationFrame frame;
      if (!ReadFrameControl(chunk, a, frame)) return false;
      if (idat == Data::kBefore) {
        // The still image is the first frame, and covers the canvas.
        if (frame.x != 0 || frame.y != 0 || frame.w != a.width || frame.h != a.height) return false;
        first_frame_in_idat = true;
      }
      a.frames.push_back(std::move(frame));
      awaiting_data = true;
    } else if (chunk.Is("IDAT")) {
      if (idat == Data::kAfter) return false;
      idat = Data::kIn;
      // Only one fcTL can precede IDAT, so frames[0] is the still image's frame here. Without that
      // fcTL the data belongs to the hidden default image.
      PngBytes& into = first_frame_in_idat ? a.frames[0].data : a.default_data;
      into.insert(into.end(), chunk.data, chunk.data + chunk.length);
      if (first_frame_in_idat) awaiting_data = false;
    } else if (chunk.Is("fdAT")) {
      // An fdAT needs an fcTL of its own. When the only frame so far is the one held in IDAT,
      // appending here would add foreign bytes to that frame's stream.
      const bool owned = !a.frames.empty() && !(first_frame_in_idat && a.frames.size() == 1);
      if (!owned || idat == Data::kBefore || chunk.length < 4 ||
          lodepng_chunk_check_crc(&png[offset]) != 0) {
        return false;
      }
      if (ReadBigEndian32(chunk.data) != sequence++) return false;
      // The four bytes skipped are the sequence number; the rest continues the frame's zlib
      // stream.
      a.frames.back().data.insert(a.frames.back().data.end(), chunk.data + 4, chunk.data + chunk.length);
      awaiting_data = false;
    } else if (chunk.Is("IEND")) {
      a.default_is_frame = first_frame_in_idat;
      // The count is compared here because too few frames show only at the end. Whatever follows
      // IEND is not looked at.
      return control && idat != Data::kBefore && !awaiting_data && a.frames.size() == declared_frames;
    }
    // More frames than acTL declares: the decoders do not agree on those.
    if (a.frames.size() > declared_frames && control) return false;
  }
  return false;  // no IEND
}

// Wraps a frame's compressed stream, unchanged, as a still PNG that an ordinary decoder can read.
// Only the size in IHDR is replaced; bit depth, colour type, palette and transparency stay the
// animation's, since the stream was encoded with them.
PngBytes FrameAsPng(const Animation& animation, const PngBytes& data, unsigned w, unsigned h) {
  PngBytes png(kSignature, kSignature + kSignatureSize);
  unsigned char header[13];
  std::memcpy(header, animation.header, 13);
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: a width of 300 becomes 0, 0, 1, 44.
    header[i] = static_cast<unsigned char>(w >> (24 - 8 * i));
    header[4 + i] = static_cast<unsigned char>(h >> (24 - 8 * i));
  }
  AppendChunk(png, "IHDR", header, 13);
  if (!animation.palette.empty()) AppendChunk(png, "PLTE", animation.palette);
  if (!animation.transparency.empty()) AppendChunk(png, "tRNS", animation.transparency);
  AppendChunk(png, "IDAT", data);
  AppendChunk(png, "IEND", nullptr, 0);
  return png;
}

// Joins the IDAT chunks into one zlib stream, the form AnimationFrame::data holds and
// WriteAnimation puts into an fdAT.
PngBytes ImageData(const PngBytes& png) {
  PngBytes data;
  ChunkView chunk;
  for (size_t offset = kSignatureSize; ChunkAt(png, offset, chunk); offset = chunk.end) {
    if (chunk.Is("IDAT")) data.insert(data.end(), chunk.data, chunk.data + chunk.length);
    if (chunk.Is("IEND")) break;
  }
  return data;
}

// A key for comparing how two PNGs code their pixels. An animation has one IHDR, PLTE and tRNS for
// all its frames, so EncodePlan gives up when a frame's key differs from the still's. A PNG too
// short for an IHDR gives an empty key.
PngBytes ColourChunks(const PngBytes& png) {
  PngBytes key;
  if (png.size() < kSignatureSize + kChunkOverhead + 13) return key;
  // Byte 24 follows the signature (8), the chunk's length and type (8) and the width and height
  // (8). The size is left out so that frames of different sizes can compare equal.
  key.assign(png.begin() + 24, png.begin() + 29);  // IHDR's bit depth to interlace method
  ChunkView chunk;
  for (size_t offset = kSignatureSize; ChunkAt(png, offset, chunk); offset = chunk.end) {
    if (chunk.Is("IDAT")) break;
    if (chunk.Is("PLTE") || chunk.Is("tRNS")) {
      key.insert(key.end(), png.begin() + static_cast<std::ptrdiff_t>(offset),
                 png.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    }
  }
  return key;
}

// Cuts the still before its first IDAT and after its last, and puts the animation's chunks in
// between. The frames' data must be coded in the still's colour mode. With default_is_frame there
// must be at least one frame, and frames[0].data is not used: the still's own IDAT holds its
// pixels.
PngBytes WriteAnimation(const PngBytes& still, uint32_t plays, bool default_is_frame,
                        const std::vector<AnimationFrame>& frames) {
  // Where the still's image data starts and ends.
  size_t first_idat = 0, after_idat = 0;
  ChunkView chunk;
  for (size_t offset = kSignatureSize; ChunkAt(still, offset, chunk); offset = chunk.end) {
    if (chunk.Is("IDAT")) {
      // Zero can mean "none yet" because the signature keeps every chunk's offset at 8 or more.
      if (first_idat == 0) first_idat = offset;
      after_idat = chunk.end;
    }
  }
  uint32_t sequence = 0;
  auto frame_control = [&](PngBytes& out, const AnimationFrame& f) {
    PngBytes d;
    // Each call takes the next sequence number, so the calls must follow the order of the chunks
    // in the file. Five 4-byte fields, two 2-byte ones and two single bytes make the 26 bytes
    // ReadAnimation requires.
    for (uint32_t v : {sequence++, f.w, f.h, f.x, f.y}) Put32(d, v);
    Put16(d, f.delay_num);
    Put16(d, f.delay_den);
    d.push_back(f.dispose);
    d.push_back(f.blend);
    AppendChunk(out, "fcTL", d);
  };
  PngBytes out(still.begin(), still.begin() + static_cast<std::ptrdiff_t>(first_idat));
  PngBytes control;
  Put32(control, static_cast<uint32_t>(frames.size()));
  Put32(control, plays);
  AppendChunk(out, "acTL", control);
  // An fcTL before IDAT is what makes the still image the first frame; left out, ReadAnimation
  // takes the still as a hidden default image.
  if (default_is_frame) frame_control(out, frames[0]);
  out.insert(out.end(), still.begin() + static_cast<std::ptrdiff_t>(first_idat),
             still.begin() + static_cast<std::ptrdiff_t>(after_idat));
  // With three frames, the first in IDAT, the numbers run fcTL 0, then fcTL 1 and fdAT 2, then
  // fcTL 3 and fdAT 4.
  for (size_t i = default_is_frame ? 1 : 0; i < frames.size(); ++i) {
    frame_control(out, frames[i]);
    PngBytes d;
    Put32(d, sequence++);
    d.insert(d.end(), frames[i].data.begin(), frames[i].data.end());
    AppendChunk(out, "fdAT", d);
  }
  // The still's tail brings its IEND and any chunks placed after the image data.
  out.insert(out.end(), still.begin() + static_cast<std::ptrdiff_t>(after_idat), still.end());
  return out;
}

}  // namespace tightpng

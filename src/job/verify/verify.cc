// The check that a result shows exactly the input's image. Pure C++, any
// thread. Two independent decoders read both files: LodePNG (which the
// optimiser itself uses) and libpng (what browsers and most tools use), so a
// file that one of them reads differently can never pass.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lodepng/lodepng.h"
#include "input/input.h"
#include "threads/threads.h"
#include "verify/decode_libpng.h"
#include "verify/verify.h"

namespace tightpng {

namespace {

bool Stopped(const JobThreads* stop) { return stop != nullptr && stop->Cancelled(); }

// The bytes compared between two asks of the stop: a whole number of pixels
// at either depth, a fraction of a millisecond.
constexpr size_t kComparedBetweenAsks = size_t{1} << 20;

// Compares RGBA pixels of `channel_bytes` bytes per channel; under
// lossy_transparent the colour of a pixel whose alpha is 0 is free. A
// comparison stopped by `stop` is no match.
bool PixelsMatch(const unsigned char* a, const unsigned char* b, size_t size, size_t channel_bytes,
                 bool lossy_transparent, const JobThreads* stop) {
  const size_t pixel = 4 * channel_bytes;
  const size_t alpha = 3 * channel_bytes;
  const size_t whole = size - size % pixel;
  for (size_t start = 0; start < whole; start += kComparedBetweenAsks) {
    if (Stopped(stop)) return false;
    const size_t end = std::min(whole, start + kComparedBetweenAsks);
    if (!lossy_transparent) {
      if (std::memcmp(a + start, b + start, end - start) != 0) return false;
      continue;
    }
    for (size_t i = start; i < end; i += pixel) {
      if (std::memcmp(a + i + alpha, b + i + alpha, channel_bytes) != 0) return false;
      bool transparent = true;
      for (size_t k = 0; k < channel_bytes; ++k) transparent = transparent && a[i + alpha + k] == 0;
      if (transparent) continue;
      if (std::memcmp(a + i, b + i, alpha) != 0) return false;
    }
  }
  return true;
}

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using MallocBytes = std::unique_ptr<unsigned char, FreeDeleter>;

struct LibpngImage {
  unsigned width = 0, height = 0;
  MallocBytes pixels;
  TightpngWarnings warnings;
};

// Stopped (and failed) once `stop`, when given, is cancelled.
bool DecodeWithLibpng(const PngBytes& png, bool depth16, LibpngImage& image, const JobThreads* stop) {
  unsigned char* pixels = nullptr;
  const int failed = TightpngDecodeWithLibpng(png.data(), png.size(), depth16 ? 1 : 0, &image.width, &image.height,
                                              &pixels, &image.warnings, stop != nullptr ? CancelAsked : nullptr, stop);
  image.pixels.reset(pixels);
  return failed == 0;
}

// True when every warning libpng gave on the result it also gave on the input:
// the result adds no fault of its own (an input's own faulty chunk, kept as
// asked, may still warn).
bool NoNewWarnings(const TightpngWarnings& input, const TightpngWarnings& result) {
  if (result.length == 0) return true;
  if (result.truncated) return false;
  const std::string known = std::string("\n") + input.text;
  const std::string text(result.text, result.length);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = "\n" + text.substr(start, end - start + 1);
    if (known.find(line) == std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

bool SixteenBitInput(const PngBytes& input) {
  return input.size() >= 25 && input[24] == 16;  // IHDR's bit depth
}

// Every decoding the check compares: LodePNG's of both files (8-bit RGBA;
// the result's read in LodePNG's own buffer),
// libpng's of both (at the input's depth unless the low bytes may go).
struct Decodings {
  LodepngPixels lodepng_result;
  PngBytes lodepng_input;
  unsigned lodepng_result_error = 0, lodepng_input_error = 0;
  unsigned result_w = 0, result_h = 0, input_w = 0, input_h = 0;
  LibpngImage libpng_input, libpng_result;
  bool libpng_input_ok = false, libpng_result_ok = false;
};

unsigned LodepngVerdict(const Decodings& d, const unsigned char* input_pixels, size_t input_size,
                        bool lossy_transparent, const JobThreads* stop) {
  if (d.lodepng_result_error != 0) return d.lodepng_result_error;
  if (d.lodepng_input_error != 0) return kVerifyRefused;
  if (d.input_w != d.result_w || d.input_h != d.result_h || input_size != d.lodepng_result.size) return kVerifyDiffers;
  return PixelsMatch(input_pixels, d.lodepng_result.data.get(), input_size, 1, lossy_transparent, stop)
             ? 0
             : kVerifyDiffers;
}

unsigned LibpngVerdict(const Decodings& d, bool depth16, const ZopfliPNGOptions& settings,
                       const JobThreads* stop) {
  if (!d.libpng_input_ok || !d.libpng_result_ok) return kVerifyRefused;
  const LibpngImage& in = d.libpng_input;
  const LibpngImage& out = d.libpng_result;
  if (in.width != out.width || in.height != out.height) return kVerifyDiffers;
  if (!NoNewWarnings(in.warnings, out.warnings)) return kVerifyDiffers;
  const size_t size = size_t{in.width} * in.height * (depth16 ? 8 : 4);
  return PixelsMatch(in.pixels.get(), out.pixels.get(), size, depth16 ? 2 : 1, settings.lossy_transparent,
                     stop)
             ? 0
             : kVerifyDiffers;
}

// What libpng's decoding here reads of a file's pixels: IHDR, PLTE and tRNS
// (type and data, in order) and the IDAT data joined. It applies no other
// chunk (no gamma, no sBIT), so two files alike in these decode alike.
struct ImageData {
  PngBytes critical, idat;
  bool read = false;
};

ImageData ImageDataOf(const PngBytes& png) {
  ImageData d;
  ChunkView chunk;
  for (size_t offset = kSignatureSize; ChunkAt(png, offset, chunk); offset = chunk.end) {
    if (chunk.Is("IDAT")) {
      d.idat.insert(d.idat.end(), chunk.data, chunk.data + chunk.length);
    } else if (chunk.Is("IHDR") || chunk.Is("PLTE") || chunk.Is("tRNS")) {
      d.critical.insert(d.critical.end(), chunk.type, chunk.data + chunk.length);
    } else if (chunk.Is("IEND")) {
      d.read = true;
      break;
    }
  }
  return d;
}

// True when `result` carries the input's own image data (the own stream's
// candidate): libpng's decoding of the input is then that of the result.
bool SameImageData(const PngBytes& input, const PngBytes& result) {
  const ImageData a = ImageDataOf(input);
  if (!a.read || a.idat.empty()) return false;
  const ImageData b = ImageDataOf(result);
  return b.read && a.critical == b.critical && a.idat == b.idat;
}

// For a result with the input's image data: libpng's pixels of the result,
// warning of nothing, match LodePNG's of the input (8-bit RGBA). Then
// libpng's of the input, the same as the result's, need not be decoded.
bool LibpngMatchesLodepng(const Decodings& d, const DecodedImage& lodepng_input, bool lossy_transparent,
                          const JobThreads* stop) {
  const LibpngImage& out = d.libpng_result;
  if (!d.libpng_result_ok || out.warnings.length != 0 || out.warnings.truncated) return false;
  if (out.width != lodepng_input.w || out.height != lodepng_input.h) return false;
  const size_t size = size_t{out.width} * out.height * 4;
  return size == lodepng_input.pixels.size() &&
         PixelsMatch(lodepng_input.pixels.data(), out.pixels.get(), size, 1, lossy_transparent, stop);
}

}  // namespace

unsigned VerifyResult(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings,
                      const PngBytes* lodepng_input, const JobThreads* stop, const DecodedImage* lodepng_pixels) {
  const PngBytes& as_lodepng_reads = lodepng_input != nullptr ? *lodepng_input : input;
  const bool have_input_pixels = lodepng_pixels != nullptr && !lodepng_pixels->bit16;
  // 16-bit inputs are compared at 16 bits under libpng unless the low bytes may go.
  const bool depth16 = SixteenBitInput(input) && !settings.lossy_8bit;
  // A result with the input's own image data needs no libpng decoding of the
  // input when libpng's of the result agrees with LodePNG's of the input;
  // otherwise the input is decoded after all and judged as any other.
  const bool own_image_data =
      lodepng_input == nullptr && have_input_pixels && !depth16 && SameImageData(input, result);
  // The four decodings are independent: at once on the job's threads (one
  // at a time without them), each skipped once the job is cancelled.
  Decodings d;
  const JobThreads one_thread;
  ParallelFor(stop != nullptr ? *stop : one_thread, 4, [&](size_t i) {
    switch (i) {
      case 0:
        d.lodepng_result_error =
            DecodeWithinDeclaredSize(result, LCT_RGBA, 8, d.lodepng_result, d.result_w, d.result_h, stop);
        break;
      case 1:
        if (!have_input_pixels) {
          d.lodepng_input_error = DecodeWithinDeclaredSize(as_lodepng_reads, LCT_RGBA, 8, d.lodepng_input, d.input_w,
                                                           d.input_h, stop);
        }
        break;
      case 2:
        if (!own_image_data) d.libpng_input_ok = DecodeWithLibpng(input, depth16, d.libpng_input, stop);
        break;
      default: d.libpng_result_ok = DecodeWithLibpng(result, depth16, d.libpng_result, stop); break;
    }
  });
  if (Stopped(stop)) return kVerifyRefused;
  if (have_input_pixels) {
    d.input_w = lodepng_pixels->w;
    d.input_h = lodepng_pixels->h;
  }
  const PngBytes& input_pixels = have_input_pixels ? lodepng_pixels->pixels : d.lodepng_input;
  const unsigned lodepng_verdict =
      LodepngVerdict(d, input_pixels.data(), input_pixels.size(), settings.lossy_transparent, stop);
  // A comparison cut short by the stop vouches for nothing.
  if (Stopped(stop)) return kVerifyRefused;
  if (lodepng_verdict != 0) return lodepng_verdict;
  if (!LayoutIsSound(result)) return kVerifyRefused;
  if (own_image_data) {
    if (LibpngMatchesLodepng(d, *lodepng_pixels, settings.lossy_transparent, stop)) return 0;
    if (Stopped(stop)) return kVerifyRefused;
    d.libpng_input_ok = DecodeWithLibpng(input, depth16, d.libpng_input, stop);
  }
  const unsigned libpng_verdict = LibpngVerdict(d, depth16, settings, stop);
  return Stopped(stop) ? kVerifyRefused : libpng_verdict;
}

}  // namespace tightpng

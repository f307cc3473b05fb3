// The optimisation job and the check of its result. Pure C++: no Node-API, so
// it runs on the script thread for the synchronous call and on a pool thread
// for the asynchronous one, on whatever data the caller owns.
#include <new>

#include "lodepng/lodepng.h"
#include "tightpng.h"

namespace tightpng {

namespace {

// zopfli keeps only the default image of an animated PNG and drops its other
// frames, which the pixel check cannot see; such files are handed back as they are.
bool IsAnimated(const PngBytes& png) {
  constexpr size_t kSignatureSize = 8;
  if (png.size() <= kSignatureSize) return false;
  const unsigned char* end = png.data() + png.size();
  return lodepng_chunk_find_const(png.data() + kSignatureSize, end, "acTL") != nullptr;
}

// The status the optimiser gives a file it cannot decode: its own first step
// decodes the input to 8-bit RGBA.
int DecodeStatus(const PngBytes& png) {
  PngBytes pixels;
  unsigned w = 0, h = 0;
  return static_cast<int>(lodepng::decode(pixels, w, h, png, LCT_RGBA, 8));
}

bool PixelsMatch(const PngBytes& a, const PngBytes& b, bool lossy_transparent) {
  for (size_t i = 0; i + 3 < a.size(); i += 4) {
    if (a[i + 3] != b[i + 3]) return false;
    if (lossy_transparent && a[i + 3] == 0) continue;
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) return false;
  }
  return true;
}

int OptimizeAndChoose(const PngBytes& input, const ZopfliPNGOptions& settings, PngBytes& output) {
  if (IsAnimated(input)) {
    const int status = DecodeStatus(input);
    if (status == 0) output = input;
    return status;
  }
  const int status = ZopfliPNGOptimize(input, settings, false, &output);
  if (status != 0) return status;
  if (VerifyResult(input, output, settings) != 0) output = input;
  if (output.size() >= input.size()) output = input;
  return 0;
}

}  // namespace

int RunOptimizeJob(const PngBytes& input, const ZopfliPNGOptions& settings, PngBytes& output) {
  // The optimiser and LodePNG's C++ wrappers allocate through std::vector; a
  // failed allocation fails this job, not the process.
  try {
    return OptimizeAndChoose(input, settings, output);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

std::string OptimizeErrorMessage(int status) {
  if (status == 1) return "Decoding error";
  return "Decoding error " + std::to_string(status) + ": " + lodepng_error_text(static_cast<unsigned>(status));
}

unsigned VerifyResult(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings) {
  PngBytes result_pixels, input_pixels;
  unsigned result_w = 0, result_h = 0, input_w = 0, input_h = 0;
  const unsigned error = lodepng::decode(result_pixels, result_w, result_h, result, LCT_RGBA, 8);
  if (error != 0) return error;
  if (lodepng::decode(input_pixels, input_w, input_h, input, LCT_RGBA, 8) != 0) return 1;
  if (input_w != result_w || input_h != result_h || input_pixels.size() != result_pixels.size()) return 1;
  return PixelsMatch(input_pixels, result_pixels, settings.lossy_transparent) ? 0 : 1;
}

}  // namespace tightpng

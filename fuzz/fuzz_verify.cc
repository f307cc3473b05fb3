// libFuzzer target: two arbitrary files through the pixel comparison.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "lodepng/lodepng.h"
#include "../src/tightpng.h"

namespace {

constexpr unsigned long kMaxPixels = 1ul << 18;

bool DeclaredSmall(const tightpng::PngBytes& png) {
  unsigned w = 0, h = 0;
  LodePNGState state;
  lodepng_state_init(&state);
  const unsigned error = lodepng_inspect(&w, &h, &state, png.data(), png.size());
  lodepng_state_cleanup(&state);
  return error != 0 || static_cast<unsigned long>(w) * h <= kMaxPixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  ZopfliPNGOptions settings = tightpng::StartingSettings();
  settings.lossy_transparent = provider.ConsumeBool();
  const std::string first = provider.ConsumeRandomLengthString(size);
  const std::string second = provider.ConsumeRemainingBytesAsString();
  const tightpng::PngBytes a(first.begin(), first.end());
  const tightpng::PngBytes b(second.begin(), second.end());
  if (!DeclaredSmall(a) || !DeclaredSmall(b)) return 0;
  const unsigned ab = tightpng::VerifyResult(a, b, settings);
  // A file always shows the same image as itself, or fails to decode.
  const unsigned aa = tightpng::VerifyResult(a, a, settings);
  if (aa == 1) __builtin_trap();
  (void)ab;
  return 0;
}

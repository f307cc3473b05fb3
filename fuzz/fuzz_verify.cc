// libFuzzer target: two arbitrary files through the pixel comparison.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "animation/animation.h"
#include "job.h"
#include "verify/verify.h"
#include "declared_size.h"

namespace {

constexpr unsigned long kMaxPixels = 1ul << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  ZopfliPNGOptions settings = tightpng::StartingSettings();
  settings.lossy_transparent = provider.ConsumeBool();
  const std::string first = provider.ConsumeRandomLengthString(size);
  const std::string second = provider.ConsumeRemainingBytesAsString();
  const tightpng::PngBytes a(first.begin(), first.end());
  const tightpng::PngBytes b(second.begin(), second.end());
  if (!DeclaredAtMost(a.data(), a.size(), kMaxPixels) || !DeclaredAtMost(b.data(), b.size(), kMaxPixels)) return 0;
  const unsigned ab = tightpng::VerifyResult(a, b, settings);
  // A file always shows the same image as itself, or is one a decoder refuses.
  const unsigned aa = tightpng::VerifyResult(a, a, settings);
  if (aa == tightpng::kVerifyDiffers) __builtin_trap();
  // So does an animation, frame after frame, however its frames are laid out.
  if (tightpng::VerifyAnimation(a, a, settings) == tightpng::kVerifyDiffers) __builtin_trap();
  (void)tightpng::VerifyAnimation(a, b, settings);
  (void)ab;
  return 0;
}

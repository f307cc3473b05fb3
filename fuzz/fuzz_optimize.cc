// libFuzzer target: arbitrary bytes through the whole optimisation job, every
// level and the exhaustive search included.
#include <cstddef>
#include <cstdint>

#include "animation/animation.h"
#include "input/input.h"
#include "job.h"
#include "verify/verify.h"
#include "declared_size.h"

namespace {

constexpr unsigned long kMaxPixels = 1ul << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!DeclaredAtMost(data, size, kMaxPixels)) return 0;
  tightpng::JobSettings settings = tightpng::StartingSettings();
  settings.num_iterations = 1;
  settings.num_iterations_large = 1;
  settings.lossy_transparent = size > 0 && (data[size - 1] & 1);
  settings.best = size > 0 && (data[size - 1] & 2);
  // The other bits of the last byte pick a level, or none (the default).
  settings.level = size > 0 ? static_cast<int>((data[size - 1] >> 2) % (tightpng::kMaxLevel + 2)) - 1 : -1;
  const tightpng::PngBytes input(data, data + size);
  tightpng::PngBytes output;
  tightpng::JobThreads threads;
  threads.threads = 2;
  const int status = tightpng::RunOptimizeJob(input, settings, threads, output);
  if (status == 0) {
    // What comes back must be no longer than the input and show the same
    // image: to libpng as the input is, to LodePNG as it reads it (repaired,
    // when only LodePNG refuses it).
    if (output.size() > input.size()) __builtin_trap();
    if (output != input) {
      const auto decode_status = [](const tightpng::PngBytes& png) {
        std::vector<unsigned char> pixels;
        unsigned w = 0, h = 0;
        return static_cast<int>(tightpng::DecodeWithinDeclaredSize(png, LCT_RGBA, 8, pixels, w, h));
      };
      tightpng::PngBytes repaired;
      const int refused = decode_status(input);
      const bool readable = refused == 0 || tightpng::RepairForDecoding(input, refused, {}, decode_status, &repaired);
      if (!readable) __builtin_trap();
      if (tightpng::VerifyResult(input, output, settings, refused == 0 ? nullptr : &repaired) != 0) __builtin_trap();
      // A rewritten animation shows every frame as the input does.
      tightpng::Animation animation;
      if (tightpng::ReadAnimation(input, &animation) && tightpng::VerifyAnimation(input, output, settings) != 0) {
        __builtin_trap();
      }
    }
  } else if (tightpng::OptimizeErrorMessage(status).rfind("Decoding error", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}

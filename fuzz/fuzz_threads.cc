// libFuzzer target: the parallel optimiser gives zopfli's own optimiser's
// status and bytes, at every thread count, for arbitrary input and options;
// and a level's search, and an animation's, give the same candidates at one
// thread and three.
#include <cstddef>
#include <cstdint>

#include "animation/animation.h"
#include "job.h"
#include "still/still.h"
#include "declared_size.h"

namespace {

constexpr unsigned long kMaxPixels = 1ul << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !DeclaredAtMost(data + 1, size - 1, kMaxPixels)) return 0;
  // The first byte picks the options; the rest is the file.
  const uint8_t pick = data[0];
  ZopfliPNGOptions settings = tightpng::StartingSettings();
  settings.num_iterations = settings.num_iterations_large = 1 + (pick & 1);
  settings.lossy_transparent = pick & 2;
  settings.lossy_8bit = pick & 4;
  // zopfli's chunk walk reads before the first chunk of a file shorter than
  // a signature; the job never hands it such a file.
  if ((pick & 8) && size > 8) settings.keepchunks = {"tEXt", "bKGD", "gAMA"};
  if (pick & 16) {
    settings.auto_filter_strategy = false;
    settings.filter_strategies = {kStrategyZero, kStrategyMinSum, kStrategyPredefined};
  }
  const tightpng::PngBytes input(data + 1, data + size);
  tightpng::PngBytes reference;
  const int reference_status = ZopfliPNGOptimize(input, settings, false, &reference);
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    tightpng::JobThreads job;
    job.threads = threads;
    tightpng::PngBytes output;
    const int status = tightpng::OptimizePng(input, settings, job, &output);
    if (status != reference_status) __builtin_trap();
    if (status == 0 && output != reference) __builtin_trap();
  }
  // An animation: the same candidates at one thread and three, by the
  // optimiser's own search or a level's.
  {
    const tightpng::SearchRecipe* recipe = (pick & 32) ? &tightpng::RecipeForLevel((pick >> 6) * 2 + (pick & 1)) : nullptr;
    std::vector<tightpng::PngBytes> first;
    bool first_read = false;
    for (unsigned threads : {1u, 3u}) {
      tightpng::JobThreads job;
      job.threads = threads;
      std::vector<tightpng::PngBytes> candidates;
      const bool read = tightpng::OptimizeAnimation(input, settings, recipe, job, &candidates);
      if (threads == 1) {
        first_read = read;
        first.swap(candidates);
      } else if (read != first_read || candidates != first) {
        __builtin_trap();
      }
    }
  }
  // A level's search: the same status and candidates at every thread count.
  if (pick & 32) {
    const tightpng::SearchRecipe& recipe = tightpng::RecipeForLevel((pick >> 6) * 2 + (pick & 1));
    std::vector<tightpng::PngBytes> first;
    int first_status = 0;
    for (unsigned threads : {1u, 3u}) {
      tightpng::JobThreads job;
      job.threads = threads;
      std::vector<tightpng::PngBytes> candidates;
      const int status = tightpng::SearchSmallest(input, settings, recipe, job, &candidates);
      if (threads == 1) {
        first_status = status;
        first.swap(candidates);
      } else if (status != first_status || candidates != first) {
        __builtin_trap();
      }
    }
  }
  return 0;
}

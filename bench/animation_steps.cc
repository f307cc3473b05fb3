// What each step of the animation optimiser gives, for the benchmark: the
// smallest checked result of an animated PNG with the frames only
// recompressed, with the colour mode chosen anew as well, and with every step
// (the job's own). Reads the file named by its argument; prints three sizes in
// bytes, the input's where a step gave nothing smaller.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "animation/animation.h"
#include "job.h"

namespace {

size_t SmallestChecked(const tightpng::PngBytes& input, const tightpng::AnimationSteps& steps) {
  ZopfliPNGOptions settings = tightpng::StartingSettings();
  tightpng::JobThreads threads;
  threads.threads = tightpng::DefaultThreads();
  std::vector<tightpng::PngBytes> candidates;
  if (!tightpng::OptimizeAnimation(input, settings, nullptr, threads, &candidates, steps)) return input.size();
  for (const tightpng::PngBytes& candidate : candidates) {
    if (candidate.size() < input.size() && tightpng::VerifyAnimation(input, candidate, settings) == 0) {
      return candidate.size();
    }
  }
  return input.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: animation_steps FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const tightpng::PngBytes input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) {
    std::fprintf(stderr, "animation_steps: cannot read %s\n", argv[1]);
    return 1;
  }
  const tightpng::RunningJob running;
  std::printf("%zu %zu %zu\n", SmallestChecked(input, {false, false}), SmallestChecked(input, {true, false}),
              SmallestChecked(input, {true, true}));
  return 0;
}

// What each candidate of the search gives, for the benchmark: the smallest
// checked result of one search (no second pass) at a level, with every
// candidate and with each one left out in turn: the new palette orders, the
// best order's middle depths, grey's depths, the final unlimited block split.
// Reads the file named by its first argument; prints the five sizes in bytes,
// the input's where nothing smaller was found.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "job.h"
#include "still/still.h"
#include "verify/verify.h"

namespace {

size_t SmallestChecked(const tightpng::PngBytes& input, int level, const tightpng::SearchSteps& steps) {
  const tightpng::SearchRecipe& recipe = tightpng::RecipeForLevel(level);
  ZopfliPNGOptions settings = tightpng::StartingSettings();
  settings.num_iterations = recipe.iterations;
  settings.num_iterations_large = recipe.iterations_large;
  tightpng::JobThreads threads;
  threads.threads = tightpng::DefaultThreads();
  std::vector<tightpng::PngBytes> candidates;
  if (tightpng::SearchSmallest(input, settings, recipe, threads, &candidates, nullptr, steps) != 0) return input.size();
  for (const tightpng::PngBytes& candidate : candidates) {
    if (candidate.size() < input.size() && tightpng::VerifyResult(input, candidate, settings) == 0) return candidate.size();
  }
  return input.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: search_steps FILE LEVEL\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const tightpng::PngBytes input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) {
    std::fprintf(stderr, "search_steps: cannot read %s\n", argv[1]);
    return 1;
  }
  const int level = std::atoi(argv[2]);
  const tightpng::RunningJob running;
  tightpng::SearchSteps no_orders, no_depths, no_grey, no_split;
  no_orders.new_orders = false;
  no_depths.every_depth = false;
  no_grey.grey_depths = false;
  no_split.split_trial = false;
  std::printf("%zu %zu %zu %zu %zu\n", SmallestChecked(input, level, {}), SmallestChecked(input, level, no_orders),
              SmallestChecked(input, level, no_depths), SmallestChecked(input, level, no_grey),
              SmallestChecked(input, level, no_split));
  return 0;
}

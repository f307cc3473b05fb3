// The recipes of the `level` option, from a few quick libdeflate trials to the
// exhaustive zopfli search. Plain data; each level is measured against the
// one below it on the benchmark corpus, so a higher level is never larger
// there.
#include "tightpng.h"

namespace tightpng {

namespace {

const std::vector<ZopfliPNGFilterStrategy> kQuick = {kStrategyZero, kStrategyMinSum};
// The strategies of the optimiser's own quick trials.
const std::vector<ZopfliPNGFilterStrategy> kTrials = {kStrategyZero,   kStrategyOne,     kStrategyTwo,
                                                      kStrategyThree,  kStrategyFour,    kStrategyMinSum,
                                                      kStrategyEntropy, kStrategyPredefined};
const std::vector<ZopfliPNGFilterStrategy> kEvery = {kStrategyZero,      kStrategyOne,     kStrategyTwo,
                                                     kStrategyThree,     kStrategyFour,    kStrategyMinSum,
                                                     kStrategyEntropy,   kStrategyPredefined, kStrategyBruteForce};
const std::vector<RowChooser> kSigned = {RowChooser::kSignedSum};
const std::vector<RowChooser> kChoosers = {RowChooser::kSignedSum, RowChooser::kBigrams, RowChooser::kBigramEntropy,
                                           RowChooser::kDeflate};

struct Steps {
  bool colour_plans;
  const std::vector<ZopfliPNGFilterStrategy>& strategies;
  const std::vector<RowChooser>& choosers;
  int rank_level;
  size_t refined;
  int refine_level;
  bool refine_whole;
  size_t zopfli_refined;
  bool with_optimiser;
  int final_factor;
  int iterations;
  int iterations_large;
};

SearchRecipe Recipe(const Steps& steps) {
  SearchRecipe r;
  r.colour_plans = steps.colour_plans;
  r.strategies = steps.strategies;
  r.choosers = steps.choosers;
  r.rank_level = steps.rank_level;
  r.refined = steps.refined;
  r.refine_level = steps.refine_level;
  r.refine_whole = steps.refine_whole;
  r.zopfli_refined = steps.zopfli_refined;
  r.with_optimiser = steps.with_optimiser;
  r.final_factor = steps.final_factor;
  r.iterations = steps.iterations;
  r.iterations_large = steps.iterations_large;
  return r;
}

}  // namespace

const SearchRecipe& RecipeForLevel(int level) {
  // plans, strategies, choosers; rank: libdeflate level (0: zopfli);
  // refine: how many, libdeflate level (0: zopfli), in one piece; zopfli: how many, and
  // the optimiser's own; final factor; zopfli iterations, small and large.
  static const SearchRecipe kLevels[kMaxLevel + 1] = {
      /* 0 */ Recipe({false, kQuick, {}, 5, 0, 12, true, 0, false, 0, 1, 1}),
      /* 1 */ Recipe({false, kTrials, {}, 7, 0, 12, true, 0, false, 0, 1, 1}),
      /* 2 */ Recipe({false, kTrials, {}, 3, 1, 11, true, 0, false, 0, 1, 1}),
      /* 3 */ Recipe({false, kTrials, kChoosers, 3, 2, 12, true, 0, false, 0, 1, 1}),
      /* 4 */ Recipe({true, kTrials, kChoosers, 10, 2, 12, true, 0, false, 0, 1, 1}),
      /* 5 */ Recipe({true, kTrials, kChoosers, 10, 2, 12, true, 1, false, 0, 8, 2}),
      /* 6 */ Recipe({true, kTrials, kChoosers, 10, 3, 12, true, 2, true, 0, 15, 5}),
      /* 7 */ Recipe({true, kEvery, kChoosers, 12, 3, 12, true, 3, true, 0, 15, 5}),
      // The exhaustive search with its last step at twice the iterations, not
      // four times: a libdeflate-ranked search with that step (2153401 bytes on
      // the benchmark) would undercut level 9, which must stay `best`.
      /* 8 */ Recipe({true, kEvery, kSigned, 0, 3, 0, true, 0, true, 2, 15, 5}),
      // The exhaustive search of `best`.
      /* 9 */ Recipe({true, kEvery, kSigned, 0, 3, 0, true, 0, true, 4, 15, 5}),
  };
  return kLevels[level < 0 ? 0 : (level > kMaxLevel ? kMaxLevel : level)];
}

}  // namespace tightpng

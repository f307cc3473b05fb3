// The recipes of the `level` option, from a few quick libdeflate trials to
// `best`. Plain data; each level is measured against the one below it on the
// benchmark corpus and the images from elsewhere (bench/results/smallest.md).
// The new colour plans (SearchSteps) from level 3 on save the images from
// elsewhere 9,857 bytes at level 4; they cost the corpus's icon sheet 39
// while repeats of one trial's rows took the places of the few refined.
// Level 1 encodes level 0's two strategies with libdeflate 10, whose
// near-optimal parsing takes a fifth of the corpus's gradients where 5 to 9
// take a tenth: 4.4 % fewer bytes on the corpus than its eight strategies at 7.
// Level 0 stays at 5 with both: filter type 0 alone at 10 was smaller on both
// sets but 56 % larger on a 16 MP photograph. Level 2 adds the palette order
// a quick ranking prefers: 0.24 % fewer bytes from elsewhere, none on the
// corpus; its refine in 2 MiB segments, so that a 1920x1080 image's takes
// three threads, for 0.01 % of the corpus's bytes. Level 3 takes every colour
// plan and refines one candidate: beside oxipng 8 `-o 4` where its two
// refined in the optimiser's colours were larger from elsewhere.
// Levels 8 and 9 run one search and differ only in its last step, so the
// first search of 9 holds every candidate of 8 (a small image's second
// search starts from each level's own result); theirs is level 7's, ranked
// with libdeflate 12, with the context chooser and the signed sum with the
// type byte counted too.
#include "still/still.h"

namespace tightpng {

namespace {

const std::vector<ZopfliPNGFilterStrategy> kQuick = {kStrategyZero, kStrategyMinSum};
// The strategies of the optimiser's own quick trials.
const std::vector<ZopfliPNGFilterStrategy> kTrials = {kStrategyZero,   kStrategyOne,     kStrategyTwo,
                                                      kStrategyThree,  kStrategyFour,    kStrategyMinSum,
                                                      kStrategyEntropy, kStrategyPredefined};
// The quick trials but for the up filter on every row: ranked with
// libdeflate 10 it was among an image's two smallest on none of the 65
// images of both sets (the third smallest on one), for 9 % of the ranking's
// bytes.
const std::vector<ZopfliPNGFilterStrategy> kTrialsButUp = {kStrategyZero,  kStrategyOne,     kStrategyThree,
                                                           kStrategyFour,  kStrategyMinSum,  kStrategyEntropy,
                                                           kStrategyPredefined};
// The quick trials but for the average and Paeth filters, the minimum sum
// and the input's own types.
const std::vector<ZopfliPNGFilterStrategy> kFourTrials = {kStrategyZero, kStrategyOne, kStrategyTwo, kStrategyEntropy};
const std::vector<ZopfliPNGFilterStrategy> kEvery = {kStrategyZero,      kStrategyOne,     kStrategyTwo,
                                                     kStrategyThree,     kStrategyFour,    kStrategyMinSum,
                                                     kStrategyEntropy,   kStrategyPredefined, kStrategyBruteForce};
const std::vector<RowChooser> kSigned = {RowChooser::kSignedSum};
const std::vector<RowChooser> kChoosers = {RowChooser::kSignedSum, RowChooser::kBigrams, RowChooser::kBigramEntropy,
                                           RowChooser::kDeflate};
// The high levels' choosers: the four, the context chooser, whose rows
// cost a zlib encoding of up to 32 KiB each, and the signed sum with the
// type byte counted.
constexpr LibdeflatePieces kWhole = LibdeflatePieces::kWhole;
constexpr LibdeflatePieces kPrimed = LibdeflatePieces::kPrimedSegments;
constexpr LibdeflatePieces kShortPrimed = LibdeflatePieces::kShortPrimedSegments;

const std::vector<RowChooser> kChoosersInContext = {RowChooser::kSignedSum, RowChooser::kBigrams,
                                                    RowChooser::kBigramEntropy, RowChooser::kDeflate,
                                                    RowChooser::kContext, RowChooser::kSignedSumWithType};

}  // namespace

const SearchRecipe& RecipeForLevel(int level) {
  // In the order of SearchRecipe's fields: plans (all, one order, the new
  // ones), strategies, choosers; rank:
  // libdeflate level (0: zopfli);
  // refine: how many, libdeflate level (0: zopfli), its pieces; zopfli: how many, and
  // the optimiser's own; final factors and block limit; the size below which
  // a large image takes the small count once more; an interlaced input tried
  // interlaced too; zopfli iterations, small and large.
  static const SearchRecipe kLevels[kMaxLevel + 1] = {
      /* 0 */ {false, false, false, kQuick, {}, 5, 0, 12, kWhole, 0, false, {}, -1, 0, false, 1, 1, true},
      /* 1 */ {false, false, false, kQuick, {}, 10, 0, 12, kWhole, 0, false, {}, -1, 0, false, 1, 1},
      // Ranked at libdeflate 6 on four strategies: 6's order picks the filter
      // that refines smallest more often than 3's (a 2560x1600 wallpaper
      // 3.6 % smaller, a 2048x1024 grey+alpha panorama 2.3 %), and the
      // strategies dropped pay for it (average and the input's own; Paeth and
      // the minimum sum, whose absence left both sets within 6 bytes or
      // smaller, for 7 % of the CPU from elsewhere). Refined at
      // 11 searching as deep as 12 (150 candidates) and on past matches of
      // 150 bytes up to 155: 70 KB fewer from elsewhere (a 14.7 MP photo
      // 1.8 %, a 521x2745 sprite sheet 1.6 %), 2 KB on the corpus, for 8 %
      // more CPU; 12 itself gave 168 KB for 55 % more, and 12's depth alone
      // 44 KB (bench/results/level2-search.md). A shallower search saves no
      // CPU (130 deep: 1.00 paired) and 120 or less ends above oxipng 10.2.1
      // from elsewhere; the CPU is in the stop length.
      /* 2 */ {false, true, false, kFourTrials, {}, 6, 1, 11, kShortPrimed, 0, false, {}, -1, 0, false, 1, 1, false, 0, 0,
               {150, 155}},
      // Ranked with libdeflate 4 (greedy as 3, searching deeper), whose
      // smallest is more often the smallest refined: on the corpus 2,211,167
      // bytes where 3 gave 2,211,698, from elsewhere 7,839,851 against
      // 7,840,445, at the same CPU time.
      /* 3 */ {true, false, true, kTrials, kChoosers, 4, 1, 12, kPrimed, 0, false, {}, -1, 0, false, 1, 1},
      /* 4 */ {true, false, true, kTrialsButUp, kChoosers, 10, 2, 12, kPrimed, 0, false, {}, -1, 0, false, 1, 1},
      // Level 3, then its one refined candidate by zopfli: from elsewhere
      // 7,770,938 bytes for 0.65 of the CPU of level 4's ranking with two
      // refined in one piece before zopfli (7,753,399), below zopflipng's
      // 7,790,455 in less than its time on 2 cores; a second refined gave
      // 11 KB for 15 % more CPU, one zopfli iteration on large images in
      // place of two cost 29 KB and saved 5 % (bench/results/level5.md).
      /* 5 */ {true, false, true, kTrials, kChoosers, 4, 1, 12, kPrimed, 1, false, {}, -1, 0, false, 8, 2},
      /* 6 */ {true, false, true, kTrials, kChoosers, 10, 3, 12, kWhole, 2, true, {}, -1, 0, false, 15, 5},
      // Ranked with libdeflate 10, as level 6: ranked with 12 it was 15 bytes
      // larger than level 6 from elsewhere (a Stellarium sky map's other
      // pick, 16 bytes), 20 smaller on the corpus, for 5 % more CPU; with 10
      // it is no larger than level 6 on any image of either set.
      /* 7 */ {true, false, true, kEvery, kChoosers, 10, 3, 12, kWhole, 3, true, {}, -1, 0, false, 15, 5},
      // Level 7's search ranked with libdeflate 12 and the context chooser,
      // with a last step at twice the iterations.
      /* 8 */ {true, false, true, kEvery, kChoosersInContext, 12, 3, 12, kWhole, 3, true, {2}, -1, 0, false, 15, 5},
      // `best`: level 8's, with the last step at four times the iterations
      // too. zopfli's blocks unlimited in number (final_split_max 0) gave
      // nothing on the ten small images measured and cost a 1920x1080 image
      // another 20 iterations, so no level takes them. Images of 300,000 to
      // 1,000,000 pixels once more at 60 iterations (0.73 % off the nine
      // such of both sets, 1.5 times their time; a 1920x1080 image gained
      // 0.15 % at twice its time). An interlaced input's
      // best plan written interlaced too: a Freeciv icon sheet 2.1 % smaller,
      // below oxipng 8's (which keeps the input's interlacing). Below 300,000
      // pixels the smallest's row filters refined in context, one pass
      // (a 100x100 icon 1.2 % smaller, below oxipng 8's; a second pass gave
      // four small images 0.04 % at 1.3 times their time).
      /* 9 */ {true, false, true, kEvery, kChoosersInContext, 12, 3, 12, kWhole, 3, true, {2, 4}, -1, 1000000, true, 15, 5,
               false, 300000, 1},
  };
  return kLevels[level < 0 ? 0 : (level > kMaxLevel ? kMaxLevel : level)];
}

}  // namespace tightpng

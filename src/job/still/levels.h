// The range of the `level` option, which the still image's recipes
// (levels.cc) span and every host checks against. Plain data.
#ifndef TIGHTPNG_STILL_LEVELS_H_
#define TIGHTPNG_STILL_LEVELS_H_

namespace tightpng {

// The levels of the `level` option, 0 to kMaxLevel; kMaxLevel is the
// exhaustive search of the `best` option.
constexpr int kMaxLevel = 9;

}  // namespace tightpng

#endif  // TIGHTPNG_STILL_LEVELS_H_

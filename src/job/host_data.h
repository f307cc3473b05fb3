// The plain data every host's binding exchanges with the job: a call's
// settings as the record of numbers that lib/options.js makes of the options
// once it has checked them, and the code that marks a cancelled job's error.
// No host code; any thread.
#ifndef TIGHTPNG_HOST_DATA_H_
#define TIGHTPNG_HOST_DATA_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "job.h"

namespace tightpng {

// The order of a settings record's numbers, as lib/options.js writes them
// (its FIELD). A key the call did not give is 0 (the level's is -1).
enum SettingsField : size_t {
  kLossyTransparentField,
  kLossy8bitField,
  kMoreField,
  kIterationsField,
  kThreadsField,
  kBestField,
  kLevelField,
  kTimeoutField,
  kSettingsFields,
};

// The job's settings for a record's `fields` (kSettingsFields numbers) and
// filter `strategies` by number (none: the optimiser's own trials). Every
// value gives valid settings, since a binding can be called with numbers
// that no option reader made.
inline JobSettings SettingsFromRecord(const int32_t* fields, const uint8_t* strategies, size_t strategy_count) {
  JobSettings s = StartingSettings();
  s.lossy_transparent = fields[kLossyTransparentField] != 0;
  s.lossy_8bit = fields[kLossy8bitField] != 0;
  // `iterations` replaces the counts; `more` multiplies them by four.
  if (fields[kIterationsField] > 0) {
    s.num_iterations = s.num_iterations_large = fields[kIterationsField];
    s.iterations_given = true;
  } else if (fields[kMoreField] != 0) {
    s.num_iterations *= 4;
    s.num_iterations_large *= 4;
    s.iterations_given = true;
  }
  s.best = fields[kBestField] != 0;
  s.level = std::min(std::max(fields[kLevelField], -1), kMaxLevel);
  s.timeout_ms = fields[kTimeoutField] > 0 ? static_cast<uint32_t>(fields[kTimeoutField]) : 0;
  for (size_t i = 0; i < strategy_count; ++i) {
    if (strategies[i] >= kNumFilterStrategies) continue;
    s.filter_strategies.push_back(static_cast<ZopfliPNGFilterStrategy>(strategies[i]));
  }
  s.auto_filter_strategy = s.filter_strategies.empty();
  return s;
}

// The job's thread count for a record: the call's (none given: `most`),
// never more than `most`, the host's cores. More threads than the budget has
// cores would only add pieces and memory, and large counts would overflow
// the arithmetic that sizes the pieces.
inline unsigned ThreadsFromRecord(const int32_t* fields, unsigned most) {
  const int32_t threads = fields[kThreadsField];
  return threads > 0 ? std::min(static_cast<unsigned>(threads), most) : most;
}

// The `code` of a failed job's error, or null: a cancelled job's is
// "ABORT_ERR" (lib/options.js's ABORT_CODE), by which the hosts tell it from
// a failed one without reading its message.
inline const char* ErrorCodeOf(int status) { return status == kCancelled ? "ABORT_ERR" : nullptr; }

}  // namespace tightpng

#endif  // TIGHTPNG_HOST_DATA_H_

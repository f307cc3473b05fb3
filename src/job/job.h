// The optimisation job's entry and its plain data: the settings, the statuses
// and their messages. Pure C++, no host code. Every host (the Node-API module,
// the WebAssembly module) calls the job through these; the stages it runs
// have headers of their own in the folders beside this one.
//
// Threads: the job touches no host value and runs on any thread, on
// separate data.
#ifndef TIGHTPNG_JOB_H_
#define TIGHTPNG_JOB_H_

#include <cstdint>
#include <string>

#include "input/input.h"
#include "still/levels.h"
#include "threads/threads.h"
#include "zopflipng_lib.h"

namespace tightpng {

// --- A call's settings --------------------------------------------------------

// A call's settings: the optimiser's own, and whether to search for a
// smaller file (`best`, or a level) instead of running the optimiser.
struct JobSettings : ZopfliPNGOptions {
  bool best = false;
  // The `level` option, or -1 when not given; and whether the call set the
  // iterations itself, which then take precedence over the level's.
  int level = -1;
  bool iterations_given = false;
  // The `timeout` option: milliseconds from the job's start, or 0 for none.
  uint32_t timeout_ms = 0;
};

// The settings every call starts from, before its options are read. Set field
// by field rather than trusting the library's defaults to stay the same.
inline JobSettings StartingSettings() {
  JobSettings s;
  s.verbose = false;
  s.lossy_transparent = false;
  s.lossy_8bit = false;
  s.filter_strategies.clear();
  s.auto_filter_strategy = true;
  s.keepchunks.clear();
  s.use_zopfli = true;
  s.num_iterations = 15;
  s.num_iterations_large = 5;
  s.block_split_strategy = 1;
  s.best = false;
  s.level = -1;
  s.iterations_given = false;
  s.timeout_ms = 0;
  return s;
}

// --- The optimisation job (job.cc): no Node-API, any thread ----------------

// Status of the optimiser's memory failure, LodePNG's code 83. A cancelled
// job's status, kCancelled, stands with JobThreads (threads/threads.h).
constexpr int kOutOfMemory = 83;

// Optimises `input` into `output`. Returns 0 with the bytes to hand back in
// `output` (the optimised file when it shows the same pixels and is strictly
// shorter, otherwise a copy of the input), or, when the input cannot be
// decoded, LodePNG's non-zero status, in which case `output` is to be discarded.
// Returns kCancelled, with `output` to be discarded, when `threads.cancel`
// was set before or while it ran.
// With `settings.timeout_ms`, the work stops once that many milliseconds
// have passed since the job started: the result is then the smallest of the
// candidates made by then that passes the check (which still runs, to its
// end), or a copy of the input, never an error; `timed_out`, when given, says
// whether the job ran past that deadline. Given the same candidates, the bytes
// are the same for every thread count.
int RunOptimizeJob(const PngBytes& input, const JobSettings& settings, const JobThreads& threads,
                   PngBytes& output, bool* timed_out = nullptr);

// The message of the Error for a failed job; `status` is non-zero. Never empty.
std::string OptimizeErrorMessage(int status);

}  // namespace tightpng

#endif  // TIGHTPNG_JOB_H_

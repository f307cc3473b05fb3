// The optimisation job. Pure C++: no Node-API, so it runs on the script thread
// for the synchronous call and on a pool thread for the asynchronous one, on
// whatever data the caller owns.
#include <algorithm>
#include <new>

#include "lodepng/lodepng.h"
#include "animation/animation.h"
#include "freed_memory.h"
#include "input/input.h"
#include "job.h"
#include "still/still.h"
#include "verify/verify.h"

namespace tightpng {

namespace {

// An animated PNG: the still optimiser would keep only its default image.
bool IsAnimated(const PngBytes& png) {
  if (png.size() <= kSignatureSize) return false;
  const unsigned char* end = png.data() + png.size();
  return lodepng_chunk_find_const(png.data() + kSignatureSize, end, "acTL") != nullptr;
}

// The status the optimiser gives a file it cannot decode: its own first step
// decodes the input to 8-bit RGBA.
int DecodeStatus(const PngBytes& png) {
  PngBytes pixels;
  unsigned w = 0, h = 0;
  return static_cast<int>(DecodeWithinDeclaredSize(png, LCT_RGBA, 8, pixels, w, h));
}

// Chunks the encoder writes itself (tRNS), or that describe a palette the
// result may no longer have (hIST), are never copied; each other name is kept
// once, in the order first given, so no chunk is written twice.
std::vector<std::string> ChunksWorthKeeping(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name == "tRNS" || name == "hIST") continue;
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
  }
  return kept;
}

// Images of at most this many pixels are searched once more from the
// level's smallest result, so the forms that result suggests (its palette
// order, its filters) are tried too, and running the command again on its
// own output rarely finds anything smaller.
constexpr unsigned long long kSecondPassPixels = 1 << 16;

// The pixels the header declares; 0 when it cannot be read.
unsigned long long DeclaredPixels(const PngBytes& png) {
  unsigned w = 0, h = 0;
  lodepng::State state;
  if (lodepng_inspect(&w, &h, &state, png.data(), png.size()) != 0) return 0;
  return static_cast<unsigned long long>(w) * h;
}

bool SmallImage(const PngBytes& png) {
  const unsigned long long pixels = DeclaredPixels(png);
  return pixels != 0 && pixels <= kSecondPassPixels;
}

// From this many pixels on, what a job frees is handed back once it ends:
// its helpers' arenas then hold hundreds of MiB, and handing back costs far
// less than such a job; below it the cost would be felt on tiny images.
constexpr unsigned long long kReturnMemoryPixels = 1 << 20;

// Smallest first; on ties, in the order given.
void SortBySize(std::vector<PngBytes>* candidates) {
  std::stable_sort(candidates->begin(), candidates->end(),
                   [](const PngBytes& a, const PngBytes& b) { return a.size() < b.size(); });
}

// A level's search, and for a small image a second one from its smallest
// result; all the candidates, smallest first (the first search's first on ties).
// Candidates of `useful_below` bytes or more may be left out (0: none is),
// but for a small image, whose second search starts from the smallest.
int SearchAtLevel(const PngBytes& image, const DecodedImage& decoded, const ZopfliPNGOptions& settings,
                  const SearchRecipe& recipe, bool second_pass, const JobThreads& threads,
                  std::vector<PngBytes>* candidates, size_t useful_below = 0) {
  const bool twice = second_pass && SmallImage(image);
  const int status =
      SearchSmallest(image, settings, recipe, threads, candidates, &decoded, SearchSteps(), twice ? 0 : useful_below);
  if (status != 0 || !twice || candidates->empty()) return status;
  std::vector<PngBytes> again;
  const int again_status = SearchSmallest((*candidates)[0], settings, recipe, threads, &again);
  if (again_status == kCancelled) return kCancelled;
  if (again_status != 0 && again_status != kTimedOut) return 0;
  for (PngBytes& png : again) candidates->push_back(std::move(png));
  SortBySize(candidates);
  return again_status;
}

// The levels' candidates, smallest first, with the input's own stream among
// them (the search's on ties).
void AddOwnStream(PngBytes own, std::vector<PngBytes>* candidates) {
  if (own.empty()) return;
  candidates->push_back(std::move(own));
  SortBySize(candidates);
}

// The size from which a candidate can never be taken while `own`, the input's
// own stream, passes the check: one no shorter than the input, or longer than
// its own stream (which follows the search's candidates on ties).
size_t UsefulBelow(const PngBytes& input, const PngBytes& own) {
  return own.empty() ? input.size() : std::min(input.size(), own.size() + 1);
}

// What every step of one job reads, passed to each explicitly.
struct JobInput {
  JobInput(const PngBytes& given, const JobSettings& call_settings, const JobThreads& job_threads)
      : input(given), settings(call_settings), options(call_settings), threads(job_threads) {}

  const PngBytes& input;
  // The call's settings, which the check reads, and the optimiser's: the
  // chunks worth keeping and the level's iterations.
  const JobSettings& settings;
  ZopfliPNGOptions options;
  const SearchRecipe* recipe = nullptr;
  // The input up to IEND, or, where LodePNG refused it, its repaired form.
  PngBytes image;
  bool repaired = false;
  bool animated = false;
  // The lossless decoding shared by the status, the search and the check;
  // empty for an animation, which decodes its frames itself.
  DecodedImage decoded;
  JobThreads threads;
};

enum class Checked { kTaken, kNone, kCancelled };

// The first candidate, smallest first, that is shorter than the input and
// shows the same image, taken into `output`. The check has no deadline.
Checked TakeFirstVerified(const JobInput& job, std::vector<PngBytes>* candidates, PngBytes& output) {
  JobThreads checking = job.threads;
  checking.deadline = std::chrono::steady_clock::time_point::max();
  for (PngBytes& candidate : *candidates) {
    if (job.threads.Aborted()) return Checked::kCancelled;
    if (candidate.size() >= job.input.size()) continue;
    const unsigned verdict =
        job.animated ? VerifyAnimation(job.input, candidate, job.settings, &checking)
                     : VerifyResult(job.input, candidate, job.settings, job.repaired ? &job.image : nullptr, &checking,
                                    &job.decoded);
    if (verdict != 0) continue;
    output.swap(candidate);
    return Checked::kTaken;
  }
  return Checked::kNone;
}

// The level's recipe, or none for the optimiser's own single encoding; a
// level sets the iterations the call did not.
void TakeRecipe(JobInput* job) {
  const JobSettings& settings = job->settings;
  if (!settings.best && settings.level < 0) return;
  job->recipe = &RecipeForLevel(settings.best ? kMaxLevel : settings.level);
  if (!settings.iterations_given) {
    job->options.num_iterations = job->recipe->iterations;
    job->options.num_iterations_large = job->recipe->iterations_large;
  }
}

// Decodes the input once, losslessly, for its status (the optimiser's own
// first step decodes it to 8-bit RGBA), the search and the check. A file only
// LodePNG refuses, for damage in what the result drops, is read without it;
// libpng still judges the result against the input. The decoding is not cut
// short by the deadline: past it, the search stops at once and the input
// comes back. Returns 0, LodePNG's status, or kCancelled.
int ReadInput(JobInput* job) {
  ZopfliPNGOptions lossless = job->options;
  lossless.lossy_transparent = false;
  lossless.lossy_8bit = false;
  JobThreads decoding = job->threads;
  decoding.deadline = std::chrono::steady_clock::time_point::max();
  const int status = static_cast<int>(DecodeForOptimiser(job->image, lossless, job->decoded, &decoding));
  // LodePNG's inflate asks for the cancel word as it goes; what follows it in
  // a decoding (unfiltering, colour conversion) and libpng's decodings do
  // not, so the job also asks between decodings.
  if (job->threads.Aborted()) return kCancelled;
  if (status == 0) return 0;
  PngBytes readable;
  if (!RepairForDecoding(job->image, status, job->options.keepchunks, DecodeStatus, &readable)) return status;
  job->image.swap(readable);
  job->repaired = true;
  job->decoded = DecodedImage();
  const int error = static_cast<int>(DecodeForOptimiser(job->image, lossless, job->decoded, &decoding));
  if (job->threads.Aborted()) return kCancelled;
  return error;
}

// The candidates, smallest first, and the encoder's status. `own`, the
// input's own stream, joins a level's candidates; those of `useful_below`
// bytes or more may be left out.
int MakeCandidates(const JobInput& job, PngBytes own, size_t useful_below, std::vector<PngBytes>* candidates) {
  if (job.animated) {
    // An animation whose still image needed repair, or that decoders may read
    // differently, is not rewritten.
    if (job.repaired || !OptimizeAnimation(job.image, job.options, job.recipe, job.threads, candidates)) {
      candidates->clear();
    }
    return 0;
  }
  if (job.recipe != nullptr) {
    // A zopfli-ranked search, which no level uses now, makes no second pass.
    const int status = SearchAtLevel(job.image, job.decoded, job.options, *job.recipe, job.recipe->rank_level > 0,
                                     job.threads, candidates, useful_below);
    AddOwnStream(std::move(own), candidates);
    return status;
  }
  // The optimiser's steps read the decoding as they would their own, so
  // where they would decode with other settings they decode again.
  const bool lossy = job.options.lossy_transparent || job.options.lossy_8bit;
  candidates->resize(1);
  return OptimizePng(job.image, job.options, job.threads, &(*candidates)[0], lossy ? nullptr : &job.decoded);
}

// One search and the check of its candidates: kTaken with the first that
// passes in `output`. Past the deadline, the candidates finished before it
// (none, for the optimiser's own single encoding cut short) are checked as
// ever, and the check is not cut short; `timed_out` says whether the search
// ran past it. The input decodes, so an encoder's failure means only that
// nothing smaller was found.
Checked SearchAndCheck(const JobInput& job, PngBytes own, size_t useful_below, PngBytes& output, bool& timed_out) {
  std::vector<PngBytes> candidates;
  const int status = MakeCandidates(job, std::move(own), useful_below, &candidates);
  if (job.threads.Aborted()) return Checked::kCancelled;
  timed_out = job.threads.PastDeadline();
  if (status != 0 && status != kTimedOut) return Checked::kNone;
  return TakeFirstVerified(job, &candidates, output);
}

int OptimizeAndChoose(const PngBytes& input, const JobSettings& settings, const JobThreads& threads,
                      PngBytes& output, bool& timed_out) {
  JobInput job(input, settings, threads);
  job.options.keepchunks = ChunksWorthKeeping(settings.keepchunks);
  // What follows IEND is not part of the image.
  job.image.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(ImageEnd(input)));
  const int status = ReadInput(&job);
  if (status != 0) return status;
  // A file decoders may read differently is not rewritten.
  if (!LayoutIsSound(input)) {
    output = input;
    return 0;
  }
  TakeRecipe(&job);
  job.animated = IsAnimated(input);
  if (job.animated) job.decoded = DecodedImage();
  // A level's search knows the input's own stream first, so that it may stop
  // any encoding that cannot be taken while that stream passes the check.
  PngBytes own;
  const bool searched = job.recipe != nullptr && !job.animated;
  if (searched && !job.repaired) OwnStreamCandidate(job.image, job.options.keepchunks, &own);
  const size_t useful_below = searched ? UsefulBelow(input, own) : input.size();
  Checked checked = SearchAndCheck(job, std::move(own), useful_below, output, timed_out);
  // Refused, the input's own stream no longer bounds the candidates: the
  // search runs again without leaving any out, so the result is the one a
  // search that never left any out gives (the own stream, refused, is not
  // checked again; the search's candidates below it are, refused again).
  if (checked == Checked::kNone && useful_below < input.size() && !threads.Aborted() && !threads.PastDeadline()) {
    checked = SearchAndCheck(job, PngBytes(), input.size(), output, timed_out);
  }
  if (checked == Checked::kCancelled) return kCancelled;
  if (checked == Checked::kTaken) return 0;
  // A verification stopped by the cancel word is no verdict on the candidates
  // (the check has no deadline, so only the cancel word stops it).
  if (threads.Aborted()) return kCancelled;
  output = input;
  return 0;
}

}  // namespace

int RunOptimizeJob(const PngBytes& input, const JobSettings& settings, const JobThreads& threads,
                   PngBytes& output, bool* timed_out) {
  // A job cancelled while it waited in a queue never starts.
  if (threads.Aborted()) return kCancelled;
  const RunningJob running;
  // The deadline counts from here, not from the call: a queued job's wait
  // takes nothing from its time.
  JobThreads timed = threads;
  if (settings.timeout_ms > 0) {
    timed.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeout_ms);
  }
  bool past_deadline = false;
  // The optimiser and LodePNG's C++ wrappers allocate through std::vector; a
  // failed allocation fails this job, not the process.
  int status;
  try {
    status = OptimizeAndChoose(input, settings, timed, output, past_deadline);
  } catch (const std::bad_alloc&) {
    status = kOutOfMemory;
  }
  if (timed_out != nullptr) *timed_out = status == 0 && past_deadline;
  if (DeclaredPixels(input) >= kReturnMemoryPixels) ReturnFreedMemory();
  return status;
}

std::string OptimizeErrorMessage(int status) {
  if (status == kCancelled) return "The operation was aborted";
  if (status == 1) return "Decoding error";
  return "Decoding error " + std::to_string(status) + ": " + lodepng_error_text(static_cast<unsigned>(status));
}

}  // namespace tightpng

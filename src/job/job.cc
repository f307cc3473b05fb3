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

enum class Checked { kTaken, kNone, kCancelled };

// The first candidate, smallest first, that is shorter than the input and
// shows the same image, taken into `output`. The check has no deadline.
Checked TakeFirstVerified(const PngBytes& input, const JobSettings& settings, const PngBytes& image, bool repaired,
                          bool animated, const DecodedImage& decoded, const JobThreads& threads,
                          std::vector<PngBytes>* candidates, PngBytes& output) {
  JobThreads checking = threads;
  checking.deadline = std::chrono::steady_clock::time_point::max();
  for (PngBytes& candidate : *candidates) {
    if (threads.Aborted()) return Checked::kCancelled;
    if (candidate.size() >= input.size()) continue;
    const unsigned verdict = animated ? VerifyAnimation(input, candidate, settings, &checking)
                                      : VerifyResult(input, candidate, settings, repaired ? &image : nullptr, &checking,
                                                     &decoded);
    if (verdict != 0) continue;
    output.swap(candidate);
    return Checked::kTaken;
  }
  return Checked::kNone;
}

int OptimizeAndChoose(const PngBytes& input, const JobSettings& settings, const JobThreads& threads,
                      PngBytes& output, bool& timed_out) {
  ZopfliPNGOptions job_settings = settings;
  job_settings.keepchunks = ChunksWorthKeeping(settings.keepchunks);
  // What follows IEND is not part of the image.
  PngBytes image(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(ImageEnd(input)));
  // The input is decoded once, losslessly, for its status (the optimiser's
  // own first step decodes it to 8-bit RGBA), the search and the check of
  // the result. Its decoding is not cut short by the deadline: past it, the
  // search stops at once and the input comes back.
  ZopfliPNGOptions lossless = job_settings;
  lossless.lossy_transparent = false;
  lossless.lossy_8bit = false;
  JobThreads decoding = threads;
  decoding.deadline = std::chrono::steady_clock::time_point::max();
  DecodedImage decoded;
  const int status = static_cast<int>(DecodeForOptimiser(image, lossless, decoded, &decoding));
  // LodePNG's inflate asks for the cancel word as it goes; what follows it in
  // a decoding (unfiltering, colour conversion) and libpng's decodings do
  // not, so the job also asks between decodings.
  if (threads.Aborted()) return kCancelled;
  // A file only LodePNG refuses, for damage in what the result drops, is
  // read without it; libpng still judges the result against the input.
  bool repaired = false;
  if (status != 0) {
    PngBytes readable;
    if (!RepairForDecoding(image, status, job_settings.keepchunks, DecodeStatus, &readable)) return status;
    image.swap(readable);
    repaired = true;
    decoded = DecodedImage();
    const unsigned error = DecodeForOptimiser(image, lossless, decoded, &decoding);
    if (threads.Aborted()) return kCancelled;
    if (error != 0) return static_cast<int>(error);
  }
  // A file decoders may read differently is not rewritten.
  if (!LayoutIsSound(input)) {
    output = input;
    return 0;
  }
  const SearchRecipe* recipe = nullptr;
  if (settings.best || settings.level >= 0) {
    recipe = &RecipeForLevel(settings.best ? kMaxLevel : settings.level);
    if (!settings.iterations_given) {
      job_settings.num_iterations = recipe->iterations;
      job_settings.num_iterations_large = recipe->iterations_large;
    }
  }
  // The input decodes, so a failure here is the encoder's: nothing smaller was
  // found, and the input comes back.
  std::vector<PngBytes> candidates;
  int encoded_status = 0;
  // The search's candidates of this many bytes or more may be left out.
  size_t useful_below = input.size();
  const bool animated = IsAnimated(input);
  // The optimiser's steps read the decoding as they would their own, so
  // where they would decode with other settings they decode again.
  const bool lossy = job_settings.lossy_transparent || job_settings.lossy_8bit;
  if (animated) decoded = DecodedImage();  // the animation decodes its frames itself
  if (animated) {
    // An animation whose still image needed repair, or that decoders may read
    // differently, is not rewritten.
    if (repaired || !OptimizeAnimation(image, job_settings, recipe, threads, &candidates)) candidates.clear();
  } else if (recipe != nullptr) {
    // A zopfli-ranked search, which no level uses now, makes no second pass.
    // The input's own stream is known first, so that the search may stop any
    // encoding that cannot be taken while that stream passes the check.
    PngBytes own;
    if (!repaired) OwnStreamCandidate(image, job_settings.keepchunks, &own);
    useful_below = UsefulBelow(input, own);
    encoded_status = SearchAtLevel(image, decoded, job_settings, *recipe, recipe->rank_level > 0, threads, &candidates,
                                   useful_below);
    AddOwnStream(std::move(own), &candidates);
  } else {
    candidates.resize(1);
    encoded_status = OptimizePng(image, job_settings, threads, &candidates[0], lossy ? nullptr : &decoded);
  }
  if (threads.Aborted()) return kCancelled;
  // Past the deadline, the candidates finished before it (none, for the
  // optimiser's own single encoding cut short) are checked as ever, and the
  // check is not cut short.
  timed_out = threads.PastDeadline();
  if (encoded_status == kCancelled) {
    candidates.clear();
    encoded_status = kTimedOut;
  }
  if (encoded_status == 0 || encoded_status == kTimedOut) {
    const Checked checked =
        TakeFirstVerified(input, settings, image, repaired, animated, decoded, threads, &candidates, output);
    if (checked == Checked::kCancelled) return kCancelled;
    if (checked == Checked::kTaken) return 0;
  }
  // Refused, the input's own stream no longer bounds the candidates: the
  // search runs again without leaving any out, so the result is the one a
  // search that never left any out gives (the own stream, refused, is not
  // checked again; the search's candidates below it are, refused again).
  const bool bounded = recipe != nullptr && useful_below < input.size();
  if (bounded && !animated && !threads.Aborted() && !threads.PastDeadline()) {
    candidates.clear();
    encoded_status = SearchAtLevel(image, decoded, job_settings, *recipe, recipe->rank_level > 0, threads, &candidates);
    timed_out = threads.PastDeadline();
    if (encoded_status != 0 && encoded_status != kTimedOut) candidates.clear();
    const Checked checked =
        TakeFirstVerified(input, settings, image, repaired, animated, decoded, threads, &candidates, output);
    if (checked == Checked::kCancelled) return kCancelled;
    if (checked == Checked::kTaken) return 0;
  }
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

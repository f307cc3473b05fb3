// The optimisation job's declarations: pure C++, no host code. Every host
// (the Node-API module, and any other) calls the job through these.
//
// Threads: the job, its verification and the layout functions touch no host
// value and run on any thread, on separate data.
#ifndef TIGHTPNG_JOB_H_
#define TIGHTPNG_JOB_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lodepng/lodepng.h"
#include "zopflipng_lib.h"

extern "C" {
#include "zopfli/zopfli.h"
}

namespace tightpng {

// A whole PNG file in memory, the type zopfli's optimiser reads and writes.
using PngBytes = std::vector<unsigned char>;

// --- The thread budget (thread_budget.cc): no Node-API, any thread ----------
//
// A job's own thread (the script thread for the synchronous call, a libuv
// pool thread for the promise call) calls ParallelFor and works on its own
// pieces; helper threads, started once per process and shared by every job
// of every environment, join in while the budget allows. Helpers never keep
// the process alive and are never joined: they idle on a condition variable
// and end with the process.

// How one job may use threads, handed down explicitly through the job.
struct JobThreads {
  // Threads that may work on the job at once, its own included; 1 runs every
  // piece on the job's own thread.
  unsigned threads = 1;
  // Set to non-zero from another thread (atomically, as by Atomics.store on
  // shared memory) to stop the job: no new piece starts once it is. May be null.
  const int32_t* cancel = nullptr;
  // The job's deadline on the steady clock (the `timeout` option), or none.
  // Past it, Cancelled() is true as for the cancel word, so every piece stops
  // alike; but where the cancel word ends the job with kCancelled, the
  // deadline ends it with the verified candidates made by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool Aborted() const { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }
  bool PastDeadline() const {
    return deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline;
  }
  bool Cancelled() const { return Aborted() || PastDeadline(); }
};

// The machine's parallelism as the default thread count of a job.
unsigned DefaultThreads();

// Runs piece(0) .. piece(count - 1), each exactly once unless the job is
// cancelled, in which case pieces not yet started are skipped. The calling
// thread works on the pieces itself and returns when every started piece has
// finished. A std::bad_alloc thrown by a piece is rethrown here after the
// others have finished; a piece must throw nothing else.
void ParallelFor(const JobThreads& job, size_t count, const std::function<void(size_t)>& piece);

// Marks the calling thread as running a job for as long as it lives, so the
// helpers stay within the machine's cores when many jobs run at once.
class RunningJob {
 public:
  RunningJob();
  ~RunningJob();
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;
};

// --- The optimiser's steps, in parallel (png_optimizer.cc, parallel_deflate.cc)

// The status of a job stopped through JobThreads::cancel.
constexpr int kCancelled = -1;
// The status of a search stopped at the job's deadline: its candidates are
// those of the stages finished by then (possibly none). Never a job's status.
constexpr int kTimedOut = -2;

// The input as the optimiser decodes it, with what it derived from it: 8-bit
// RGBA pixels (16-bit when `bit16`), and whether the input's colour type must
// stay because a kept chunk is stored in it.
struct DecodedImage {
  std::vector<unsigned char> pixels;
  unsigned w = 0, h = 0;
  lodepng::State state;
  bool bit16 = false;
  bool keep_colortype = false;
  const PngBytes* original = nullptr;
};

// zopfli's PNG optimiser (ZopfliPNGOptimize) with its independent pieces on
// the job's threads: the same status and, on success, the same bytes in
// `resultpng` for every thread count, or kCancelled.
// `decoded`, when given, is `origpng` as DecodeForOptimiser decodes it with
// these settings, so it is not decoded again.
int OptimizePng(const PngBytes& origpng, const ZopfliPNGOptions& settings, const JobThreads& threads,
                PngBytes* resultpng, const DecodedImage* decoded = nullptr);

// Whether a chunk of `png` that `keepchunks` keeps (bKGD, sBIT) is stored in
// its colour type, which must then stay.
bool KeptChunksNeedColourType(const PngBytes& png, const std::vector<std::string>& keepchunks);

// Decodes `origpng` (which must outlive `image`) by the optimiser's rules for
// `settings`, its lossy steps included. 0 or LodePNG's error; with `stop`, a
// cancelled job's decoding fails.
unsigned DecodeForOptimiser(const PngBytes& origpng, const ZopfliPNGOptions& settings, DecodedImage& image,
                            const JobThreads* stop = nullptr);

// How a candidate stores the image's colours: as the optimiser chooses
// (LodePNG's automatic choice, or the input's type when it must stay), in the
// input's own colour type and depth, as opaque grey at `bits` per pixel, or
// as a palette of exactly `palette` (RGBA entries, every colour of the image
// among them, in that order) at `bits` per pixel (0: the fewest that hold it).
struct ColourPlan {
  enum Kind { kOptimiser, kInput, kGrey, kPalette } kind = kOptimiser;
  std::vector<unsigned char> palette;
  unsigned bits = 0;
};

// One encoding of `image` with one filter strategy, as the optimiser's
// TryOptimize does: deflated by zopfli with `zopfli`'s iteration counts on the
// job's threads, or, with `zopfli` null, by LodePNG's own deflate with
// `windowsize`. 0 or LodePNG's error; with the job cancelled, the output is to
// be discarded.
// What the search decides for an encoding beyond its plan, when it knows
// better than the encoder: the colour mode to write (auto_convert off), the
// filter type of every row in place of the strategy's choice, and whether to
// skip the optimiser's second try without a palette for very small files.
// The image's pixels in the colour mode one plan writes, with that mode:
// LodePNG's automatic choice (from the image's colour statistics) made once,
// and the pixels converted once, for every encoding of the plan. `pixels`
// empty when the mode is the one the image is decoded in.
struct PlanPixels {
  lodepng::State mode;  // the mode in mode.info_png.color
  std::vector<unsigned char> pixels;
  bool as_decoded = false;
};

struct EncodeOverrides {
  const LodePNGColorMode* mode = nullptr;
  // The plan's pixels, already in its mode (with `mode` unset).
  const PlanPixels* plan_pixels = nullptr;
  const std::vector<unsigned char>* row_filters = nullptr;
  bool single_mode = false;
  // With LodePNG's deflate: receives the filter type of every row of the
  // first colour mode encoded; with `filter_only` the encoding then stops
  // (and fails) instead of deflating.
  std::vector<unsigned char>* record_filters = nullptr;
  bool filter_only = false;
  // Without zopfli: libdeflate at this level (1 to 12) in place of LodePNG's
  // own deflate, which 0 keeps; in segments on the job's threads, or with
  // `libdeflate_whole` in one piece, a little smaller.
  int libdeflate_level = 0;
  bool libdeflate_whole = false;
  // With zopfli: its blocksplittingmax in place of its default of 15 (0:
  // no limit), or -1 to keep the default.
  int zopfli_split_max = -1;
};

// Whether two colour modes write the same: type, depth, key and palette.
bool SameColourMode(const LodePNGColorMode& a, const LodePNGColorMode& b);

// The mode `plan` writes `image` in and, unless it is the decoded one, the
// pixels in it. 0 or LodePNG's error (a pixel the plan's palette lacks).
unsigned ConvertForPlan(const DecodedImage& image, const ColourPlan& plan, PlanPixels* out);

unsigned EncodeCandidate(const DecodedImage& image, const ColourPlan& plan, ZopfliPNGFilterStrategy strategy,
                         const ZopfliPNGOptions* zopfli, int windowsize, const JobThreads& threads, PngBytes* out,
                         const EncodeOverrides& overrides = EncodeOverrides());

// The optimiser's quick trials: the filter strategy (brute force excluded)
// whose encoding with LodePNG's deflate is smallest, ties to the earlier one.
// 0 or LodePNG's error.
// With `chosen_filters`, also the filter types the chosen trial gave each row
// when its file has no palette and 4096 bytes or more (so that zopfli's
// encoding, which then makes no second try without a palette, can take them
// as they are); else it is left empty.
unsigned ChooseStrategyByTrials(const DecodedImage& image, const JobThreads& threads, ZopfliPNGFilterStrategy* chosen,
                                std::vector<unsigned char>* chosen_filters = nullptr);

// --- Filter types chosen row by row (row_filters.cc) ----------------------

// Choosers LodePNG lacks, each picking every row's filter type by a cheap
// estimate of what deflate makes of it: the smallest sum of the filtered bytes
// read as signed values (for every type alike, where LodePNG's minimum sum
// reads type 0's unsigned); the fewest distinct pairs of adjacent bytes; the
// lowest entropy of those pairs; the smallest libdeflate output of the row
// after the rows already chosen above it; and of the high levels, the
// smallest zlib output of the row with the rows above as its preset
// dictionary (context_filter.h).
enum class RowChooser { kSignedSum, kBigrams, kBigramEntropy, kDeflate, kContext };
constexpr size_t kRowChoosers = 5;

// The chooser's filter type for every row of `image` written in `mode`;
// empty for modes of fewer than 8 bits per pixel, whose rows it leaves alone,
// when the pixels cannot be converted to `mode`, or when the job was
// cancelled.
std::vector<unsigned char> ChooseRowFilters(const DecodedImage& image, const LodePNGColorMode& mode, RowChooser chooser,
                                            const JobThreads& threads);

// --- Palette orders (palette_order.cc) --------------------------------------

// Orders of an image's colours (at most 256, `counts` their uses), as
// indices into them: from the most used colour, each next the nearest
// unused one in RGBA; and one that places colours used side by side in a row
// (of the image of palette `indices`, `w` by `h`) close together, a chain
// grown at both ends from the most used colour, refined by pairwise swaps.
std::vector<size_t> NearestNeighbourOrder(const std::vector<uint32_t>& colours, const std::vector<size_t>& counts);
std::vector<size_t> NeighbourIndexOrder(const std::vector<unsigned char>& indices, unsigned w, unsigned h,
                                        const std::vector<size_t>& counts);

// --- The search (best_search.cc) and its recipes (levels.cc) --------------

// What a search tries. Its encodings are ranked by one deflate; the smallest
// few are encoded again by another; after libdeflate, the smallest few of
// those by zopfli; with `with_optimiser` zopfli also encodes what the
// optimiser itself would; and each image's smallest zopfli encoding once more
// at each of `final_factors` times the iterations.
struct SearchRecipe {
  // Every colour plan worth a try, or only the optimiser's own choice; and
  // without them, whether the palette order a quick ranking prefers joins it.
  bool colour_plans = false;
  bool palette_order = false;
  // With colour plans: the two palette orders past the first three, the best
  // order's middle depths and grey's depths too (SearchSteps).
  bool new_plans = false;
  // The filter strategies tried when none are given, and the row choosers
  // that join them.
  std::vector<ZopfliPNGFilterStrategy> strategies;
  std::vector<RowChooser> choosers;
  // libdeflate's level (1 to 12) for the ranking, or 0 for zopfli at one
  // iteration (a large image then ranked on a sample of its rows).
  int rank_level = 0;
  size_t refined = 0;
  // libdeflate's level for the refining, or 0 for zopfli at the set iterations;
  // and whether libdeflate's refining deflates in one piece (a little smaller)
  // rather than in segments on the job's threads (sooner).
  int refine_level = 0;
  bool refine_whole = true;
  // After libdeflate's refining: how many of its smallest zopfli encodes.
  size_t zopfli_refined = 0;
  bool with_optimiser = false;
  // A level's last step keeps the factors of the level below it, so that it
  // holds every candidate of that level: zopfli at more iterations is at
  // times a byte larger.
  std::vector<int> final_factors;
  // With a final step: one more encoding of each image's smallest at the
  // last factor's iterations, zopfli splitting its blocks into at most this
  // many (0: no limit), or -1 for none.
  int final_split_max = -1;
  // zopfli's iterations for the refining, small and large inputs, unless
  // the call sets them.
  int iterations = 15;
  int iterations_large = 5;
};
// The levels of the `level` option, 0 to kMaxLevel; kMaxLevel is the
// exhaustive search of the `best` option.
constexpr int kMaxLevel = 9;
const SearchRecipe& RecipeForLevel(int level);

// Every encoding the search made of `origpng`, the chunks of
// `settings.keepchunks` copied in, smallest first (ties in the order made, so
// the order never depends on the thread count). For the image the settings
// give and, under a lossy setting, for the lossless one too (so allowing loss
// never costs bytes): each filter strategy of `settings.filter_strategies`
// (the recipe's when empty) with each colour plan of the recipe, ranked and
// refined as the recipe says. 0, kCancelled, kTimedOut, or the status of the
// first encoding that failed when none succeeded.
// `decoded`, when given, is `origpng` decoded losslessly by DecodeForOptimiser
// (which the search then reads in place of decoding it again).
// `steps` leaves out some of the candidates (the benchmark's measure of what
// each gives): the palette orders past the input's, most used first and
// darkest first; the best order's depths between its fewest bits and 8; grey
// at more bits than the fewest; the final step's unlimited block split. The
// job takes every step its recipe has (the first three with `new_plans`).
struct SearchSteps {
  bool new_orders = true;
  bool every_depth = true;
  bool grey_depths = true;
  bool split_trial = true;
};
int SearchSmallest(const PngBytes& origpng, const ZopfliPNGOptions& settings, const SearchRecipe& recipe,
                   const JobThreads& threads, std::vector<PngBytes>* candidates,
                   const DecodedImage* decoded = nullptr, const SearchSteps& steps = SearchSteps());

// LodePNG's error for a deflate that stopped because the job was cancelled;
// never one of LodePNG's own codes.
constexpr unsigned kDeflateStopped = 9999;

// libdeflate's raw deflate of `in` at `level` (1 to 12), in segments of a
// fixed size on the job's threads (or, with `whole`, in one), into a buffer
// LodePNG frees: 0, LodePNG's out-of-memory status, or kDeflateStopped when
// the job was cancelled.
unsigned SegmentedLibdeflate(int level, bool whole, const JobThreads& threads, const unsigned char* in, size_t insize,
                             unsigned char** out, size_t* outsize);

// zopfli's ZopfliDeflate(options, 2, 1, ...) with its independent pieces on
// the job's threads, appending to `out` as zopfli does. False when the job was
// cancelled; `out` is then incomplete.
bool ParallelDeflate(const ZopfliOptions& options, const JobThreads& threads, const unsigned char* in, size_t insize,
                     unsigned char** out, size_t* outsize);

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

// Status of the optimiser's memory failure, LodePNG's code 83.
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

// --- Decoding within the declared size (bounded_decode.cc) -----------------

// The size of the image data the header declares, a filter byte per row
// included (every Adam7 pass when interlaced); 0 when the header cannot say.
size_t DeclaredDataSize(const PngBytes& png);

// LodePNG's decoding of `png`, in `state`'s raw colour mode or in the one
// given, inflating no more than the header declares: a stream that holds more
// fails as one whose data has the wrong size does (91), without first
// inflating all of it. With `stop`, the inflate asks it every 64 KiB and a
// cancelled job's decoding fails (the caller checks the cancel word).
unsigned DecodeWithinDeclaredSize(const PngBytes& png, lodepng::State& state, std::vector<unsigned char>& pixels,
                                  unsigned& w, unsigned& h, const JobThreads* stop = nullptr);
unsigned DecodeWithinDeclaredSize(const PngBytes& png, LodePNGColorType colour_type, unsigned bit_depth,
                                  std::vector<unsigned char>& pixels, unsigned& w, unsigned& h,
                                  const JobThreads* stop = nullptr);

// --- The check of a result (verify.cc) and the chunk layout (png_layout.cc) --

// What VerifyResult says besides 0 and LodePNG's codes: the files show
// different images (or libpng warns of something new on the result), or a
// file is one the check does not vouch for (a decoder refuses it, or the
// result's chunk layout is unsound).
constexpr unsigned kVerifyDiffers = 1;
constexpr unsigned kVerifyRefused = 2;

// 0 when both files decode to the same pixels under LodePNG (8-bit RGBA) and
// under libpng (RGBA at the input's depth, 8 bits under lossy_8bit), the
// result's chunk layout is sound and libpng warns of nothing on the result
// that it did not warn of on the input (colour of fully transparent pixels
// excepted under lossy_transparent); the result's LodePNG error code when
// LodePNG cannot decode the result; kVerifyRefused or kVerifyDiffers otherwise.
// With `lodepng_input`, LodePNG reads that file in place of `input` (a
// repaired copy, below) while libpng still reads the input itself. With
// `stop`, a job cancelled between two of the four decodings ends the check
// there (kVerifyRefused); the decodings run on its threads, at once.
// With `lodepng_pixels` (8-bit RGBA, not 16-bit), those are LodePNG's pixels
// of the input (or of `lodepng_input`), already decoded, so that it is not
// decoded again.
unsigned VerifyResult(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings,
                      const PngBytes* lodepng_input = nullptr, const JobThreads* stop = nullptr,
                      const DecodedImage* lodepng_pixels = nullptr);

// --- Inputs only LodePNG refuses (lenient_input.cc) ------------------------

// A copy of `input`, which LodePNG refuses with `status`, that it reads: the
// ancillary chunks it refuses (a bad CRC; bKGD, sBIT, tRNS or iCCP it cannot
// use; compressed ones it cannot inflate) left out when none is in `kept`, and
// the image data cut where its zlib stream ends. `decode_status` is LodePNG's
// status for a file. False when no such copy reads.
bool RepairForDecoding(const PngBytes& input, int status, const std::vector<std::string>& kept,
                       const std::function<int(const PngBytes&)>& decode_status, PngBytes* repaired);

// True when the file starts with IHDR, ends with IEND, has consecutive IDATs,
// four-letter chunk names, no second copy of a chunk the format allows once
// and every chunk whose place the format fixes in its place. What follows
// IEND is not looked at.
bool LayoutIsSound(const PngBytes& png);

// Whether a chunk called `name` stands between `offset` (the start of a
// chunk) and IEND.
bool ChunkFollows(const PngBytes& png, size_t offset, const char* name);

// The offset just past the IEND chunk, or the file's size when there is none.
size_t ImageEnd(const PngBytes& png);

// --- Animated PNGs (apng_format.cc, apng_compose.cc, apng_optimizer.cc,
// apng_verify.cc): no Node-API, any thread ---------------------------------

// One frame of an animation as its fcTL chunk places it, with its image data.
struct AnimationFrame {
  unsigned x = 0, y = 0, w = 0, h = 0;
  uint16_t delay_num = 0, delay_den = 0;
  unsigned char dispose = 0, blend = 0;  // the format's codes
  // The frame's zlib stream: its IDAT or fdAT chunks' data, joined.
  PngBytes data;
};

constexpr unsigned char kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2;
constexpr unsigned char kBlendSource = 0, kBlendOver = 1;

// An animated PNG read without decoding its pixels.
struct Animation {
  unsigned width = 0, height = 0;
  unsigned char header[13] = {};  // IHDR's data
  PngBytes palette, transparency; // PLTE's and tRNS's data, empty when absent
  uint32_t plays = 0;
  // Whether the still image (IDAT) is the first frame, or a default image
  // shown only where animation is not supported.
  bool default_is_frame = true;
  PngBytes default_data;  // the hidden default image's stream
  std::vector<AnimationFrame> frames;
};

// Reads `png` as an animation. False when it has no acTL chunk, or when
// decoders could read it differently: sequence numbers out of order, a frame
// outside the canvas or without data, another frame count than acTL's, fdAT
// before the first fcTL, an unknown dispose or blend code, a damaged chunk.
bool ReadAnimation(const PngBytes& png, Animation* animation);

// A still PNG of one frame's data, `w` by `h`, in the animation's colour type
// and palette.
PngBytes FrameAsPng(const Animation& animation, const PngBytes& data, unsigned w, unsigned h);

// The animation `frames` (their data in the colour mode of `still`), written
// around `still`: a PNG of the canvas's size whose IDAT is the default image
// (the first frame's data when `default_is_frame`), with the chunks to keep
// already in place. Sequence numbers are written in order from 0.
PngBytes WriteAnimation(const PngBytes& still, uint32_t plays, bool default_is_frame,
                        const std::vector<AnimationFrame>& frames);

// The data of `png`'s IDAT chunks, joined.
PngBytes ImageData(const PngBytes& png);

// What every frame of one animation must share, as the encoder wrote it: the
// header's colour fields and the PLTE and tRNS chunks.
PngBytes ColourChunks(const PngBytes& png);

// One pixel of a composited canvas: RGBA, 8 or 16 bits a channel, alpha in
// the low bits; and, for a pixel made by blending a translucent pixel over a
// visible one, a digest of the two, since viewers round such blends
// differently: two blended pixels are the same only when made of the same
// pixels. 0 for a pixel stored as it is.
struct CanvasPixel {
  uint64_t rgba = 0;
  uint64_t blend = 0;
};

// The canvas as a viewer composites it, frame after frame, by the format's
// rules: the canvas starts fully transparent black; each frame is drawn by
// its blend operation after the one before it is disposed of (none, cleared
// to transparent black, or put back as it was; for the first frame, put back
// counts as cleared).
class Compositor {
 public:
  Compositor(unsigned width, unsigned height, size_t channel_bytes);
  // Disposes of the frame before (with `dispose`, its own code, or the one
  // passed to the last Draw) and draws `frame`'s RGBA `pixels`.
  void Draw(const AnimationFrame& frame, const unsigned char* pixels);
  // The canvas once the last frame drawn is disposed of with `dispose`.
  std::vector<CanvasPixel> AfterDispose(unsigned char dispose) const;
  // Replaces the code with which the last frame drawn will be disposed of.
  void SetDispose(unsigned char dispose) { pending_dispose_ = dispose; }
  const std::vector<CanvasPixel>& Canvas() const { return canvas_; }
  unsigned Width() const { return width_; }
  unsigned Height() const { return height_; }
  size_t ChannelBytes() const { return channel_bytes_; }
  uint64_t MaxAlpha() const { return channel_bytes_ == 2 ? 0xffff : 0xff; }
  uint64_t PixelAt(const unsigned char* pixels, size_t index) const;

 private:
  // Disposes of the last frame drawn from `canvas` (this one's or a copy).
  void DisposeOnto(std::vector<CanvasPixel>& canvas, unsigned char dispose) const;
  unsigned width_, height_;
  size_t channel_bytes_;
  std::vector<CanvasPixel> canvas_, saved_;
  AnimationFrame last_;
  bool drawn_ = false;
  unsigned char pending_dispose_ = kDisposeNone;
};

// Whether two canvas pixels show the same; with `lossy_transparent`, any two
// fully transparent pixels do.
bool SamePixel(const CanvasPixel& a, const CanvasPixel& b, uint64_t max_alpha, bool lossy_transparent);
bool SameCanvas(const std::vector<CanvasPixel>& a, const std::vector<CanvasPixel>& b, uint64_t max_alpha,
                bool lossy_transparent);

// Every encoding of the animation `input` worth checking, smallest first:
// its frames recompressed (with `recipe`'s search when given, else as the
// optimiser does), in its own colour mode and in one chosen from every
// frame's pixels, and with frame regions and operations chosen anew. False
// when the input is not an animation this can rewrite (it then comes back as
// it is); kCancelled is reported through `threads`. At the job's deadline,
// the encodings finished by then.
// `steps` leaves out the colour mode chosen anew or the frames changed (the
// benchmark's measure of what each gives); the job takes every step.
struct AnimationSteps {
  bool shared_colours = true;
  bool changed_frames = true;
};
bool OptimizeAnimation(const PngBytes& input, const ZopfliPNGOptions& settings, const SearchRecipe* recipe,
                       const JobThreads& threads, std::vector<PngBytes>* candidates,
                       const AnimationSteps& steps = AnimationSteps());

// 0 when `result` shows what the animation `input` shows: the same default
// image (by VerifyResult), the same frame count, durations and play count,
// and after every frame the same composited canvas, under LodePNG and under
// libpng alike. Else as VerifyResult.
unsigned VerifyAnimation(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings,
                         const JobThreads* stop = nullptr);

}  // namespace tightpng

#endif  // TIGHTPNG_JOB_H_

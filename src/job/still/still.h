// The still image's optimisation: zopfli's optimiser on the job's threads
// (png_optimizer.cc), the search every level runs (search.cc, levels.cc),
// the colour plans, row filters and palette orders it tries, and the colour
// rules the animation's modes follow too (colour_rules.cc). What only the
// files of still/ share is in pieces.h. No host code, any thread.
#ifndef TIGHTPNG_STILL_STILL_H_
#define TIGHTPNG_STILL_STILL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "deflate/deflate.h"
#include "input/input.h"
#include "lodepng/lodepng.h"
#include "still/levels.h"
#include "threads/threads.h"
#include "zopflipng_lib.h"

namespace tightpng {

// The status of a search stopped at the job's deadline: its candidates are
// those of the stages finished by then (possibly none). Never a job's status.
constexpr int kTimedOut = -2;

// zopfli's PNG optimiser (ZopfliPNGOptimize) with its independent pieces on
// the job's threads: the same status and, on success, the same bytes in
// `resultpng` for every thread count, or kCancelled.
// `decoded`, when given, is `origpng` as DecodeForOptimiser decodes it with
// these settings, so it is not decoded again.
int OptimizePng(const PngBytes& origpng, const ZopfliPNGOptions& settings, const JobThreads& threads,
                PngBytes* resultpng, const DecodedImage* decoded = nullptr);

// `png` (a sound layout, up to its IEND) with its own image data in one
// IDAT and, of its other chunks, only IHDR, PLTE, tRNS, IEND and those
// `keepchunks` names, in their order: the same pixels, for the check to
// confirm. False when `png` has no image data or no IEND.
bool OwnStreamCandidate(const PngBytes& png, const std::vector<std::string>& keepchunks, PngBytes* out);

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

// --- Colour rules (colour_rules.cc), which the animation's modes follow too --

// The fewest bits a palette of `colours` entries is written at.
unsigned FewestPaletteBits(size_t colours);

// Whether an image of `pixels` pixels whose transparency a colour key could
// hold (by `stats`) takes an alpha channel instead, as LodePNG's own choice
// does: the tRNS chunk would cost more.
bool AlphaInPlaceOfKey(const LodePNGColorStats& stats, size_t pixels);

// Makes `mode` a palette of the `count` RGBA entries of `rgba`, in that
// order, at `bits` per pixel (0: the fewest that hold it).
void SetPalette(const unsigned char* rgba, size_t count, unsigned bits, LodePNGColorMode* mode);

// Gives `mode` the colour key of `stats`, at `bits` per channel.
void SetColourKey(const LodePNGColorStats& stats, unsigned bits, LodePNGColorMode* mode);

// Whether two colour modes write the same: type, depth, key and palette.
bool SameColourMode(const LodePNGColorMode& a, const LodePNGColorMode& b);

struct PlanPixels;  // pieces.h

// What the search decides for an encoding beyond its plan, when it knows
// better than the encoder: the colour mode to write (auto_convert off), the
// filter type of every row in place of the strategy's choice, and whether to
// skip the optimiser's second try without a palette for very small files.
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
  // own deflate, which 0 keeps; cut into `libdeflate_pieces`.
  int libdeflate_level = 0;
  LibdeflatePieces libdeflate_pieces = LibdeflatePieces::kSegments;
  LibdeflateSearch libdeflate_search;
  // With libdeflate: an encoding of this many bytes or more is of no use to
  // the caller (0: any is). Its deflate then stops as soon as the encoding
  // cannot be shorter, and fails with kDeflateTooLong; one that is shorter
  // has the same bytes.
  size_t useful_below = 0;
  // With zopfli: its blocksplittingmax in place of its default of 15 (0:
  // no limit), or -1 to keep the default.
  int zopfli_split_max = -1;
  // Written in Adam7's seven passes, each filtered by the strategy (no row
  // types given: those are one a row of the whole image).
  bool interlace = false;
  // With zopfli: its master blocks in progress at once (ShareZopfliMasters).
  size_t zopfli_masters = kZopfliMastersAtOnce;
};

// One encoding of `image` with one filter strategy, as the optimiser's
// TryOptimize does: deflated by zopfli with `zopfli`'s iteration counts on the
// job's threads, or, with `zopfli` null, by LodePNG's own deflate with
// `windowsize`. 0 or LodePNG's error; with the job cancelled, the output is to
// be discarded.
unsigned EncodeCandidate(const DecodedImage& image, const ColourPlan& plan, ZopfliPNGFilterStrategy strategy,
                         const ZopfliPNGOptions* zopfli, int windowsize, const JobThreads& threads, PngBytes* out,
                         const EncodeOverrides& overrides = EncodeOverrides());

// --- Filter types chosen row by row (row_filters.cc) ----------------------

// Choosers LodePNG lacks, each picking every row's filter type by a cheap
// estimate of what deflate makes of it: the smallest sum of the filtered bytes
// read as signed values (for every type alike, where LodePNG's minimum sum
// reads type 0's unsigned); the fewest distinct pairs of adjacent bytes; the
// lowest entropy of those pairs; the smallest libdeflate output of the row
// after the rows already chosen above it; and of the high levels, the
// smallest zlib output of the row with the rows above as its preset
// dictionary (context_filter.h); and the signed sum again with the type
// byte counted as the stream holds it, which tips a near tie toward the lower
// type (oxipng's minimum sum).
enum class RowChooser { kSignedSum, kBigrams, kBigramEntropy, kDeflate, kContext, kSignedSumWithType };
constexpr size_t kRowChoosers = 6;

// The chooser's filter type for every row of `image` written in `mode`;
// empty for modes of fewer than 8 bits per pixel, whose rows it leaves alone,
// when the pixels cannot be converted to `mode`, or when the job was
// cancelled.
std::vector<unsigned char> ChooseRowFilters(const DecodedImage& image, const LodePNGColorMode& mode, RowChooser chooser,
                                            const JobThreads& threads);

// `types` (one filter type a row) refined row after row, top to bottom, in
// up to `passes` passes: each row takes the type whose filtered form makes
// the smallest deflate of the rows around it (the 32 KiB before and after),
// by zlib's strongest level or, with `libdeflate_level` above 0, libdeflate
// at that level; its own type unless another is strictly smaller. `raw`
// holds the `h` rows of `w` pixels in `mode`, of at least 8 bits a pixel.
// A few rows' forms are scored at once, each row against the rows as the
// earlier ones left them, so the types are those of judging row after row
// whatever the thread count; `types` unchanged when the job is cancelled.
std::vector<unsigned char> RefineRowFilters(const unsigned char* raw, unsigned w, unsigned h,
                                            const LodePNGColorMode& mode, std::vector<unsigned char> types,
                                            int libdeflate_level,
                                            int passes, const JobThreads& threads);

// --- The search (search.cc) and its recipes (levels.cc) --------------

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
  // and how libdeflate's refining cuts each encoding.
  int refine_level = 0;
  LibdeflatePieces refine_pieces = LibdeflatePieces::kWhole;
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
  // With a final step: an image of at least the sampling size (whose
  // refining takes zopfli's count for large inputs) but fewer pixels than
  // this is encoded once more at the count for small inputs times the last
  // factor; 0: none.
  size_t final_small_below = 0;
  // With a final step, for an interlaced input: each image's smallest plan
  // written interlaced too, by each strategy, ranked with libdeflate 12, the
  // smallest at the last factor's iterations (Adam7 at times beats every
  // single-pass encoding of such an image).
  bool interlaced_trials = false;
  // zopfli's iterations for the refining, small and large inputs, unless
  // the call sets them.
  int iterations = 15;
  int iterations_large = 5;
  // With libdeflate's ranking: a large image ranked on its sample of rows
  // too, and only the sample's smallest trial encoded whole, by the same
  // deflate.
  bool rank_on_sample = false;
  // With a final step, for an image of fewer pixels than this: the filter
  // types of each image's smallest encoding refined in context
  // (RefineRowFilters, up to this many passes), once judged by zlib and once
  // by libdeflate 12, each encoded at the last factor's iterations; 0: none.
  size_t refine_rows_below = 0;
  int refine_rows_passes = 0;
  // How libdeflate's refining searches, in place of its level's own.
  LibdeflateSearch refine_search = LibdeflateSearch();
};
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
// With `useful_below`, libdeflate's encodings of the whole image of that many
// bytes or more whose sizes no later step reads may stop short and are left
// out (0: none is); every other candidate is the same, and a search whose
// encodings all stopped short gives none, with 0.
struct SearchSteps {
  bool new_orders = true;
  bool every_depth = true;
  bool grey_depths = true;
  bool split_trial = true;
  bool interlaced = true;
};
int SearchSmallest(const PngBytes& origpng, const ZopfliPNGOptions& settings, const SearchRecipe& recipe,
                   const JobThreads& threads, std::vector<PngBytes>* candidates,
                   const DecodedImage* decoded = nullptr, const SearchSteps& steps = SearchSteps(),
                   size_t useful_below = 0);

}  // namespace tightpng

#endif  // TIGHTPNG_STILL_STILL_H_

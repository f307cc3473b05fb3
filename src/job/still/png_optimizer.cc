// The steps of zopfli's PNG optimiser (ZopfliPNGOptimize), with its quick
// filter-strategy trials, its candidates and its deflate spread over the
// job's threads. No Node-API; runs on the job's thread.
//
// Each step does what the optimiser's own step does, with the same LodePNG and
// zopfli calls and the same settings, and every choice (the smallest trial,
// ties to the earlier strategy, the smallest candidate) is made in the
// optimiser's order after all pieces are done, so the bytes never depend on
// the thread count.
#include <algorithm>
#include <cstring>
#include <set>

#include "lodepng/lodepng.h"
#include "lodepng/lodepng_util.h"
#include "deflate/deflate.h"
#include "input/input.h"
#include "still/pieces.h"
#include "still/still.h"

extern "C" {
#include "zopfli/util.h"
#include "zopfli/zopfli.h"
}

// Steps of the optimiser that have external linkage in zopflipng_lib.cc.
void LossyOptimizeTransparent(lodepng::State* inputstate, unsigned char* image, unsigned w, unsigned h);
void ChunksToKeep(const std::vector<unsigned char>& origpng, const std::vector<std::string>& keepnames,
                  std::set<std::string>* result);
void KeepChunks(const std::vector<unsigned char>& origpng, const std::vector<std::string>& keepnames,
                std::vector<unsigned char>* png);

namespace tightpng {

namespace {

// What LodePNG's custom deflate callback needs, through custom_context.
struct ZopfliDeflater {
  const ZopfliPNGOptions* settings;
  const JobThreads* threads;
  int split_max;
  size_t masters;
};

// The optimiser's CustomPNGDeflate, with the parallel deflate.
unsigned ZopfliDeflateCallback(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                               const LodePNGCompressSettings* zlib_settings) {
  const auto* deflater = static_cast<const ZopfliDeflater*>(zlib_settings->custom_context);
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.verbose = deflater->settings->verbose;
  options.numiterations = insize < 200000 ? deflater->settings->num_iterations : deflater->settings->num_iterations_large;
  if (deflater->split_max >= 0) options.blocksplittingmax = deflater->split_max;
  options.should_stop = [](void* t) { return CancelAsked(t); };
  options.stop_context = const_cast<JobThreads*>(deflater->threads);
  return ParallelDeflate(options, *deflater->threads, in, insize, out, outsize, deflater->masters) ? 0 : kDeflateStopped;
}

LodePNGFilterStrategy LodepngStrategy(ZopfliPNGFilterStrategy strategy) {
  switch (strategy) {
    case kStrategyZero: return LFS_ZERO;
    case kStrategyOne: return LFS_ONE;
    case kStrategyTwo: return LFS_TWO;
    case kStrategyThree: return LFS_THREE;
    case kStrategyFour: return LFS_FOUR;
    case kStrategyMinSum: return LFS_MINSUM;
    case kStrategyEntropy: return LFS_ENTROPY;
    case kStrategyBruteForce: return LFS_BRUTE_FORCE;
    case kStrategyPredefined: return LFS_PREDEFINED;
    default: return LFS_ZERO;
  }
}

// The deflate an encoding without zopfli uses: libdeflate at `libdeflate_level`
// (1 to 12), or LodePNG's own with 0. With `types`, it first records the
// filtered rows' types (their first bytes), and with `stop` it then stops
// the encoding instead of deflating, when only the types are wanted. With
// `max_bytes`, libdeflate's stream may take no more (0: no bound), and
// `too_long` says when it would have.
struct FastDeflater {
  int libdeflate_level;
  LibdeflatePieces pieces;
  const JobThreads* threads;
  unsigned rows;
  std::vector<unsigned char>* types;
  bool stop;
  LibdeflateSearch search;
  size_t max_bytes = 0;
  bool* too_long = nullptr;
};

unsigned FastDeflate(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                     const LodePNGCompressSettings* settings) {
  const auto* deflater = static_cast<const FastDeflater*>(settings->custom_context);
  if (deflater->types != nullptr && deflater->types->empty() && deflater->rows > 0 && insize % deflater->rows == 0) {
    const size_t stride = insize / deflater->rows;
    for (unsigned y = 0; y < deflater->rows; ++y) deflater->types->push_back(in[y * stride]);
  }
  if (deflater->stop) return 1;
  if (deflater->libdeflate_level > 0) {
    const unsigned error = SegmentedLibdeflate(deflater->libdeflate_level, deflater->pieces, *deflater->threads, in,
                                               insize, out, outsize, deflater->search, deflater->max_bytes);
    if (error == kDeflateTooLong) *deflater->too_long = true;
    return error;
  }
  return lodepng_deflate(out, outsize, in, insize, settings);
}

// The colour modes of an encoding of `image` by `plan`: the raw one its
// pixels are read in, and the one to write (or LodePNG's automatic choice,
// with auto_convert left on).
void SetUpColours(const DecodedImage& image, const ColourPlan& plan, lodepng::State& state) {
  const LodePNGColorMode& input_color = image.state.info_png.color;
  const bool own_colortype = image.keep_colortype || plan.kind == ColourPlan::kInput;
  if (own_colortype) {
    state.encoder.auto_convert = 0;
    lodepng_color_mode_copy(&state.info_png.color, &input_color);
  } else if (plan.kind == ColourPlan::kPalette) {
    state.encoder.auto_convert = 0;
    SetPalette(plan.palette.data(), plan.palette.size() / 4, plan.bits, &state.info_png.color);
  } else if (plan.kind == ColourPlan::kGrey) {
    state.encoder.auto_convert = 0;
    lodepng_palette_clear(&state.info_png.color);
    state.info_png.color.colortype = LCT_GREY;
    state.info_png.color.bitdepth = plan.bits;
  }
  if (input_color.colortype == LCT_PALETTE) {
    // Keeps the original palette order.
    lodepng_color_mode_copy(&state.info_raw, &input_color);
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
  }
  if (image.bit16) state.info_raw.bitdepth = 16;
}

// Sets `state` to deflate by zopfli on the job's threads when `zopfli` has
// settings, else by FastDeflate where it records the rows' filter types or
// deflates with libdeflate, else by LodePNG's own deflate. The deflaters
// must outlive the encoding.
void UseDeflater(const ZopfliDeflater& zopfli, const FastDeflater& fast, const EncodeOverrides& overrides,
                 lodepng::State& state) {
  if (zopfli.settings != nullptr) {
    state.encoder.zlibsettings.custom_deflate = ZopfliDeflateCallback;
    state.encoder.zlibsettings.custom_context = &zopfli;
  } else if (overrides.record_filters != nullptr || overrides.libdeflate_level > 0) {
    if (overrides.record_filters != nullptr) overrides.record_filters->clear();
    state.encoder.zlibsettings.custom_deflate = FastDeflate;
    state.encoder.zlibsettings.custom_context = &fast;
  }
}

// Sets the colour modes of an encoding of `image` by `plan`: the one to
// write, the overrides' when they give one, and the one its pixels are read
// in. Gives the mode the decoded pixels are read in (the optimiser's second
// try reads those) in `decoded_mode`; returns the plan's pixels already in
// the mode to write, or null.
const PlanPixels* UseColourModes(const DecodedImage& image, const ColourPlan& plan, const EncodeOverrides& overrides,
                                 lodepng::State& state, LodePNGColorMode* decoded_mode) {
  SetUpColours(image, plan, state);
  if (overrides.mode != nullptr) {
    state.encoder.auto_convert = 0;
    lodepng_color_mode_copy(&state.info_png.color, overrides.mode);
  }
  lodepng_color_mode_copy(decoded_mode, &state.info_raw);
  state.encoder.filter_palette_zero = 0;
  // With the plan's pixels in its mode, LodePNG reads them as they are: the
  // same rows as its own conversion gives, without counting colours.
  const PlanPixels* converted = overrides.mode == nullptr ? overrides.plan_pixels : nullptr;
  if (converted != nullptr) {
    state.encoder.auto_convert = 0;
    lodepng_color_mode_copy(&state.info_png.color, &converted->mode.info_png.color);
    if (!converted->as_decoded) lodepng_color_mode_copy(&state.info_raw, &converted->mode.info_png.color);
  }
  return converted;
}

// Sets the filter type of every row: by `strategy`, or as the overrides give
// them, or for kStrategyPredefined as the input has them (read into
// `input_filters`, which must outlive the encoding). False when the types
// given or read are not one a row.
bool UseRowFilters(const DecodedImage& image, ZopfliPNGFilterStrategy strategy,
                   const EncodeOverrides& overrides, const JobThreads& threads, lodepng::State& state,
                   std::vector<unsigned char>& input_filters) {
  if (strategy < kNumFilterStrategies) state.encoder.filter_strategy = LodepngStrategy(strategy);
  if (overrides.row_filters != nullptr) {
    if (overrides.row_filters->size() != image.h) return false;
    state.encoder.filter_strategy = LFS_PREDEFINED;
    state.encoder.predefined_filters = overrides.row_filters->data();
  } else if (strategy == kStrategyPredefined) {
    ReadFilterTypes(*image.original, threads, input_filters);
    if (input_filters.size() != image.h) return false;
    state.encoder.predefined_filters = input_filters.data();
  }
  return true;
}

// Whether the optimiser also tries `png`, its own choice of a palette, without
// one: for very small output, which may be smaller for having no palette to
// store.
bool TriesWithoutPalette(const DecodedImage& image, const ColourPlan& plan, const EncodeOverrides& overrides,
                         const PngBytes& png) {
  const bool own_colortype = image.keep_colortype || plan.kind == ColourPlan::kInput;
  return png.size() < 4096 && !own_colortype && plan.kind == ColourPlan::kOptimiser && overrides.mode == nullptr &&
         !overrides.single_mode && lodepng::getPNGHeaderInfo(png).color.colortype == LCT_PALETTE;
}

// The optimiser's second try: `image` encoded by `state` again, at 8 bits a
// channel without a palette, in place of `out` when smaller. Reads the
// decoded pixels (in `decoded_mode`), from which LodePNG's own choice was
// made.
unsigned EncodeWithoutPalette(const DecodedImage& image, const LodePNGColorMode& decoded_mode, lodepng::State& state,
                              PngBytes* out) {
  lodepng_color_mode_copy(&state.info_raw, &decoded_mode);
  lodepng_palette_clear(&state.info_png.color);
  LodePNGColorStats stats;
  lodepng_color_stats_init(&stats);
  lodepng_compute_color_stats(&stats, image.pixels.data(), image.w, image.h, &state.info_raw);
  if (AlphaInPlaceOfKey(stats, image.w * image.h)) stats.alpha = 1;
  state.encoder.auto_convert = 0;
  state.info_png.color.colortype =
      stats.alpha ? (stats.colored ? LCT_RGBA : LCT_GREY_ALPHA) : (stats.colored ? LCT_RGB : LCT_GREY);
  state.info_png.color.bitdepth = 8;
  state.info_png.color.key_defined = 0;
  if (stats.key && !stats.alpha) SetColourKey(stats, 8, &state.info_png.color);
  std::vector<unsigned char> without_palette;
  const unsigned error = lodepng::encode(without_palette, image.pixels, image.w, image.h, state);
  if (without_palette.size() < out->size()) out->swap(without_palette);
  return error;
}

// Rows converted between two asks of the stop: a multiple of 8, so that
// every band starts on a byte at any bit depth.
constexpr unsigned kRowsBetweenAsks = 64;

}  // namespace

unsigned ConvertAsking(std::vector<unsigned char>* out, const unsigned char* in, const LodePNGColorMode* mode_out,
                       const LodePNGColorMode* mode_in, unsigned w, unsigned h, const JobThreads& threads) {
  out->clear();
  out->reserve(lodepng_get_raw_size(w, h, mode_out));
  if (h == 0) return lodepng_convert(out->data(), in, mode_out, mode_in, w, h);
  for (unsigned y = 0; y < h; y += kRowsBetweenAsks) {
    if (threads.Cancelled()) return kLodepngStopped;
    const unsigned rows = std::min(kRowsBetweenAsks, h - y);
    const size_t start = lodepng_get_raw_size(w, y, mode_out);
    out->resize(lodepng_get_raw_size(w, y + rows, mode_out));
    const unsigned error =
        lodepng_convert(out->data() + start, in + lodepng_get_raw_size(w, y, mode_in), mode_out, mode_in, w, rows);
    if (error) return error;
  }
  return 0;
}

unsigned ConvertForPlan(const DecodedImage& image, const ColourPlan& plan, const JobThreads& threads,
                        PlanPixels* out) {
  lodepng::State state;
  SetUpColours(image, plan, state);
  LodePNGColorMode& mode = out->mode.info_png.color;
  unsigned error = 0;
  if (state.encoder.auto_convert) {
    // As lodepng_encode chooses for an encoding with no ancillary chunk. The
    // pixels were decoded from the input's mode, so an opaque input's are
    // not looked at for alpha (nor a grey one's for colour).
    LodePNGColorStats stats;
    lodepng_color_stats_init(&stats);
    error = lodepng_compute_color_stats_from(&stats, image.pixels.data(), image.w, image.h, &state.info_raw,
                                             &image.state.info_png.color, CancelAsked, &threads);
    if (!error) error = lodepng_auto_choose_color(&mode, &state.info_raw, &stats);
  } else {
    error = lodepng_color_mode_copy(&mode, &state.info_png.color);
  }
  if (error) return error;
  out->as_decoded = SameColourMode(mode, state.info_raw);
  if (out->as_decoded) return 0;
  return ConvertAsking(&out->pixels, image.pixels.data(), &mode, &state.info_raw, image.w, image.h, threads);
}

namespace {

// A PNG holds, beside its deflate stream, at least its signature, IHDR, one
// IDAT's frame, the zlib header and Adler-32, and IEND.
constexpr size_t kLeastPngFrame = 8 + 25 + 12 + 2 + 4 + 12;

// The longest libdeflate stream an encoding of fewer than `useful_below`
// bytes can hold; 0 (no bound) at 4 KiB or less, where an encoding stopped
// short would also cost the optimiser's second try its turn
// (TriesWithoutPalette asks for a first result under 4 KiB).
size_t DeflateBound(size_t useful_below) {
  return useful_below > 4096 + kLeastPngFrame ? useful_below - 1 - kLeastPngFrame : 0;
}

}  // namespace

unsigned EncodeCandidate(const DecodedImage& image, const ColourPlan& plan, ZopfliPNGFilterStrategy strategy,
                         const ZopfliPNGOptions* zopfli, int windowsize, const JobThreads& threads, PngBytes* out,
                         const EncodeOverrides& overrides) {
  lodepng::State state;
  state.encoder.zlibsettings.windowsize = static_cast<unsigned>(windowsize);
  // LodePNG's own filtering and deflate stop between rows and blocks.
  state.encoder.zlibsettings.should_stop = CancelAsked;
  state.encoder.zlibsettings.stop_context = &threads;
  const ZopfliDeflater deflater{zopfli, &threads, overrides.zopfli_split_max, overrides.zopfli_masters};
  bool too_long = false;
  const FastDeflater fast{overrides.libdeflate_level,   overrides.libdeflate_pieces,
                          &threads,                     image.h,
                          overrides.record_filters,     overrides.filter_only,
                          overrides.libdeflate_search,  DeflateBound(overrides.useful_below),
                          &too_long};
  UseDeflater(deflater, fast, overrides, state);
  lodepng::State decoded_mode;
  const PlanPixels* converted = UseColourModes(image, plan, overrides, state, &decoded_mode.info_raw);
  std::vector<unsigned char> input_filters;
  if (overrides.interlace && (overrides.row_filters != nullptr || strategy == kStrategyPredefined)) return 1;
  if (!UseRowFilters(image, strategy, overrides, threads, state, input_filters)) return 1;
  state.info_png.interlace_method = overrides.interlace ? 1 : 0;
  state.encoder.add_id = false;
  state.encoder.text_compression = 1;

  const bool own_pixels = converted != nullptr && !converted->as_decoded;
  const unsigned error = lodepng::encode(*out, own_pixels ? converted->pixels : image.pixels, image.w, image.h, state);
  if (error != 0 && too_long) return kDeflateTooLong;
  if (error || !TriesWithoutPalette(image, plan, overrides, *out)) return error;
  return EncodeWithoutPalette(image, decoded_mode.info_raw, state, out);
}

// The optimiser's AutoChooseFilterStrategy: the eight quick trials (brute
// force excluded) at once; the smallest wins, ties to the earlier strategy.
unsigned ChooseStrategyByTrials(const DecodedImage& image, const JobThreads& threads, ZopfliPNGFilterStrategy* chosen,
                                std::vector<unsigned char>* chosen_filters) {
  constexpr int kTrials = kNumFilterStrategies - 1;
  // Only each trial's size and whether it wrote a palette are kept, not its
  // bytes: eight files of a large image would be held at once.
  std::vector<size_t> sizes(kTrials, 0);
  // One byte a trial, not std::vector<bool>'s shared words: the trials
  // write their own entries at once.
  std::vector<unsigned char> palettes(kTrials, 0);
  std::vector<unsigned> errors(kTrials, 0);
  std::vector<std::vector<unsigned char>> filters(kTrials);
  ParallelFor(threads, kTrials, [&](size_t i) {
    EncodeOverrides record;
    if (chosen_filters != nullptr) record.record_filters = &filters[i];
    PngBytes out;
    errors[i] = EncodeCandidate(image, ColourPlan(), static_cast<ZopfliPNGFilterStrategy>(i), nullptr, 8192, threads,
                                &out, record);
    sizes[i] = out.size();
    palettes[i] = errors[i] == 0 && lodepng::getPNGHeaderInfo(out).color.colortype == LCT_PALETTE ? 1 : 0;
  });
  size_t best_size = 0;
  for (int i = 0; i < kTrials; ++i) {
    if (errors[i] != 0) return errors[i];
    if (best_size == 0 || sizes[i] < best_size) {
      best_size = sizes[i];
      *chosen = static_cast<ZopfliPNGFilterStrategy>(i);
    }
  }
  if (chosen_filters != nullptr) {
    // A file of 4096 bytes or more had no second try, so its one colour mode
    // is the one recorded; without a palette zopfli's encoding has none either.
    chosen_filters->clear();
    if (sizes[*chosen] >= 4096 && !palettes[*chosen] && filters[*chosen].size() == image.h) {
      chosen_filters->swap(filters[*chosen]);
    }
  }
  return 0;
}

bool KeptChunksNeedColourType(const PngBytes& png, const std::vector<std::string>& keepchunks) {
  if (keepchunks.empty()) return false;
  std::set<std::string> kept;
  ChunksToKeep(png, keepchunks, &kept);
  return kept.count("bKGD") || kept.count("sBIT");
}

unsigned DecodeForOptimiser(const PngBytes& origpng, const ZopfliPNGOptions& settings, DecodedImage& image,
                            const JobThreads* stop) {
  image.original = &origpng;
  unsigned error = DecodeWithinDeclaredSize(origpng, image.state, image.pixels, image.w, image.h, stop);
  if (error) return error;
  image.keep_colortype = KeptChunksNeedColourType(origpng, settings.keepchunks);
  if (image.state.info_png.color.bitdepth == 16 && (image.keep_colortype || !settings.lossy_8bit)) {
    image.pixels.clear();
    error = DecodeWithinDeclaredSize(origpng, LCT_RGBA, 16, image.pixels, image.w, image.h, stop);
    image.bit16 = true;
  }
  if (!error && settings.lossy_transparent && !image.bit16) {
    LossyOptimizeTransparent(&image.state, image.pixels.data(), image.w, image.h);
  }
  return error;
}

int OptimizePng(const PngBytes& origpng, const ZopfliPNGOptions& settings, const JobThreads& threads,
                PngBytes* resultpng, const DecodedImage* decoded) {
  DecodedImage own;
  unsigned error = 0;
  if (decoded == nullptr) {
    error = DecodeForOptimiser(origpng, settings, own, &threads);
    if (threads.Cancelled()) return kCancelled;
    if (error) return static_cast<int>(error);
  }
  const DecodedImage& image = decoded != nullptr ? *decoded : own;

  std::vector<bool> enabled(kNumFilterStrategies, false);
  for (ZopfliPNGFilterStrategy s : settings.filter_strategies) enabled[s] = true;
  // The chosen trial's filter types, where they serve zopfli's encoding as
  // they are: filtering the image once more gives the same rows.
  std::vector<unsigned char> chosen_filters;
  if (settings.auto_filter_strategy) {
    ZopfliPNGFilterStrategy chosen = kStrategyZero;
    error = ChooseStrategyByTrials(image, threads, &chosen, &chosen_filters);
    if (threads.Cancelled()) return kCancelled;
    if (error) return static_cast<int>(error);
    enabled.assign(kNumFilterStrategies, false);
    enabled[chosen] = true;
  }

  // Every enabled strategy fully, at once; the smallest is kept, ties to the
  // earlier one, and the last one's status is the result's, as in the optimiser.
  std::vector<int> strategies;
  for (int i = 0; i < kNumFilterStrategies; ++i) {
    if (enabled[i]) strategies.push_back(i);
  }
  std::vector<PngBytes> outs(strategies.size());
  std::vector<unsigned> errors(strategies.size(), 0);
  EncodeOverrides reuse;
  if (!chosen_filters.empty()) reuse.row_filters = &chosen_filters;
  // zopfli's masters in progress are held to the job's window, shared by the
  // strategies at once; a large image's run one after another.
  JobThreads at_once = threads;
  if (settings.use_zopfli) {
    const size_t filtered = static_cast<size_t>(image.h) * (1 + static_cast<size_t>(image.w) * (image.bit16 ? 8 : 4));
    const ZopfliShare share = ShareZopfliMasters(filtered, strategies.size());
    at_once.threads = static_cast<unsigned>(std::min<size_t>(threads.threads, share.trials));
    reuse.zopfli_masters = share.masters;
  }
  ParallelFor(at_once, strategies.size(), [&](size_t k) {
    errors[k] = EncodeCandidate(image, ColourPlan(), static_cast<ZopfliPNGFilterStrategy>(strategies[k]),
                                settings.use_zopfli ? &settings : nullptr, 32768, threads, &outs[k], reuse);
  });
  if (threads.Cancelled()) return kCancelled;
  size_t best_size = 0;
  for (size_t k = 0; k < strategies.size(); ++k) {
    error = errors[k];
    if (!error && (best_size == 0 || outs[k].size() < best_size)) {
      best_size = outs[k].size();
      resultpng->swap(outs[k]);
    }
  }
  if (!settings.keepchunks.empty()) KeepChunks(origpng, settings.keepchunks, resultpng);
  return static_cast<int>(error);
}

}  // namespace tightpng

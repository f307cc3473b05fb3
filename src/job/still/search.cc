// The search every level of the `level` option runs (`best` is its last):
// many encodings of one image, ranked cheaply and refined where it pays. No
// Node-API; runs on the job's thread, its encodings spread over the job's
// threads.
//
// Every choice is made on sizes after a whole stage is done, with ties to the
// earlier encoding, so the candidates never depend on the thread count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "lodepng/lodepng_util.h"

#include "deflate/deflate.h"
#include "freed_memory.h"
#include "input/input.h"
#include "still/pieces.h"
#include "still/still.h"

void KeepChunks(const std::vector<unsigned char>& origpng, const std::vector<std::string>& keepnames,
                std::vector<unsigned char>* png);

namespace tightpng {

namespace {

// One encoding the search tries: an image, one of its colour plans, and a
// filter strategy or row chooser.
struct SearchTrial {
  size_t image;
  size_t plan;
  ZopfliPNGFilterStrategy strategy;
  bool interlaced = false;
  // Every row's filter type, in place of the strategy's (which then only
  // names the trial).
  const std::vector<unsigned char>* rows = nullptr;
};

// One encoding of a trial: its size always, its bytes while they may still be
// a candidate.
struct Encoding {
  PngBytes png;
  size_t size = 0;
  unsigned error = 0;
};


ZopfliPNGOptions WithIterations(const ZopfliPNGOptions& settings, int small, int large) {
  ZopfliPNGOptions copy = settings;
  copy.num_iterations = small;
  copy.num_iterations_large = large;
  return copy;
}

// The strategies a late plan is tried with (an interlaced encoding, a
// reversed palette): all but the input's own row types, which are one a row
// of the whole image in its own colours.
const ZopfliPNGFilterStrategy kInterlacedStrategies[] = {kStrategyZero,  kStrategyOne,    kStrategyTwo,
                                                         kStrategyThree, kStrategyFour,   kStrategyMinSum,
                                                         kStrategyEntropy, kStrategyBruteForce};

// Rows [begin, end) of an image.
struct RowRange {
  unsigned begin;
  unsigned end;
};

// Images of at least this many pixels have brute force's filter types
// computed in bands at once rather than by LodePNG row after row (for a
// kOptimiser plan, the very small files the optimiser also tries without a
// palette then get the palette's types in that try).
constexpr size_t kBandedBruteFromPixels = 65536;

// Images of at least this many pixels are ranked on a sample of their rows:
// bands of kSampleBand rows, one band in every kSampleEvery.
constexpr size_t kSampleFromPixels = 300000;
constexpr unsigned kSampleBand = 32;
constexpr unsigned kSampleEvery = 4;

// The parts of `rows` (rows of `row_bytes` each, one after another) that
// `ranges` name, in order.
std::vector<unsigned char> RowsOf(const std::vector<unsigned char>& rows, size_t row_bytes,
                                  const std::vector<RowRange>& ranges) {
  std::vector<unsigned char> out;
  for (const RowRange& r : ranges) {
    out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(r.begin * row_bytes),
               rows.begin() + static_cast<std::ptrdiff_t>(r.end * row_bytes));
  }
  return out;
}

// The image of the rows of `image` that `ranges` name, in order, with all it
// derived from the input.
DecodedImage RowsOf(const DecodedImage& image, const std::vector<RowRange>& ranges) {
  DecodedImage part;
  part.pixels = RowsOf(image.pixels, static_cast<size_t>(image.w) * (image.bit16 ? 8 : 4), ranges);
  part.w = image.w;
  for (const RowRange& r : ranges) part.h += r.end - r.begin;
  part.state = image.state;
  part.bit16 = image.bit16;
  part.keep_colortype = image.keep_colortype;
  part.original = image.original;
  return part;
}

// The filter types LodePNG's brute force chooses for rows [range) of `image`
// written in `mode`, as in a whole encoding: each row's choice depends only
// on it and the row above, so a band with the row above it gives the same.
std::vector<unsigned char> BruteForceBand(const DecodedImage& image, const LodePNGColorMode& mode, RowRange range,
                                          const JobThreads& threads) {
  const unsigned first = range.begin > 0 ? range.begin - 1 : 0;
  const DecodedImage band = RowsOf(image, {{first, range.end}});
  std::vector<unsigned char> types;
  EncodeOverrides overrides;
  overrides.mode = &mode;
  overrides.record_filters = &types;
  overrides.filter_only = true;
  PngBytes unused;
  EncodeCandidate(band, ColourPlan(), kStrategyBruteForce, nullptr, 32768, threads, &unused, overrides);
  if (types.size() != band.h) return {};
  types.erase(types.begin(), types.begin() + (range.begin - first));
  return types;
}

// Brute force's filter types for the rows of `ranges`, in order, computed in
// bands at once; empty if any band failed.
std::vector<unsigned char> BruteForceRows(const DecodedImage& image, const LodePNGColorMode& mode,
                                          const std::vector<RowRange>& ranges, const JobThreads& threads) {
  std::vector<RowRange> bands;
  for (const RowRange& r : ranges) {
    for (unsigned y = r.begin; y < r.end; y += kSampleBand) bands.push_back({y, std::min(r.end, y + kSampleBand)});
  }
  std::vector<std::vector<unsigned char>> types(bands.size());
  ParallelFor(threads, bands.size(), [&](size_t i) { types[i] = BruteForceBand(image, mode, bands[i], threads); });
  std::vector<unsigned char> all;
  for (size_t i = 0; i < bands.size(); ++i) {
    if (types[i].size() != bands[i].end - bands[i].begin) return {};
    all.insert(all.end(), types[i].begin(), types[i].end());
  }
  return all;
}

// The row choosers' trials, numbered past zopflipng's strategies.
ZopfliPNGFilterStrategy ChooserStrategy(RowChooser chooser) {
  return static_cast<ZopfliPNGFilterStrategy>(kNumFilterStrategies + static_cast<int>(chooser));
}
bool IsChooser(ZopfliPNGFilterStrategy strategy) { return strategy >= kNumFilterStrategies; }
RowChooser ChooserOf(ZopfliPNGFilterStrategy strategy) {
  return static_cast<RowChooser>(static_cast<int>(strategy) - kNumFilterStrategies);
}

// One image being searched: its colour plans and the modes they write, and
// for a large image the sample of rows it is ranked on.
struct ImageSearch {
  // The decoding searched: the caller's when it gave one, else its own.
  DecodedImage owned;
  const DecodedImage* shared = nullptr;
  const DecodedImage& image() const { return shared != nullptr ? *shared : owned; }
  std::vector<ColourPlan> plans;
  std::vector<lodepng::State> modes;
  std::vector<PlanPixels> plan_pixels;
  bool banded_brute = false;
  bool sampled = false;
  std::vector<RowRange> sample_rows;
  DecodedImage sample;
  std::vector<unsigned char> sample_predefined;
  // Brute force's filter types per plan, for the whole image and the sample;
  // empty until needed. The input's own types, read once.
  std::vector<std::vector<unsigned char>> brute_full;
  std::vector<std::vector<unsigned char>> brute_sample;
  std::vector<unsigned char> predefined;
  bool predefined_read = false;
  // Each row chooser's types per plan ([chooser][plan]), likewise; empty
  // where it does not apply.
  std::vector<std::vector<std::vector<unsigned char>>> chosen_full;
  std::vector<std::vector<std::vector<unsigned char>>> chosen_sample;
};

// The row choosers' types for every plan, on the whole image and on its
// sample.
void PrepareChoosers(ImageSearch& s, const std::vector<RowChooser>& choosers, const JobThreads& threads) {
  s.chosen_full.assign(kRowChoosers, std::vector<std::vector<unsigned char>>(s.plans.size()));
  s.chosen_sample = s.chosen_full;
  const size_t plans = s.plans.size();
  ParallelFor(threads, choosers.size() * plans, [&](size_t i) {
    const auto c = static_cast<size_t>(choosers[i / plans]);
    const size_t p = i % plans;
    s.chosen_full[c][p] = ChooseRowFilters(s.image(), s.modes[p].info_png.color, choosers[i / plans], threads);
    if (s.sampled && !s.chosen_full[c][p].empty()) s.chosen_sample[c][p] = RowsOf(s.chosen_full[c][p], 1, s.sample_rows);
  });
}

// The filter type of every row that `strategy` writes in `plan`, where it is
// known before encoding: one type for every row, the input's own types, a
// row chooser's. Empty where LodePNG or brute force choose as they encode.
std::vector<unsigned char> KnownRowFilters(const ImageSearch& s, size_t plan, ZopfliPNGFilterStrategy strategy) {
  if (strategy <= kStrategyFour) return std::vector<unsigned char>(s.image().h, static_cast<unsigned char>(strategy));
  if (strategy == kStrategyPredefined && s.predefined.size() == s.image().h) return s.predefined;
  if (IsChooser(strategy)) return s.chosen_full[static_cast<size_t>(ChooserOf(strategy))][plan];
  return {};
}

// The input's own filter types, read by inflating it, once per image.
const std::vector<unsigned char>& InputFilterTypes(ImageSearch& s, const JobThreads& threads) {
  if (!s.predefined_read) {
    ReadFilterTypes(*s.image().original, threads, s.predefined);
    s.predefined_read = true;
  }
  return s.predefined;
}

// The sample's rows, and the input's own filter types on them only for a
// search that tries them (`predefined`).
void PrepareSample(ImageSearch& s, bool predefined_tried, const JobThreads& threads) {
  for (unsigned y = 0; y < s.image().h; y += kSampleBand * kSampleEvery) {
    s.sample_rows.push_back({y, std::min(s.image().h, y + kSampleBand)});
  }
  s.sample = RowsOf(s.image(), s.sample_rows);
  if (!predefined_tried) return;
  const std::vector<unsigned char>& predefined = InputFilterTypes(s, threads);
  if (predefined.size() == s.image().h) s.sample_predefined = RowsOf(predefined, 1, s.sample_rows);
}

// The images to search: the one the settings give and, under a lossy
// setting, the lossless one too, so that allowing loss never costs bytes.
// `decoded`, when given, is the lossless one already made: it is searched in
// place, not decoded again. A cancelled job's decoding stops and fails.
unsigned DecodeImages(const PngBytes& origpng, const ZopfliPNGOptions& settings, const DecodedImage* decoded,
                      const JobThreads& threads, std::vector<ImageSearch>& searches) {
  const bool lossy = settings.lossy_transparent || settings.lossy_8bit;
  searches.resize(lossy ? 2 : 1);
  if (decoded != nullptr) searches.back().shared = decoded;
  if (decoded != nullptr && !lossy) return 0;
  unsigned error = DecodeForOptimiser(origpng, settings, searches[0].owned, &threads);
  if (!error && lossy && decoded == nullptr) {
    ZopfliPNGOptions lossless = settings;
    lossless.lossy_transparent = false;
    lossless.lossy_8bit = false;
    error = DecodeForOptimiser(origpng, lossless, searches[1].owned, &threads);
  }
  return error;
}

// Makes sure brute force's filter types exist for the trials' plans, on the
// sample when `ranking` a sampled image, else on the whole image; and the
// input's own types for its whole-image trials, read once.
void PrepareBruteForce(std::vector<ImageSearch>& searches, const std::vector<SearchTrial>& trials, bool ranking,
                          const JobThreads& threads) {
  for (const SearchTrial& t : trials) {
    ImageSearch& s = searches[t.image];
    const bool on_sample = ranking && s.sampled;
    if (t.strategy == kStrategyPredefined && !on_sample) InputFilterTypes(s, threads);
    if (t.strategy != kStrategyBruteForce || !s.banded_brute) continue;
    auto& cache = on_sample ? s.brute_sample : s.brute_full;
    cache.resize(s.plans.size());
    if (!cache[t.plan].empty()) continue;
    const std::vector<RowRange> rows = on_sample ? s.sample_rows : std::vector<RowRange>{{0, s.image().h}};
    cache[t.plan] = BruteForceRows(s.image(), s.modes[t.plan].info_png.color, rows, threads);
  }
}

// How a stage deflates: libdeflate at `libdeflate_level` cut into `pieces`,
// searching as `search` says, or zopfli with `zopfli`'s iterations when the
// level is 0. Encodings of the whole image of `useful_below` bytes or more
// may stop short and fail (EncodeOverrides); 0: none does.
struct StageDeflate {
  int libdeflate_level;
  ZopfliPNGOptions zopfli;
  LibdeflatePieces pieces;
  LibdeflateSearch search = LibdeflateSearch();
  size_t useful_below = 0;
};

// How many of a stage's encodings keep their bytes: all, or only the
// smallest few (by size, then by order made), the others' being dropped as
// soon as as many smaller ones are done, so that a stage of many trials of
// a large image holds few whole files at once.
constexpr size_t kKeepAll = SIZE_MAX;
constexpr size_t kRankingKept = 3;

// Drops the bytes of encodings that `kept` smaller ones (or as small and
// made earlier) already outrank. Any thread, under its lock.
class SmallestKept {
 public:
  SmallestKept(std::vector<Encoding>& encodings, size_t kept) : encodings_(encodings), kept_(kept) {}
  void Done(size_t i) {
    if (kept_ == kKeepAll) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(i);
    std::vector<size_t> order;
    for (size_t k : done_) {
      if (encodings_[k].error == 0 && !encodings_[k].png.empty()) order.push_back(k);
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return encodings_[a].size != encodings_[b].size ? encodings_[a].size < encodings_[b].size : a < b;
    });
    for (size_t r = kept_; r < order.size(); ++r) PngBytes().swap(encodings_[order[r]].png);
  }

 private:
  std::vector<Encoding>& encodings_;
  const size_t kept_;
  std::mutex mutex_;
  std::vector<size_t> done_;
};

// Encodings of a large image in flight at once are held to a memory budget
// of kTrialBytesPerPixel a pixel of the image (at least kTrialBudgetFloor):
// each holds its filtered rows and its deflate's output, about twice the
// image in the mode it writes. The threads left over join each encoding's
// own deflate where it is in segments; the bytes never depend on it.
constexpr size_t kTrialBytesPerPixel = 40;
constexpr size_t kTrialBudgetFloor = size_t{256} << 20;
constexpr size_t kTrialFixedBytes = size_t{12} << 20;  // a compressor, and rows being tried

JobThreads TrialsAtOnce(const std::vector<ImageSearch>& searches, const std::vector<SearchTrial>& trials, bool ranking,
                        const JobThreads& threads) {
  size_t pixels = 0, largest = 0;
  for (const SearchTrial& t : trials) {
    const ImageSearch& s = searches[t.image];
    const DecodedImage& image = ranking && s.sampled ? s.sample : s.image();
    const size_t n = static_cast<size_t>(image.w) * image.h;
    const size_t bits = lodepng_get_bpp(&s.modes[t.plan].info_png.color);
    pixels = std::max(pixels, n);
    largest = std::max(largest, n * bits / 8 * 2 + kTrialFixedBytes);
  }
  JobThreads limited = threads;
  if (largest == 0) return limited;
  const size_t budget = std::max(kTrialBudgetFloor, pixels * kTrialBytesPerPixel);
  limited.threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads.threads, budget / largest)));
  return limited;
}

// A stage whose encodings filter this many bytes or more hands what was
// freed back to the system before it, after each encoding and at its end (a
// few milliseconds each): on glibc each thread's arena would keep what its
// thread freed, which the next encoding, on other threads, would not reuse,
// so the job's peak would be the sum of every arena's own.
constexpr size_t kTrimFromBytes = size_t{4} << 20;

// The bytes zopfli deflates for the largest of `trials`: the filtered rows
// of the image in the mode the trial writes.
size_t LargestFiltered(const std::vector<ImageSearch>& searches, const std::vector<SearchTrial>& trials, bool ranking) {
  size_t largest = 0;
  for (const SearchTrial& t : trials) {
    const ImageSearch& s = searches[t.image];
    const DecodedImage& image = ranking && s.sampled ? s.sample : s.image();
    const size_t bits = lodepng_get_bpp(&s.modes[t.plan].info_png.color);
    largest = std::max(largest, static_cast<size_t>(image.h) * (1 + (static_cast<size_t>(image.w) * bits + 7) / 8));
  }
  return largest;
}

// Encodes `trials` at once, within the memory budget; when `ranking`, a
// sampled image's trials encode its sample in the mode of the whole. Only
// the `kept` smallest keep their bytes. An encoding not started, or not
// finished by the job's deadline (which only then can have cut it short),
// fails with kDeflateStopped; those finished before it stand.
std::vector<Encoding> EncodeTrials(const std::vector<ImageSearch>& searches, const std::vector<SearchTrial>& trials,
                                   bool ranking, const StageDeflate& deflate, const JobThreads& threads,
                                   size_t kept = kKeepAll, int zopfli_split_max = -1) {
  std::vector<Encoding> out(trials.size(), Encoding{PngBytes(), 0, kDeflateStopped});
  SmallestKept smallest(out, kept);
  const size_t filtered = LargestFiltered(searches, trials, ranking);
  const bool large = filtered >= kTrimFromBytes;
  if (large) ReturnFreedMemory();
  JobThreads at_once = TrialsAtOnce(searches, trials, ranking, threads);
  size_t masters = kZopfliMastersAtOnce;
  if (deflate.libdeflate_level == 0) {
    // zopfli's masters in progress are held to the job's window, shared by
    // the trials at once; those of a large image run one after another.
    const ZopfliShare share = ShareZopfliMasters(filtered, trials.size());
    at_once.threads = static_cast<unsigned>(std::min<size_t>(at_once.threads, share.trials));
    masters = share.masters;
  }
  ParallelFor(at_once, trials.size(), [&](size_t i) {
    const SearchTrial& t = trials[i];
    const ImageSearch& s = searches[t.image];
    const bool on_sample = ranking && s.sampled;
    EncodeOverrides overrides;
    overrides.libdeflate_level = deflate.libdeflate_level;
    overrides.libdeflate_pieces = deflate.pieces;
    overrides.libdeflate_search = deflate.search;
    overrides.zopfli_split_max = zopfli_split_max;
    overrides.zopfli_masters = masters;
    if (on_sample) overrides.mode = &s.modes[t.plan].info_png.color;
    else overrides.plan_pixels = &s.plan_pixels[t.plan];
    if (!on_sample) overrides.useful_below = deflate.useful_below;
    overrides.interlace = t.interlaced;
    if (t.interlaced) {
      // The strategy filters each pass's rows itself.
    } else if (t.rows != nullptr) {
      overrides.row_filters = t.rows;
    } else if (t.strategy == kStrategyBruteForce && s.banded_brute) {
      const auto& cache = on_sample ? s.brute_sample : s.brute_full;
      overrides.row_filters = &cache[t.plan];
    } else if (t.strategy == kStrategyPredefined && on_sample) {
      overrides.row_filters = &s.sample_predefined;
    } else if (t.strategy == kStrategyPredefined && s.predefined.size() == s.image().h) {
      overrides.row_filters = &s.predefined;
    } else if (IsChooser(t.strategy)) {
      const auto c = static_cast<size_t>(ChooserOf(t.strategy));
      overrides.row_filters = on_sample ? &s.chosen_sample[c][t.plan] : &s.chosen_full[c][t.plan];
    }
    const ZopfliPNGOptions* zopfli = deflate.libdeflate_level > 0 ? nullptr : &deflate.zopfli;
    PngBytes png;
    const unsigned error = EncodeCandidate(on_sample ? s.sample : s.image(), s.plans[t.plan], t.strategy, zopfli, 32768,
                                           threads, &png, overrides);
    out[i].error = threads.PastDeadline() ? kDeflateStopped : error;
    out[i].size = png.size();
    // A sampled image's ranking encodes only its sample: never a candidate.
    if (out[i].error == 0 && !on_sample) out[i].png.swap(png);
    smallest.Done(i);
    if (large) ReturnFreedMemory();
  });
  if (large) ReturnFreedMemory();
  return out;
}

// Indices of the successful encodings, smallest first, ties in order.
std::vector<size_t> Ranked(const std::vector<Encoding>& encodings) {
  std::vector<size_t> order;
  for (size_t i = 0; i < encodings.size(); ++i) {
    if (encodings[i].error == 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return encodings[a].size < encodings[b].size; });
  return order;
}

// For each image, its few smallest trials in the ranking and what the
// optimiser itself would encode with these settings (the first plan, with the
// strategy the quick trials choose or with each strategy given), each once,
// in that order.
std::vector<SearchTrial> RefinedTrials(const std::vector<ImageSearch>& searches, const std::vector<SearchTrial>& trials,
                                 const std::vector<Encoding>& ranking, const ZopfliPNGOptions& settings,
                                 size_t count, bool with_optimiser, const JobThreads& threads) {
  const std::vector<size_t> ranked = Ranked(ranking);
  std::vector<SearchTrial> refined;
  auto add = [&](const SearchTrial& t) {
    for (const SearchTrial& r : refined) {
      if (r.image == t.image && r.plan == t.plan && r.strategy == t.strategy && r.interlaced == t.interlaced) return;
    }
    refined.push_back(t);
  };
  for (size_t i = 0; i < searches.size(); ++i) {
    size_t taken = 0;
    for (size_t k = 0; k < ranked.size() && taken < count; ++k) {
      if (trials[ranked[k]].image != i) continue;
      add(trials[ranked[k]]);
      ++taken;
    }
    if (!with_optimiser) continue;
    if (!settings.auto_filter_strategy) {
      for (ZopfliPNGFilterStrategy s : settings.filter_strategies) add({i, 0, s});
      continue;
    }
    ZopfliPNGFilterStrategy chosen = kStrategyZero;
    if (ChooseStrategyByTrials(searches[i].image(), threads, &chosen) == 0) add({i, 0, chosen});
  }
  return refined;
}

// Each image's smallest encoding among `trials`.
std::vector<SearchTrial> SmallestPerImage(size_t images, const std::vector<SearchTrial>& trials, const std::vector<Encoding>& encodings) {
  std::vector<SearchTrial> smallest;
  for (size_t i = 0; i < images; ++i) {
    size_t pick = encodings.size();
    for (size_t k = 0; k < encodings.size(); ++k) {
      if (trials[k].image != i || encodings[k].error != 0) continue;
      if (pick == encodings.size() || encodings[k].size < encodings[pick].size) pick = k;
    }
    if (pick != encodings.size()) smallest.push_back(trials[pick]);
  }
  return smallest;
}

// The successful encodings of `all`, smallest first (ties in the order made),
// with the chunks to keep copied in.
void Collect(std::vector<Encoding>& all, const std::vector<size_t>& order, const PngBytes& origpng,
             const ZopfliPNGOptions& settings, std::vector<PngBytes>* candidates) {
  for (size_t i : order) {
    // Outranked encodings of a stage hold no bytes any more.
    if (all[i].png.empty()) continue;
    PngBytes png = std::move(all[i].png);
    if (!settings.keepchunks.empty()) KeepChunks(origpng, settings.keepchunks, &png);
    candidates->push_back(std::move(png));
  }
}

// One run of SearchSmallest, step by step: the images decoded, their colour
// plans and trials listed, the trials ranked, the smallest refined. The job's
// cancel word or deadline ends the search before a step or inside one: a
// step returns false where it ends, with `error_` set when an error ended
// it. Runs on the job's thread.
class StillSearch {
 public:
  StillSearch(const PngBytes& origpng, const ZopfliPNGOptions& settings, const SearchRecipe& recipe,
              const JobThreads& threads, const SearchSteps& steps, size_t useful_below)
      : origpng_(origpng), settings_(settings), recipe_(recipe), threads_(threads), steps_(steps),
        useful_below_(useful_below) {
    if (!recipe.new_plans) steps_.new_orders = steps_.every_depth = steps_.grey_depths = false;
  }

  int Run(const DecodedImage* decoded, std::vector<PngBytes>* candidates) {
    decoded_ = decoded;
    for (bool (StillSearch::*step)() : {&StillSearch::Decode, &StillSearch::PlanColours, &StillSearch::ListTrials,
                                        &StillSearch::Rank, &StillSearch::Refine}) {
      if (threads_.Cancelled() || !(this->*step)()) return error_ != 0 ? static_cast<int>(error_) : Stopped(candidates);
    }
    return Finish(candidates);
  }

 private:
  bool RankWithZopfli() const { return recipe_.rank_level == 0; }
  bool OneIteration() const { return settings_.num_iterations == 1 && settings_.num_iterations_large == 1; }
  const std::vector<ZopfliPNGFilterStrategy>& Strategies() const {
    return settings_.auto_filter_strategy ? recipe_.strategies : settings_.filter_strategies;
  }
  // Whether the ranking's sizes serve nothing but the choice among the
  // candidates: no stage refines the smallest it ranked.
  bool RankingOnlyCandidates() const {
    return recipe_.refined == 0 && !(recipe_.refine_level == 0 && recipe_.with_optimiser);
  }
  bool TriesPredefined() const {
    return std::find(Strategies().begin(), Strategies().end(), kStrategyPredefined) != Strategies().end();
  }

  bool Decode() {
    error_ = DecodeImages(origpng_, settings_, decoded_, threads_, searches_);
    return error_ == 0;
  }

  // Each image's colour plans, the modes they write and their pixels in them;
  // and for a large image ranked by zopfli, the sample of rows it is ranked on.
  bool PlanColours() {
    for (ImageSearch& s : searches_) {
      s.plans = recipe_.colour_plans || recipe_.palette_order
                    ? ColourPlansFor(s.image(), !recipe_.colour_plans, steps_, threads_)
                    : std::vector<ColourPlan>(1);
      if (threads_.Cancelled()) return false;
      const size_t pixels = static_cast<size_t>(s.image().w) * s.image().h;
      s.banded_brute = pixels >= kBandedBruteFromPixels;
      s.sampled = (RankWithZopfli() || recipe_.rank_on_sample) && pixels >= kSampleFromPixels;
      // The colour modes the plans write serve the choosers, the banded brute
      // force and the sample, and their pixels every encoding.
      const unsigned error = KeepDistinctPlans(s.image(), threads_, s.plans, s.modes, s.plan_pixels);
      if (threads_.Cancelled()) return false;
      if (error) {
        error_ = error;
        return false;
      }
      if (s.sampled) PrepareSample(s, TriesPredefined(), threads_);
    }
    return true;
  }

  // Every image's plans with the recipe's strategies and row choosers, or
  // with the strategies given. A trial whose rows are known to take the same
  // filter types as an earlier one's of its plan (the input's own types all
  // 0, a chooser's all 4, ...) would give the same bytes at every stage: it
  // is left out, so that it takes no place among the few refined.
  bool ListTrials() {
    const std::vector<ZopfliPNGFilterStrategy>& strategies = Strategies();
    const std::vector<RowChooser> choosers = settings_.auto_filter_strategy ? recipe_.choosers : std::vector<RowChooser>();
    const bool with_input_types = TriesPredefined();
    for (size_t i = 0; i < searches_.size(); ++i) {
      ImageSearch& search = searches_[i];
      PrepareChoosers(search, choosers, threads_);
      if (with_input_types) InputFilterTypes(search, threads_);
      if (threads_.Cancelled()) return false;
      for (size_t p = 0; p < search.plans.size(); ++p) {
        std::vector<ZopfliPNGFilterStrategy> plan_strategies = strategies;
        for (RowChooser c : choosers) {
          if (!search.chosen_full[static_cast<size_t>(c)][p].empty()) plan_strategies.push_back(ChooserStrategy(c));
        }
        std::vector<std::vector<unsigned char>> listed_rows;
        for (ZopfliPNGFilterStrategy s : plan_strategies) {
          std::vector<unsigned char> rows = KnownRowFilters(search, p, s);
          if (!rows.empty() && std::find(listed_rows.begin(), listed_rows.end(), rows) != listed_rows.end()) continue;
          if (!rows.empty()) listed_rows.push_back(std::move(rows));
          trials_.push_back({i, p, s});
        }
      }
    }
    return true;
  }

  // Ranked by the recipe's deflate (zopfli's: at one iteration, a large image
  // on its sample, whose encodings are then no candidates).
  bool Rank() {
    PrepareBruteForce(searches_, trials_, true, threads_);
    if (threads_.Cancelled()) return false;
    // Its encodings stay candidates, but the refining's are nearly always
    // smaller: only its few smallest keep their bytes. The job takes the
    // smallest candidate that passes the check, so it would take another only
    // were these all refused.
    StageDeflate rank_deflate{recipe_.rank_level, WithIterations(settings_, 1, 1), LibdeflatePieces::kSegments};
    if (RankingOnlyCandidates()) rank_deflate.useful_below = useful_below_;
    ranking_ = EncodeTrials(searches_, trials_, true, rank_deflate, threads_, kRankingKept);
    for (size_t k = 0; k < trials_.size(); ++k) {
      Encoding& e = ranking_[k];
      if (searches_[trials_[k].image].sampled || (e.error == 0 && e.png.empty())) continue;
      all_.push_back(std::move(e));
    }
    return RankedOnSampleWhole(rank_deflate);
  }

  // Under rank_on_sample, each sampled image's smallest trial on its sample,
  // encoded whole by the ranking's deflate: that image's one candidate of
  // the ranking.
  bool RankedOnSampleWhole(const StageDeflate& rank_deflate) {
    if (!recipe_.rank_on_sample || RankWithZopfli() || threads_.Cancelled()) return !threads_.Cancelled();
    std::vector<SearchTrial> whole;
    for (const SearchTrial& t : SmallestPerImage(searches_.size(), trials_, ranking_)) {
      if (searches_[t.image].sampled) whole.push_back(t);
    }
    if (whole.empty()) return true;
    StageDeflate whole_deflate = rank_deflate;
    whole_deflate.useful_below = useful_below_;
    for (Encoding& e : EncodeTrials(searches_, whole, false, whole_deflate, threads_)) all_.push_back(std::move(e));
    return !threads_.Cancelled();
  }

  // Refined: the smallest few and, where the refining is zopfli's, the
  // optimiser's own. After libdeflate's refining, zopfli may encode the
  // smallest few of those again, with the optimiser's own. Then each image's
  // smallest zopfli encoding once more at several times the iterations. Each
  // stage's encodings stay candidates, so a stage can only help.
  bool Refine() { return RefineSmallest() && RefineFinal(); }

  bool RefineSmallest() {
    const bool any_sampled =
        std::any_of(searches_.begin(), searches_.end(), [](const ImageSearch& s) { return s.sampled; });
    const bool refine_with_zopfli = recipe_.refine_level == 0;
    // zopfli at one iteration again, on a ranking that was not sampled, would
    // only repeat it.
    const bool repeats_ranking = RankWithZopfli() && OneIteration() && !any_sampled;
    if (!(recipe_.refined > 0 || (refine_with_zopfli && recipe_.with_optimiser)) || repeats_ranking) return true;
    const std::vector<SearchTrial> refined = RefinedTrials(searches_, trials_, ranking_, settings_, recipe_.refined,
                                                           refine_with_zopfli && recipe_.with_optimiser, threads_);
    PrepareBruteForce(searches_, refined, false, threads_);
    if (threads_.Cancelled()) return false;
    std::vector<Encoding> set =
        EncodeTrials(searches_, refined, false,
                     {recipe_.refine_level, settings_, recipe_.refine_pieces, recipe_.refine_search}, threads_);
    if (refine_with_zopfli) {
      // Only their sizes serve the last step.
      zopfli_trials_ = refined;
      for (const Encoding& e : set) zopfli_set_.push_back({PngBytes(), e.size, e.error});
    } else if ((recipe_.zopfli_refined > 0 || recipe_.with_optimiser) && !threads_.Cancelled()) {
      zopfli_trials_ = RefinedTrials(searches_, refined, set, settings_, recipe_.zopfli_refined,
                                     recipe_.with_optimiser, threads_);
      PrepareBruteForce(searches_, zopfli_trials_, false, threads_);
      const StageDeflate zopfli_deflate{0, settings_, LibdeflatePieces::kWhole};
      if (!threads_.Cancelled()) zopfli_set_ = EncodeTrials(searches_, zopfli_trials_, false, zopfli_deflate, threads_);
    }
    // Both stages' encodings, the refining's first; at the deadline, those
    // finished by then.
    for (Encoding& e : set) all_.push_back(std::move(e));
    if (!refine_with_zopfli) {
      for (Encoding& e : zopfli_set_) {
        all_.push_back({std::move(e.png), e.size, e.error});
        e.png = PngBytes();
      }
    }
    return !threads_.Cancelled();
  }

  // Each image's smallest zopfli encoding at the recipe's factors of the
  // iterations, and once more with the recipe's block split.
  bool RefineFinal() {
    if (recipe_.final_factors.empty() || OneIteration() || zopfli_set_.empty()) return true;
    // Below the sampling size zopfli's count for small inputs serves large
    // ones too: such an image costs seconds, and the bytes pay for it.
    for (const SearchTrial& t : SmallestPerImage(searches_.size(), zopfli_trials_, zopfli_set_)) {
      const DecodedImage& image = searches_[t.image].image();
      const bool large_image = static_cast<size_t>(image.w) * image.h >= kSampleFromPixels;
      StageDeflate final_deflate{0, settings_, LibdeflatePieces::kWhole};
      for (int factor : recipe_.final_factors) {
        const int small = settings_.num_iterations * factor;
        final_deflate.zopfli =
            WithIterations(settings_, small, large_image ? settings_.num_iterations_large * factor : small);
        if (!Keep(EncodeTrials(searches_, {t}, false, final_deflate, threads_))) return false;
      }
      if (static_cast<size_t>(image.w) * image.h < recipe_.refine_rows_below &&
          !RefineSmallImage(t, final_deflate)) {
        return false;
      }
      // A medium image's last encoding at the small count: twice to three
      // times the time of its final step, and 2.6 % off a 719x631 screenshot.
      if (large_image && static_cast<size_t>(image.w) * image.h < recipe_.final_small_below &&
          settings_.num_iterations != settings_.num_iterations_large) {
        const int small = settings_.num_iterations * recipe_.final_factors.back();
        final_deflate.zopfli = WithIterations(settings_, small, small);
        if (!Keep(EncodeTrials(searches_, {t}, false, final_deflate, threads_))) return false;
      }
      if (recipe_.interlaced_trials && steps_.interlaced && image.state.info_png.interlace_method == 1 &&
          !RefineInterlaced(t, final_deflate)) {
        return false;
      }
      if (recipe_.final_split_max < 0 || !steps_.split_trial) continue;
      if (!Keep(EncodeTrials(searches_, {t}, false, final_deflate, threads_, kKeepAll, recipe_.final_split_max))) {
        return false;
      }
    }
    return true;
  }

  // A small image's smallest refined: its rows (RefineRows) and its palette
  // reversed (ReversedPalette). The reversed palette's ranking and its first
  // encodings run on the job's threads while the rows are judged; all the
  // encodings join all_ in the order of the rows first, then the palette, so
  // that ties fall as they would one step after the other.
  bool RefineSmallImage(const SearchTrial& smallest, const StageDeflate& final_deflate) {
    RowsToJudge rows = WrittenRows(smallest, all_.back());
    ReversedPalette reversed;
    if (!PlanReversedPalette(smallest, &reversed)) return false;
    std::vector<std::vector<unsigned char>> judged;
    ParallelFor(threads_, 2, [&](size_t task) {
      if (task == 0) judged = JudgedRows(rows);
      else EncodeReversedPalette(final_deflate, &reversed);
    });
    if (threads_.Cancelled() || !EncodeJudged(smallest, rows, std::move(judged), final_deflate)) return false;
    for (Encoding& e : reversed.ranked) {
      if (e.error == 0 && !e.png.empty()) all_.push_back(std::move(e));
    }
    if (reversed.best.empty()) return true;
    const std::vector<size_t> order = Ranked(reversed.refined);
    const size_t winner = order.empty() ? 0 : order[0];
    // The winner's encoding goes last, as the one its rows are read from.
    for (size_t i = 0; i < reversed.refined.size(); ++i) {
      if (i != winner) all_.push_back(std::move(reversed.refined[i]));
    }
    all_.push_back(std::move(reversed.refined[winner]));
    return RefineRows(reversed.best[winner], final_deflate);
  }

  // The rows of an encoding as written, their filter types, and the mode
  // they are in; `raw` empty where they are not refined.
  struct RowsToJudge {
    lodepng::State written;
    std::vector<unsigned char> raw, types;
    unsigned w = 0, h = 0;
  };

  // The rows of `last`, `smallest`'s newest encoding: only where it wrote its
  // plan's mode, at 8 bits a pixel or more, in one pass (its rows as written
  // are the ones refined).
  RowsToJudge WrittenRows(const SearchTrial& smallest, const Encoding& last) {
    RowsToJudge rows;
    const LodePNGColorMode& mode = searches_[smallest.image].plan_pixels[smallest.plan].mode.info_png.color;
    if (last.error != 0 || last.png.empty() || lodepng_get_bpp(&mode) < 8) return rows;
    rows.written.decoder.color_convert = 0;
    if (lodepng::decode(rows.raw, rows.w, rows.h, rows.written, last.png) != 0 ||
        !SameColourMode(rows.written.info_png.color, mode) || rows.written.info_png.interlace_method != 0) {
      rows.raw.clear();
      return rows;
    }
    ReadFilterTypes(last.png, threads_, rows.types);
    return rows;
  }

  // `rows`' filter types refined in context (RefineRowFilters, judged by zlib
  // 9 and by libdeflate 12), each distinct result that differs from them.
  std::vector<std::vector<unsigned char>> JudgedRows(const RowsToJudge& rows) {
    if (rows.raw.empty()) return {};
    // Neither judge is nearer zopfli on every image: zlib's refining gave a
    // 100x100 icon 1.4 % fewer bytes where libdeflate's gave 1.0 %, and
    // libdeflate's a 256x128 sheet 0.7 % where zlib's gave 0.4 %. The two
    // judges refine at once (each on threads of its own); their results are
    // taken in the judges' order.
    constexpr int kJudges[] = {0, 12};
    std::vector<std::vector<unsigned char>> judged(std::size(kJudges));
    ParallelFor(threads_, judged.size(), [&](size_t j) {
      judged[j] = RefineRowFilters(rows.raw.data(), rows.w, rows.h, rows.written.info_png.color, rows.types, kJudges[j],
                                   recipe_.refine_rows_passes, threads_);
    });
    std::vector<std::vector<unsigned char>> refined;
    for (std::vector<unsigned char>& types : judged) {
      if (types != rows.types && std::find(refined.begin(), refined.end(), types) == refined.end()) {
        refined.push_back(std::move(types));
      }
    }
    return refined;
  }

  // Each of `refined` (filter types of `smallest`'s rows) encoded by
  // `final_deflate`, a candidate.
  bool EncodeJudged(const SearchTrial& smallest, const RowsToJudge& rows, std::vector<std::vector<unsigned char>> refined,
                    const StageDeflate& final_deflate) {
    if (rows.raw.empty() || refined.empty()) return !threads_.Cancelled();
    std::vector<SearchTrial> trials(refined.size(), smallest);
    for (size_t i = 0; i < refined.size(); ++i) trials[i].rows = &refined[i];
    for (Encoding& e : EncodeTrials(searches_, trials, false, final_deflate, threads_)) all_.push_back(std::move(e));
    return !threads_.Cancelled();
  }

  // The filter types of `smallest`'s newest encoding refined in context, each
  // result encoded by `final_deflate`, a candidate too.
  bool RefineRows(const SearchTrial& smallest, const StageDeflate& final_deflate) {
    const RowsToJudge rows = WrittenRows(smallest, all_.back());
    std::vector<std::vector<unsigned char>> judged = JudgedRows(rows);
    if (threads_.Cancelled()) return false;
    return EncodeJudged(smallest, rows, std::move(judged), final_deflate);
  }

  // `smallest`'s palette in the opposite order, as a plan of its own:
  // written by each strategy, ranked with libdeflate 12, the smallest few of
  // those by `final_deflate` and the smallest's rows refined as above; every
  // encoding a candidate. Only where `smallest` wrote a palette. (oxipng 8
  // wrote a screenshot's luma order from the light end, which took it below
  // the search's from the dark end.)
  struct ReversedPalette {
    std::vector<SearchTrial> trials, best;
    std::vector<Encoding> ranked, refined;
  };

  // The reversed palette's plan, added to `smallest`'s image, and its trials;
  // none where there is no palette to reverse. False once the job is
  // cancelled.
  bool PlanReversedPalette(const SearchTrial& smallest, ReversedPalette* reversed) {
    ImageSearch& s = searches_[smallest.image];
    const LodePNGColorMode& mode = s.plan_pixels[smallest.plan].mode.info_png.color;
    // A kept chunk stored in the colour type (bKGD's palette index) keeps
    // the palette as it is.
    if (mode.colortype != LCT_PALETTE || mode.palettesize < 2 || s.image().keep_colortype) return true;
    ColourPlan plan;
    plan.kind = ColourPlan::kPalette;
    plan.bits = mode.bitdepth;
    for (size_t i = mode.palettesize; i-- > 0;) {
      plan.palette.insert(plan.palette.end(), mode.palette + 4 * i, mode.palette + 4 * i + 4);
    }
    PlanPixels pixels;
    const unsigned error = ConvertForPlan(s.image(), plan, threads_, &pixels);
    if (threads_.Cancelled()) return false;
    if (error != 0 || pixels.mode.info_png.color.colortype != LCT_PALETTE) return true;
    const size_t index = s.plans.size();
    s.plans.push_back(std::move(plan));
    s.modes.emplace_back();
    lodepng_color_mode_copy(&s.modes.back().info_png.color, &pixels.mode.info_png.color);
    s.plan_pixels.push_back(std::move(pixels));
    for (ZopfliPNGFilterStrategy strategy : kInterlacedStrategies) reversed->trials.push_back({smallest.image, index, strategy});
    return true;
  }

  // The reversed palette's trials ranked with libdeflate 12 and the smallest
  // few of those encoded by `final_deflate`; all_ untouched, so that it runs
  // beside the judging of the rows.
  void EncodeReversedPalette(const StageDeflate& final_deflate, ReversedPalette* reversed) {
    if (reversed->trials.empty()) return;
    PrepareBruteForce(searches_, reversed->trials, false, threads_);
    if (threads_.Cancelled()) return;
    reversed->ranked = EncodeTrials(searches_, reversed->trials, false, {12, settings_, LibdeflatePieces::kWhole},
                                    threads_, kRankingKept);
    if (threads_.Cancelled()) return;
    for (size_t k : Ranked(reversed->ranked)) {
      if (reversed->best.size() < kRankingKept) reversed->best.push_back(reversed->trials[k]);
    }
    if (!reversed->best.empty()) reversed->refined = EncodeTrials(searches_, reversed->best, false, final_deflate, threads_);
  }

  // `smallest`'s plan written interlaced by each strategy, ranked with
  // libdeflate 12, and the smallest of those by `final_deflate`; every
  // encoding a candidate.
  bool RefineInterlaced(const SearchTrial& smallest, const StageDeflate& final_deflate) {
    std::vector<SearchTrial> trials;
    // LodePNG's brute force, row after row on one thread, only below the
    // size whose brute force the search bands.
    const bool brute = !searches_[smallest.image].banded_brute;
    for (ZopfliPNGFilterStrategy s : kInterlacedStrategies) {
      if (s != kStrategyBruteForce || brute) trials.push_back({smallest.image, smallest.plan, s, true});
    }
    std::vector<Encoding> ranked = EncodeTrials(searches_, trials, false, {12, settings_, LibdeflatePieces::kWhole},
                                                threads_, kRankingKept);
    if (threads_.Cancelled()) return false;
    const std::vector<SearchTrial> best = SmallestPerImage(searches_.size(), trials, ranked);
    for (Encoding& e : ranked) {
      if (e.error == 0 && !e.png.empty()) all_.push_back(std::move(e));
    }
    if (best.empty()) return true;
    return Keep(EncodeTrials(searches_, best, false, final_deflate, threads_));
  }

  // Keeps the one encoding of a stage of one trial; false once the job is
  // cancelled or past its deadline.
  bool Keep(std::vector<Encoding> one) {
    all_.push_back(std::move(one[0]));
    return !threads_.Cancelled();
  }

  int Finish(std::vector<PngBytes>* candidates) {
    const std::vector<size_t> order = Ranked(all_);
    // An encoding that stopped short would have succeeded: none was of use.
    const bool any_too_long =
        std::any_of(all_.begin(), all_.end(), [](const Encoding& e) { return e.error == kDeflateTooLong; });
    if (order.empty() && any_too_long) return 0;
    if (order.empty()) return static_cast<int>(all_.empty() ? 1 : all_[0].error);
    Collect(all_, order, origpng_, settings_, candidates);
    return 0;
  }

  // The encodings finished when the search stopped, unless the job was cancelled.
  int Stopped(std::vector<PngBytes>* candidates) {
    if (threads_.Aborted()) return kCancelled;
    Collect(all_, Ranked(all_), origpng_, settings_, candidates);
    return kTimedOut;
  }

  const PngBytes& origpng_;
  const ZopfliPNGOptions& settings_;
  const SearchRecipe& recipe_;
  const JobThreads& threads_;
  SearchSteps steps_;
  const size_t useful_below_;
  const DecodedImage* decoded_ = nullptr;
  unsigned error_ = 0;
  std::vector<ImageSearch> searches_;
  std::vector<SearchTrial> trials_;
  std::vector<Encoding> ranking_;
  // The trials zopfli encoded in the refining and their encodings (their
  // sizes only, where zopfli did the refining itself), for the final step.
  std::vector<SearchTrial> zopfli_trials_;
  std::vector<Encoding> zopfli_set_;
  // The encodings made, every stage's; at the job's deadline the search ends
  // with those finished by then.
  std::vector<Encoding> all_;
};

}  // namespace

int SearchSmallest(const PngBytes& origpng, const ZopfliPNGOptions& settings, const SearchRecipe& recipe,
                   const JobThreads& threads, std::vector<PngBytes>* candidates, const DecodedImage* decoded,
                   const SearchSteps& steps, size_t useful_below) {
  return StillSearch(origpng, settings, recipe, threads, steps, useful_below).Run(decoded, candidates);
}

}  // namespace tightpng

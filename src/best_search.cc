// The exhaustive search behind the `best` option: many encodings of one
// image, ranked cheaply and refined where it pays. No Node-API; runs on the
// job's thread, its encodings spread over the job's threads.
//
// Every choice is made on sizes after a whole stage is done, with ties to the
// earlier encoding, so the candidates never depend on the thread count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "lodepng/lodepng_util.h"

#include "tightpng.h"

void KeepChunks(const std::vector<unsigned char>& origpng, const std::vector<std::string>& keepnames,
                std::vector<unsigned char>* png);

namespace tightpng {

namespace {

constexpr ZopfliPNGFilterStrategy kAllStrategies[] = {
    kStrategyZero, kStrategyOne,     kStrategyTwo,         kStrategyThree,      kStrategyFour,
    kStrategyMinSum, kStrategyEntropy, kStrategyPredefined, kStrategyBruteForce,
};

// How many of the ranked encodings are made again at the set iterations, and
// the factor of iterations for the smallest of those.
constexpr size_t kRefined = 3;
constexpr int kFinalIterationFactor = 4;

struct Trial {
  size_t image;
  size_t plan;
  ZopfliPNGFilterStrategy strategy;
};

struct Encoding {
  PngBytes png;
  unsigned error = 0;
};

// The image's colours in order of first appearance, with how often each is
// used; empty when there are more than 256.
struct ColourCount {
  uint32_t rgba;
  size_t count;
  size_t first;
};

std::vector<ColourCount> CountColours(const DecodedImage& image) {
  std::unordered_map<uint32_t, size_t> index;
  std::vector<ColourCount> colours;
  const size_t pixels = static_cast<size_t>(image.w) * image.h;
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned char* p = &image.pixels[i * 4];
    const uint32_t rgba = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    auto found = index.find(rgba);
    if (found == index.end()) {
      if (colours.size() == 256) return {};
      index.emplace(rgba, colours.size());
      colours.push_back({rgba, 1, i});
    } else {
      ++colours[found->second].count;
    }
  }
  return colours;
}

ColourPlan PalettePlan(const std::vector<ColourCount>& colours) {
  ColourPlan plan;
  plan.kind = ColourPlan::kPalette;
  for (const ColourCount& c : colours) {
    for (int shift : {24, 16, 8, 0}) plan.palette.push_back(static_cast<unsigned char>(c.rgba >> shift));
  }
  return plan;
}

unsigned Alpha(uint32_t rgba) { return rgba & 0xffu; }
unsigned Luma(uint32_t rgba) { return 299u * (rgba >> 24) + 587u * ((rgba >> 16) & 0xffu) + 114u * ((rgba >> 8) & 0xffu); }

// The palette in the input's own order when it has one, else in order of
// first appearance, as LodePNG builds it.
ColourPlan OriginalOrderPlan(const DecodedImage& image, const std::vector<ColourCount>& by_appearance) {
  const LodePNGColorMode& input = image.state.info_png.color;
  if (input.colortype != LCT_PALETTE) return PalettePlan(by_appearance);
  ColourPlan plan;
  plan.kind = ColourPlan::kPalette;
  plan.palette.assign(input.palette, input.palette + input.palettesize * 4);
  return plan;
}

// Ways to store the image's colours worth a try beside the optimiser's own:
// the input's colour type, and for at most 256 colours of 8 bits palettes in
// three orders (the original one; most used first; darkest first), with
// translucent entries first so that the tRNS chunk stays short, both packed
// and at 8 bits per pixel, whose byte-aligned rows deflate better at times.
// A kept chunk stored in the input's colour type leaves only the optimiser's
// way.
std::vector<ColourPlan> ColourPlansFor(const DecodedImage& image) {
  std::vector<ColourPlan> plans(1);
  if (image.keep_colortype) return plans;
  plans.emplace_back();
  plans.back().kind = ColourPlan::kInput;
  if (image.bit16) return plans;
  std::vector<ColourCount> colours = CountColours(image);
  if (colours.empty()) return plans;
  const bool packed = colours.size() <= 16;
  auto add = [&](ColourPlan plan) {
    if (packed) {
      plans.push_back(plan);
      plan.palette_bits = 8;
    }
    plans.push_back(std::move(plan));
  };
  add(OriginalOrderPlan(image, colours));
  auto opaque_last = [](const ColourCount& a, const ColourCount& b) {
    return (Alpha(a.rgba) == 255) < (Alpha(b.rgba) == 255);
  };
  std::stable_sort(colours.begin(), colours.end(), [&](const ColourCount& a, const ColourCount& b) {
    if (opaque_last(a, b) || opaque_last(b, a)) return opaque_last(a, b);
    return a.count > b.count;
  });
  add(PalettePlan(colours));
  std::stable_sort(colours.begin(), colours.end(), [&](const ColourCount& a, const ColourCount& b) {
    if (opaque_last(a, b) || opaque_last(b, a)) return opaque_last(a, b);
    if (Luma(a.rgba) != Luma(b.rgba)) return Luma(a.rgba) < Luma(b.rgba);
    return a.first < b.first;
  });
  add(PalettePlan(colours));
  return plans;
}

// Drops the plans that would write what an earlier plan writes, judged from a
// quick encoding of each (strategy zero, LodePNG's deflate, the plan's first
// colour mode only): the same bytes there mean the same colour mode and
// palette. Gives the colour mode each kept plan writes, read back from it.
unsigned KeepDistinctPlans(const DecodedImage& image, const JobThreads& threads, std::vector<ColourPlan>& plans,
                           std::vector<lodepng::State>& modes) {
  std::vector<Encoding> quick(plans.size());
  ParallelFor(threads, plans.size(), [&](size_t i) {
    EncodeOverrides first_mode;
    first_mode.single_mode = true;
    quick[i].error = EncodeCandidate(image, plans[i], kStrategyZero, nullptr, 8192, threads, &quick[i].png, first_mode);
  });
  if (quick[0].error != 0) return quick[0].error;
  std::vector<ColourPlan> kept;
  std::vector<const PngBytes*> kept_quick;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (quick[i].error != 0) continue;
    bool repeated = false;
    for (size_t k = 0; k < kept.size() && !repeated; ++k) repeated = quick[i].png == *kept_quick[k];
    if (repeated) continue;
    kept.push_back(std::move(plans[i]));
    kept_quick.push_back(&quick[i].png);
  }
  plans.swap(kept);
  modes.assign(plans.size(), lodepng::State());
  std::vector<unsigned> errors(plans.size(), 0);
  ParallelFor(threads, plans.size(), [&](size_t i) {
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    errors[i] = lodepng::decode(pixels, w, h, modes[i], *kept_quick[i]);
  });
  for (unsigned e : errors) {
    if (e != 0) return e;
  }
  return 0;
}

ZopfliPNGOptions WithIterations(const ZopfliPNGOptions& settings, int small, int large) {
  ZopfliPNGOptions copy = settings;
  copy.num_iterations = small;
  copy.num_iterations_large = large;
  return copy;
}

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

// A filter chooser LodePNG lacks: the smallest sum of the filtered bytes read
// as signed values, for every filter type alike (LodePNG's minimum sum reads
// type 0's bytes unsigned). Its own strategy value, past zopflipng's.
constexpr ZopfliPNGFilterStrategy kSignedSum = kNumFilterStrategies;

unsigned char PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// The filtered byte at `i` of a row for filter `type`; `prev` is the row
// above (zeros for the first), `bytewidth` the bytes of a whole pixel.
unsigned char Filtered(int type, const unsigned char* row, const unsigned char* prev, size_t i, size_t bytewidth) {
  const int a = i >= bytewidth ? row[i - bytewidth] : 0;
  const int b = prev[i];
  const int c = i >= bytewidth ? prev[i - bytewidth] : 0;
  int predicted = 0;
  switch (type) {
    case 1: predicted = a; break;
    case 2: predicted = b; break;
    case 3: predicted = (a + b) / 2; break;
    case 4: predicted = PaethPredictor(a, b, c); break;
    default: break;
  }
  return static_cast<unsigned char>(row[i] - predicted);
}

// The chooser's filter type for every row of `image` written in `mode`;
// empty for modes of fewer than 8 bits per pixel, whose rows it leaves alone.
std::vector<unsigned char> SignedSumFilters(const DecodedImage& image, const LodePNGColorMode& mode) {
  const unsigned bpp = lodepng_get_bpp(&mode);
  if (bpp < 8) return {};
  std::vector<unsigned char> raw(lodepng_get_raw_size(image.w, image.h, &mode));
  LodePNGColorMode from = lodepng_color_mode_make(LCT_RGBA, image.bit16 ? 16 : 8);
  if (lodepng_convert(raw.data(), image.pixels.data(), &mode, &from, image.w, image.h) != 0) return {};
  const size_t bytewidth = bpp / 8;
  const size_t linebytes = static_cast<size_t>(image.w) * bytewidth;
  const std::vector<unsigned char> zeros(linebytes, 0);
  std::vector<unsigned char> types(image.h);
  for (unsigned y = 0; y < image.h; ++y) {
    const unsigned char* row = &raw[y * linebytes];
    const unsigned char* prev = y > 0 ? &raw[(y - 1) * linebytes] : zeros.data();
    size_t best = 0;
    for (int type = 0; type < 5; ++type) {
      size_t sum = 0;
      for (size_t i = 0; i < linebytes; ++i) sum += static_cast<size_t>(std::abs(static_cast<signed char>(Filtered(type, row, prev, i, bytewidth))));
      if (type == 0 || sum < best) {
        best = sum;
        types[y] = static_cast<unsigned char>(type);
      }
    }
  }
  return types;
}

// One image being searched: its colour plans and the modes they write, and
// for a large image the sample of rows it is ranked on.
struct ImageSearch {
  DecodedImage image;
  std::vector<ColourPlan> plans;
  std::vector<lodepng::State> modes;
  bool banded_brute = false;
  bool sampled = false;
  std::vector<RowRange> sample_rows;
  DecodedImage sample;
  std::vector<unsigned char> sample_predefined;
  // Brute force's filter types per plan, for the whole image and the sample;
  // empty until needed.
  std::vector<std::vector<unsigned char>> brute_full;
  std::vector<std::vector<unsigned char>> brute_sample;
  // The signed-sum chooser's types per plan, likewise; empty where it does
  // not apply.
  std::vector<std::vector<unsigned char>> signed_full;
  std::vector<std::vector<unsigned char>> signed_sample;
};

// The signed-sum chooser's types for every plan, on the whole image and on
// its sample.
void PrepareSignedSum(ImageSearch& s, const JobThreads& threads) {
  s.signed_full.assign(s.plans.size(), {});
  s.signed_sample.assign(s.plans.size(), {});
  ParallelFor(threads, s.plans.size(), [&](size_t p) {
    s.signed_full[p] = SignedSumFilters(s.image, s.modes[p].info_png.color);
    if (s.sampled && !s.signed_full[p].empty()) s.signed_sample[p] = RowsOf(s.signed_full[p], 1, s.sample_rows);
  });
}

void PrepareSample(ImageSearch& s) {
  for (unsigned y = 0; y < s.image.h; y += kSampleBand * kSampleEvery) {
    s.sample_rows.push_back({y, std::min(s.image.h, y + kSampleBand)});
  }
  s.sample = RowsOf(s.image, s.sample_rows);
  std::vector<unsigned char> predefined;
  lodepng::getFilterTypes(predefined, *s.image.original);
  if (predefined.size() == s.image.h) s.sample_predefined = RowsOf(predefined, 1, s.sample_rows);
}

// The images to search: the one the settings give and, under a lossy
// setting, the lossless one too, so that allowing loss never costs bytes.
unsigned DecodeImages(const PngBytes& origpng, const ZopfliPNGOptions& settings, std::vector<ImageSearch>& searches) {
  searches.resize(settings.lossy_transparent || settings.lossy_8bit ? 2 : 1);
  unsigned error = DecodeForOptimiser(origpng, settings, searches[0].image);
  if (!error && searches.size() == 2) {
    ZopfliPNGOptions lossless = settings;
    lossless.lossy_transparent = false;
    lossless.lossy_8bit = false;
    error = DecodeForOptimiser(origpng, lossless, searches[1].image);
  }
  return error;
}

// Makes sure brute force's filter types exist for the trials' plans, on the
// sample when `ranking` a sampled image, else on the whole image.
void PrepareBruteForce(std::vector<ImageSearch>& searches, const std::vector<Trial>& trials, bool ranking,
                       const JobThreads& threads) {
  for (const Trial& t : trials) {
    if (t.strategy != kStrategyBruteForce) continue;
    ImageSearch& s = searches[t.image];
    if (!s.banded_brute) continue;
    const bool on_sample = ranking && s.sampled;
    auto& cache = on_sample ? s.brute_sample : s.brute_full;
    cache.resize(s.plans.size());
    if (!cache[t.plan].empty()) continue;
    const std::vector<RowRange> rows = on_sample ? s.sample_rows : std::vector<RowRange>{{0, s.image.h}};
    cache[t.plan] = BruteForceRows(s.image, s.modes[t.plan].info_png.color, rows, threads);
  }
}

// Encodes `trials` at once with `zopfli`'s iterations; when `ranking`, a
// sampled image's trials encode its sample in the mode of the whole.
std::vector<Encoding> EncodeTrials(const std::vector<ImageSearch>& searches, const std::vector<Trial>& trials,
                                   bool ranking, const ZopfliPNGOptions& zopfli, const JobThreads& threads) {
  std::vector<Encoding> out(trials.size());
  ParallelFor(threads, trials.size(), [&](size_t i) {
    const Trial& t = trials[i];
    const ImageSearch& s = searches[t.image];
    const bool on_sample = ranking && s.sampled;
    EncodeOverrides overrides;
    if (on_sample) overrides.mode = &s.modes[t.plan].info_png.color;
    if (t.strategy == kStrategyBruteForce && s.banded_brute) {
      const auto& cache = on_sample ? s.brute_sample : s.brute_full;
      overrides.row_filters = &cache[t.plan];
    } else if (t.strategy == kStrategyPredefined && on_sample) {
      overrides.row_filters = &s.sample_predefined;
    } else if (t.strategy == kSignedSum) {
      overrides.row_filters = on_sample ? &s.signed_sample[t.plan] : &s.signed_full[t.plan];
    }
    out[i].error = EncodeCandidate(on_sample ? s.sample : s.image, s.plans[t.plan], t.strategy, &zopfli, 32768,
                                   threads, &out[i].png, overrides);
  });
  return out;
}

// Indices of the successful encodings, smallest first, ties in order.
std::vector<size_t> Ranked(const std::vector<Encoding>& encodings) {
  std::vector<size_t> order;
  for (size_t i = 0; i < encodings.size(); ++i) {
    if (encodings[i].error == 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return encodings[a].png.size() < encodings[b].png.size(); });
  return order;
}

// For each image, its few smallest trials in the ranking and what the
// optimiser itself would encode with these settings (the first plan, with the
// strategy the quick trials choose or with each strategy given), each once,
// in that order.
std::vector<Trial> RefinedTrials(const std::vector<ImageSearch>& searches, const std::vector<Trial>& trials,
                                 const std::vector<Encoding>& ranking, const ZopfliPNGOptions& settings,
                                 const JobThreads& threads) {
  const std::vector<size_t> ranked = Ranked(ranking);
  std::vector<Trial> refined;
  auto add = [&](const Trial& t) {
    for (const Trial& r : refined) {
      if (r.image == t.image && r.plan == t.plan && r.strategy == t.strategy) return;
    }
    refined.push_back(t);
  };
  for (size_t i = 0; i < searches.size(); ++i) {
    size_t taken = 0;
    for (size_t k = 0; k < ranked.size() && taken < kRefined; ++k) {
      if (trials[ranked[k]].image != i) continue;
      add(trials[ranked[k]]);
      ++taken;
    }
    if (!settings.auto_filter_strategy) {
      for (ZopfliPNGFilterStrategy s : settings.filter_strategies) add({i, 0, s});
      continue;
    }
    ZopfliPNGFilterStrategy chosen = kStrategyZero;
    if (ChooseStrategyByTrials(searches[i].image, threads, &chosen) == 0) add({i, 0, chosen});
  }
  return refined;
}

// Each image's smallest encoding among `trials`.
std::vector<Trial> SmallestPerImage(size_t images, const std::vector<Trial>& trials, const std::vector<Encoding>& encodings) {
  std::vector<Trial> smallest;
  for (size_t i = 0; i < images; ++i) {
    size_t pick = encodings.size();
    for (size_t k = 0; k < encodings.size(); ++k) {
      if (trials[k].image != i || encodings[k].error != 0) continue;
      if (pick == encodings.size() || encodings[k].png.size() < encodings[pick].png.size()) pick = k;
    }
    if (pick != encodings.size()) smallest.push_back(trials[pick]);
  }
  return smallest;
}

}  // namespace

int SearchSmallest(const PngBytes& origpng, const ZopfliPNGOptions& settings, const JobThreads& threads,
                   std::vector<PngBytes>* candidates) {
  std::vector<ImageSearch> searches;
  unsigned error = DecodeImages(origpng, settings, searches);
  if (error) return static_cast<int>(error);
  for (ImageSearch& s : searches) {
    s.plans = ColourPlansFor(s.image);
    error = KeepDistinctPlans(s.image, threads, s.plans, s.modes);
    if (threads.Cancelled()) return kCancelled;
    if (error) return static_cast<int>(error);
    const size_t pixels = static_cast<size_t>(s.image.w) * s.image.h;
    s.banded_brute = pixels >= kBandedBruteFromPixels;
    s.sampled = pixels >= kSampleFromPixels;
    if (s.sampled) PrepareSample(s);
  }

  // Every strategy and the signed-sum chooser, or the strategies given.
  std::vector<ZopfliPNGFilterStrategy> strategies(std::begin(kAllStrategies), std::end(kAllStrategies));
  if (!settings.auto_filter_strategy) strategies = settings.filter_strategies;
  std::vector<Trial> trials;
  for (size_t i = 0; i < searches.size(); ++i) {
    if (settings.auto_filter_strategy) PrepareSignedSum(searches[i], threads);
    for (size_t p = 0; p < searches[i].plans.size(); ++p) {
      for (ZopfliPNGFilterStrategy s : strategies) trials.push_back({i, p, s});
      if (settings.auto_filter_strategy && !searches[i].signed_full[p].empty()) trials.push_back({i, p, kSignedSum});
    }
  }

  // Ranked at one iteration (a large image on its sample, whose encodings
  // are then no candidates).
  PrepareBruteForce(searches, trials, true, threads);
  if (threads.Cancelled()) return kCancelled;
  std::vector<Encoding> ranking = EncodeTrials(searches, trials, true, WithIterations(settings, 1, 1), threads);
  if (threads.Cancelled()) return kCancelled;
  std::vector<Encoding> all;
  for (size_t k = 0; k < trials.size(); ++k) {
    if (!searches[trials[k].image].sampled) all.push_back(ranking[k]);
  }

  const bool one_iteration = settings.num_iterations == 1 && settings.num_iterations_large == 1;
  const bool any_sampled = std::any_of(searches.begin(), searches.end(), [](const ImageSearch& s) { return s.sampled; });
  if (!one_iteration || any_sampled) {
    // The smallest and the optimiser's own at the set iterations, then each
    // image's smallest of those at several times as many.
    const std::vector<Trial> refined = RefinedTrials(searches, trials, ranking, settings, threads);
    PrepareBruteForce(searches, refined, false, threads);
    if (threads.Cancelled()) return kCancelled;
    std::vector<Encoding> set = EncodeTrials(searches, refined, false, settings, threads);
    if (threads.Cancelled()) return kCancelled;
    std::vector<Encoding> final_set;
    if (!one_iteration) {
      // Below the sampling size zopfli's count for small inputs serves large
      // ones too: such an image costs seconds, and the bytes pay for it.
      for (const Trial& t : SmallestPerImage(searches.size(), refined, set)) {
        const int small = settings.num_iterations * kFinalIterationFactor;
        const int large = searches[t.image].sampled ? settings.num_iterations_large * kFinalIterationFactor : small;
        std::vector<Encoding> one = EncodeTrials(searches, {t}, false, WithIterations(settings, small, large), threads);
        if (threads.Cancelled()) return kCancelled;
        final_set.push_back(std::move(one[0]));
      }
    }
    for (Encoding& e : set) all.push_back(std::move(e));
    for (Encoding& e : final_set) all.push_back(std::move(e));
  }

  std::vector<size_t> order = Ranked(all);
  if (order.empty()) return static_cast<int>(all.empty() ? 1 : all[0].error);
  for (size_t i : order) {
    PngBytes png = std::move(all[i].png);
    if (!settings.keepchunks.empty()) KeepChunks(origpng, settings.keepchunks, &png);
    candidates->push_back(std::move(png));
  }
  return 0;
}

}  // namespace tightpng

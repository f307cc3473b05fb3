// The exhaustive search behind the `best` option: many encodings of one
// image, ranked cheaply and refined where it pays. No Node-API; runs on the
// job's thread, its encodings spread over the job's threads.
//
// Every choice is made on sizes after a whole stage is done, with ties to the
// earlier encoding, so the candidates never depend on the thread count.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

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
// quick encoding of each (strategy zero, LodePNG's deflate): the same bytes
// there mean the same colour mode and palette.
void DropRepeatedPlans(const DecodedImage& image, const JobThreads& threads, std::vector<ColourPlan>& plans) {
  std::vector<Encoding> quick(plans.size());
  ParallelFor(threads, plans.size(), [&](size_t i) {
    quick[i].error = EncodeCandidate(image, plans[i], kStrategyZero, nullptr, 8192, threads, &quick[i].png);
  });
  std::vector<ColourPlan> kept;
  std::vector<const PngBytes*> kept_quick;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (quick[i].error != 0 && i != 0) continue;
    bool repeated = false;
    for (size_t k = 0; k < kept.size() && !repeated; ++k) {
      repeated = quick[i].error == 0 && quick[i].png == *kept_quick[k];
    }
    if (repeated) continue;
    kept.push_back(std::move(plans[i]));
    kept_quick.push_back(&quick[i].png);
  }
  plans.swap(kept);
}

ZopfliPNGOptions WithIterations(const ZopfliPNGOptions& settings, int small, int large) {
  ZopfliPNGOptions copy = settings;
  copy.num_iterations = small;
  copy.num_iterations_large = large;
  return copy;
}

// The images to search: the one the settings give and, under a lossy
// setting, the lossless one too, so that allowing loss never costs bytes.
unsigned DecodeImages(const PngBytes& origpng, const ZopfliPNGOptions& settings, std::vector<DecodedImage>& images) {
  images.resize(settings.lossy_transparent || settings.lossy_8bit ? 2 : 1);
  unsigned error = DecodeForOptimiser(origpng, settings, images[0]);
  if (!error && images.size() == 2) {
    ZopfliPNGOptions lossless = settings;
    lossless.lossy_transparent = false;
    lossless.lossy_8bit = false;
    error = DecodeForOptimiser(origpng, lossless, images[1]);
  }
  return error;
}

// Encodes `trials` at once with `zopfli`'s iterations.
std::vector<Encoding> EncodeTrials(const std::vector<DecodedImage>& images,
                                   const std::vector<std::vector<ColourPlan>>& plans, const std::vector<Trial>& trials,
                                   const ZopfliPNGOptions& zopfli, const JobThreads& threads) {
  std::vector<Encoding> out(trials.size());
  ParallelFor(threads, trials.size(), [&](size_t i) {
    const Trial& t = trials[i];
    out[i].error = EncodeCandidate(images[t.image], plans[t.image][t.plan], t.strategy, &zopfli, 32768, threads,
                                   &out[i].png);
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

// For each image, its few smallest trials at one iteration and what the
// optimiser itself would encode with these settings (the first plan, with the
// strategy the quick trials choose or with each strategy given), each once,
// in that order.
std::vector<Trial> RefinedTrials(const std::vector<DecodedImage>& images, const std::vector<Trial>& trials,
                                 const std::vector<Encoding>& ranked_at_one, const ZopfliPNGOptions& settings,
                                 const JobThreads& threads) {
  const std::vector<size_t> ranked = Ranked(ranked_at_one);
  std::vector<Trial> refined;
  auto add = [&](const Trial& t) {
    for (const Trial& r : refined) {
      if (r.image == t.image && r.plan == t.plan && r.strategy == t.strategy) return;
    }
    refined.push_back(t);
  };
  for (size_t i = 0; i < images.size(); ++i) {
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
    if (ChooseStrategyByTrials(images[i], threads, &chosen) == 0) add({i, 0, chosen});
  }
  return refined;
}

}  // namespace

int SearchSmallest(const PngBytes& origpng, const ZopfliPNGOptions& settings, const JobThreads& threads,
                   std::vector<PngBytes>* candidates) {
  std::vector<DecodedImage> images;
  const unsigned decode_error = DecodeImages(origpng, settings, images);
  if (decode_error) return static_cast<int>(decode_error);

  std::vector<std::vector<ColourPlan>> plans(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    plans[i] = ColourPlansFor(images[i]);
    DropRepeatedPlans(images[i], threads, plans[i]);
  }
  if (threads.Cancelled()) return kCancelled;

  std::vector<ZopfliPNGFilterStrategy> strategies(std::begin(kAllStrategies), std::end(kAllStrategies));
  if (!settings.auto_filter_strategy) strategies = settings.filter_strategies;
  std::vector<Trial> trials;
  for (size_t i = 0; i < images.size(); ++i) {
    for (size_t p = 0; p < plans[i].size(); ++p) {
      for (ZopfliPNGFilterStrategy s : strategies) trials.push_back({i, p, s});
    }
  }

  // Ranked at one iteration.
  std::vector<Encoding> all = EncodeTrials(images, plans, trials, WithIterations(settings, 1, 1), threads);
  if (threads.Cancelled()) return kCancelled;
  const bool one_iteration = settings.num_iterations == 1 && settings.num_iterations_large == 1;
  if (!one_iteration) {
    std::vector<Trial> refined = RefinedTrials(images, trials, all, settings, threads);
    if (threads.Cancelled()) return kCancelled;
    std::vector<Encoding> set = EncodeTrials(images, plans, refined, settings, threads);
    if (threads.Cancelled()) return kCancelled;
    // Each image's smallest refined encoding at several times the iterations.
    std::vector<Trial> last;
    for (size_t i = 0; i < images.size(); ++i) {
      size_t pick = set.size();
      for (size_t k = 0; k < set.size(); ++k) {
        if (refined[k].image != i || set[k].error != 0) continue;
        if (pick == set.size() || set[k].png.size() < set[pick].png.size()) pick = k;
      }
      if (pick != set.size()) last.push_back(refined[pick]);
    }
    const ZopfliPNGOptions more = WithIterations(settings, settings.num_iterations * kFinalIterationFactor,
                                                 settings.num_iterations_large * kFinalIterationFactor);
    std::vector<Encoding> final_set = EncodeTrials(images, plans, last, more, threads);
    if (threads.Cancelled()) return kCancelled;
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

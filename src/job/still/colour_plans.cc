// The colour plans a search tries: the input's colour type, opaque grey at
// each depth that holds the image, and palettes of its colours in several
// orders at their depths. No host code; runs on the job's thread, its quick
// rankings on the job's threads.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "still/pieces.h"
#include "still/still.h"

namespace tightpng {

namespace {

// Pixels between two asks of the stop in a pass over the image.
constexpr size_t kPixelsBetweenAsks = 65536;

// The image's colours in order of first appearance, with how often each is
// used, and each pixel's index among them; empty when there are more than 256
// or once the job is cancelled.
struct ColourCount {
  uint32_t rgba;
  size_t count;
  size_t first;
};

struct ColourTable {
  std::vector<ColourCount> colours;
  std::vector<unsigned char> indices;
};

ColourTable CountColours(const DecodedImage& image, const JobThreads& threads) {
  std::unordered_map<uint32_t, size_t> index;
  ColourTable table;
  const size_t pixels = static_cast<size_t>(image.w) * image.h;
  // Filled as it goes: an image of many colours stops early, before a
  // whole-image buffer is touched.
  table.indices.reserve(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    if (i % kPixelsBetweenAsks == 0 && threads.Cancelled()) return {};
    const unsigned char* p = &image.pixels[i * 4];
    const uint32_t rgba = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    auto found = index.find(rgba);
    if (found == index.end()) {
      if (table.colours.size() == 256) return {};
      found = index.emplace(rgba, table.colours.size()).first;
      table.colours.push_back({rgba, 0, i});
    }
    ++table.colours[found->second].count;
    table.indices.push_back(static_cast<unsigned char>(found->second));
  }
  return table;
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

ColourPlan OrderedPlan(const std::vector<ColourCount>& colours, const std::vector<size_t>& order) {
  std::vector<ColourCount> ordered;
  for (size_t i : order) ordered.push_back(colours[i]);
  return PalettePlan(ordered);
}

// The palette orders worth a try, in this order: the input's own; most used
// first and darkest first, both with translucent entries first so that the
// tRNS chunk stays short; a nearest-neighbour walk from the most used
// colour; the order that keeps neighbouring pixels' indices close.
std::vector<ColourPlan> PaletteOrders(const DecodedImage& image, ColourTable table, const SearchSteps& steps) {
  std::vector<ColourPlan> orders;
  std::vector<ColourCount>& colours = table.colours;
  orders.push_back(OriginalOrderPlan(image, colours));
  std::vector<uint32_t> rgba;
  std::vector<size_t> counts;
  for (const ColourCount& c : colours) rgba.push_back(c.rgba), counts.push_back(c.count);
  ColourPlan walk, neighbours;
  if (steps.new_orders) {
    walk = OrderedPlan(colours, NearestNeighbourOrder(rgba, counts));
    neighbours = OrderedPlan(colours, NeighbourIndexOrder(table.indices, image.w, image.h, counts));
  }
  auto opaque_last = [](const ColourCount& a, const ColourCount& b) {
    return (Alpha(a.rgba) == 255) < (Alpha(b.rgba) == 255);
  };
  std::stable_sort(colours.begin(), colours.end(), [&](const ColourCount& a, const ColourCount& b) {
    if (opaque_last(a, b) || opaque_last(b, a)) return opaque_last(a, b);
    return a.count > b.count;
  });
  orders.push_back(PalettePlan(colours));
  std::stable_sort(colours.begin(), colours.end(), [&](const ColourCount& a, const ColourCount& b) {
    if (opaque_last(a, b) || opaque_last(b, a)) return opaque_last(a, b);
    if (Luma(a.rgba) != Luma(b.rgba)) return Luma(a.rgba) < Luma(b.rgba);
    return a.first < b.first;
  });
  orders.push_back(PalettePlan(colours));
  if (steps.new_orders) {
    orders.push_back(walk);
    orders.push_back(neighbours);
  }
  return orders;
}

// libdeflate's level for ranking palette orders: quick, and close enough to
// zopfli's ranking of them.
constexpr int kOrderRankLevel = 6;

// `orders` without repeats, smallest first by a quick encoding of each (the
// smaller of no filter and the minimum sum, libdeflate at kOrderRankLevel),
// ties in the given order.
std::vector<ColourPlan> RankPaletteOrders(const DecodedImage& image, std::vector<ColourPlan> orders,
                                          const JobThreads& threads) {
  std::vector<ColourPlan> distinct;
  for (ColourPlan& o : orders) {
    bool repeated = false;
    for (const ColourPlan& d : distinct) repeated = repeated || d.palette == o.palette;
    if (!repeated) distinct.push_back(std::move(o));
  }
  const ZopfliPNGFilterStrategy strategies[] = {kStrategyZero, kStrategyMinSum};
  struct QuickEncoding {
    PngBytes png;
    unsigned error = 0;
  };
  // Each order's pixels converted once, for both of its encodings.
  std::vector<PlanPixels> pixels(distinct.size());
  std::vector<unsigned> converted(distinct.size());
  ParallelFor(threads, distinct.size(), [&](size_t i) { converted[i] = ConvertForPlan(image, distinct[i], threads, &pixels[i]); });
  std::vector<QuickEncoding> quick(distinct.size() * 2);
  ParallelFor(threads, quick.size(), [&](size_t i) {
    EncodeOverrides fast;
    fast.single_mode = true;
    fast.libdeflate_level = kOrderRankLevel;
    if (converted[i / 2] == 0) fast.plan_pixels = &pixels[i / 2];
    quick[i].error = EncodeCandidate(image, distinct[i / 2], strategies[i % 2], nullptr, 32768, threads, &quick[i].png, fast);
  });
  auto size_of = [&](size_t plan) {
    size_t size = SIZE_MAX;
    for (size_t k = plan * 2; k < plan * 2 + 2; ++k) {
      if (quick[k].error == 0) size = std::min(size, quick[k].png.size());
    }
    return size;
  };
  std::vector<size_t> order(distinct.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return size_of(a) < size_of(b); });
  std::vector<ColourPlan> ranked;
  for (size_t i : order) ranked.push_back(std::move(distinct[i]));
  return ranked;
}

// The fewest bits of grey that hold an opaque grey image, or 0 when it is
// not one or once the job is cancelled.
unsigned FewestGreyBits(const DecodedImage& image, const JobThreads& threads) {
  unsigned bits = 1;
  const size_t pixels = static_cast<size_t>(image.w) * image.h;
  for (size_t i = 0; i < pixels; ++i) {
    if (i % kPixelsBetweenAsks == 0 && threads.Cancelled()) return 0;
    const unsigned char* p = &image.pixels[i * 4];
    if (p[0] != p[1] || p[0] != p[2] || p[3] != 255) return 0;
    while (bits < 8 && p[0] % (255 / ((1u << bits) - 1)) != 0) bits *= 2;
  }
  return bits;
}

// The palette orders that a search tries: how many of the ranked orders, and
// how many of those at every bit depth that holds the image rather than at
// the fewest bits and at 8 (whose byte-aligned rows deflate better at times).
constexpr size_t kOrdersTried = 3;
constexpr size_t kOrdersAtEveryDepth = 1;

}  // namespace

std::vector<ColourPlan> ColourPlansFor(const DecodedImage& image, bool one_order, const SearchSteps& steps,
                                       const JobThreads& threads) {
  std::vector<ColourPlan> plans(1);
  if (image.keep_colortype || image.bit16) {
    if (!image.keep_colortype && !one_order) plans.emplace_back().kind = ColourPlan::kInput;
    return plans;
  }
  if (!one_order) {
    plans.emplace_back().kind = ColourPlan::kInput;
    const unsigned grey_bits = steps.grey_depths ? FewestGreyBits(image, threads) : 0;
    for (unsigned bits = grey_bits; grey_bits != 0 && bits <= 8; bits *= 2) {
      ColourPlan grey;
      grey.kind = ColourPlan::kGrey;
      grey.bits = bits;
      plans.push_back(grey);
    }
  }
  ColourTable table = CountColours(image, threads);
  if (table.colours.empty()) return plans;
  const unsigned fewest = FewestPaletteBits(table.colours.size());
  // The first three orders alone need no ranking: all of them are tried.
  std::vector<ColourPlan> orders = PaletteOrders(image, std::move(table), steps);
  if (steps.new_orders || one_order) orders = RankPaletteOrders(image, std::move(orders), threads);
  if (threads.Cancelled()) return plans;
  if (one_order) {
    plans.push_back(std::move(orders[0]));
    return plans;
  }
  for (size_t k = 0; k < orders.size() && k < kOrdersTried; ++k) {
    for (unsigned bits = fewest; bits <= 8; bits *= 2) {
      if ((k >= kOrdersAtEveryDepth || !steps.every_depth) && bits != fewest && bits != 8) continue;
      ColourPlan plan = orders[k];
      plan.bits = bits;
      plans.push_back(std::move(plan));
    }
  }
  return plans;
}

unsigned KeepDistinctPlans(const DecodedImage& image, const JobThreads& threads, std::vector<ColourPlan>& plans,
                           std::vector<lodepng::State>& modes, std::vector<PlanPixels>& plan_pixels) {
  std::vector<PlanPixels> converted(plans.size());
  std::vector<unsigned> errors(plans.size(), 0);
  ParallelFor(threads, plans.size(),
              [&](size_t i) { errors[i] = ConvertForPlan(image, plans[i], threads, &converted[i]); });
  if (errors[0] != 0) return errors[0];
  std::vector<ColourPlan> kept;
  plan_pixels.clear();
  for (size_t i = 0; i < plans.size(); ++i) {
    if (errors[i] != 0) continue;
    bool repeated = false;
    for (size_t k = 0; k < plan_pixels.size() && !repeated; ++k) {
      repeated = SameColourMode(converted[i].mode.info_png.color, plan_pixels[k].mode.info_png.color);
    }
    if (repeated) continue;
    kept.push_back(std::move(plans[i]));
    plan_pixels.push_back(std::move(converted[i]));
  }
  plans.swap(kept);
  modes.assign(plans.size(), lodepng::State());
  for (size_t i = 0; i < plans.size(); ++i) {
    lodepng_color_mode_copy(&modes[i].info_png.color, &plan_pixels[i].mode.info_png.color);
  }
  return 0;
}

}  // namespace tightpng

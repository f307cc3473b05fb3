// Animated PNGs made smaller: every frame recompressed, one colour mode for
// the whole animation, and frame regions and operations chosen anew where
// every composited canvas stays the same. No Node-API; runs on the job's
// thread, its frames spread over the job's threads.
//
// Every choice is made on sizes after a whole stage is done, with ties to the
// earlier plan or trial, so the candidates never depend on the thread count.
#include <algorithm>
#include <numeric>
#include <memory>
#include <new>

#include "libdeflate.h"
#include "lodepng/lodepng.h"
#include "animation/animation.h"
#include "animation/frames.h"
#include "deflate/deflate.h"
#include "input/input.h"
#include "still/still.h"

void KeepChunks(const std::vector<unsigned char>& origpng, const std::vector<std::string>& keepnames,
                std::vector<unsigned char>* png);

namespace tightpng {

namespace {

using Pixels = std::vector<unsigned char>;

// The input's frames decoded to RGBA, 8 or 16 bits a channel.
struct DecodedFrames {
  std::vector<Pixels> frames;
  Pixels hidden;  // the hidden default image, when there is one
  size_t channel_bytes = 1;
  lodepng::State input;  // the input's own colour mode
};

bool DecodeFrames(const Animation& a, const ZopfliPNGOptions& settings, const JobThreads& threads,
                  DecodedFrames* d) {
  const bool sixteen = a.header[8] == 16 && !settings.lossy_8bit;
  d->channel_bytes = sixteen ? 2 : 1;
  const size_t count = a.frames.size() + (a.default_is_frame ? 0 : 1);
  d->frames.assign(a.frames.size(), Pixels());
  std::vector<unsigned> errors(count, 0);
  ParallelFor(threads, count, [&](size_t i) {
    const bool hidden = i == a.frames.size();
    const unsigned w = hidden ? a.width : a.frames[i].w, h = hidden ? a.height : a.frames[i].h;
    const PngBytes png = FrameAsPng(a, hidden ? a.default_data : a.frames[i].data, w, h);
    unsigned dw = 0, dh = 0;
    Pixels& into = hidden ? d->hidden : d->frames[i];
    errors[i] = DecodeWithinDeclaredSize(png, LCT_RGBA, sixteen ? 16 : 8, into, dw, dh);
    if (errors[i] == 0 && (dw != w || dh != h)) errors[i] = 1;
    if (errors[i] == 0 && settings.lossy_transparent) {
      // A fully transparent pixel shows nothing whatever its colour.
      const size_t pixel = 4 * d->channel_bytes;
      for (size_t p = 0; p + pixel <= into.size(); p += pixel) {
        bool clear = true;
        for (size_t k = 3 * d->channel_bytes; k < pixel; ++k) clear = clear && into[p + k] == 0;
        if (clear) std::fill(into.begin() + static_cast<std::ptrdiff_t>(p),
                             into.begin() + static_cast<std::ptrdiff_t>(p + pixel), 0);
      }
    }
  });
  if (threads.Cancelled()) return false;
  for (unsigned e : errors) {
    if (e != 0) return false;
  }
  Pixels raw;
  unsigned w = 0, h = 0;
  const PngBytes first = FrameAsPng(a, a.frames[0].data, a.frames[0].w, a.frames[0].h);
  return DecodeWithinDeclaredSize(first, d->input, raw, w, h) == 0;
}

// One frame as a plan writes it: where, how, and its RGBA pixels (its own or
// the input's, not copied).
struct PlannedFrame {
  AnimationFrame place;  // without data
  const Pixels* pixels = nullptr;
  Pixels own;
  const Pixels& Data() const { return pixels != nullptr ? *pixels : own; }
};

struct Plan {
  std::vector<PlannedFrame> frames;
};

// The input's frame `i` as it places and draws it, its pixels not copied.
PlannedFrame InputFrame(const Animation& a, const DecodedFrames& d, size_t i) {
  PlannedFrame f;
  const AnimationFrame& in = a.frames[i];
  f.place.x = in.x;
  f.place.y = in.y;
  f.place.w = in.w;
  f.place.h = in.h;
  f.place.delay_num = in.delay_num;
  f.place.delay_den = in.delay_den;
  f.place.dispose = in.dispose;
  f.place.blend = in.blend;
  f.pixels = &d.frames[i];
  return f;
}

Plan AsTheInputHasIt(const Animation& a, const DecodedFrames& d) {
  Plan plan;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    PlannedFrame f = InputFrame(a, d, i);
    plan.frames.push_back(std::move(f));
  }
  return plan;
}

void PutPixel(Pixels& out, uint64_t v, size_t channel_bytes) {
  for (size_t i = 4 * channel_bytes; i-- > 0;) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The frame that turns `before` into `target`: the smallest rectangle holding
// every pixel that changes (the whole canvas with `whole`), drawn either as it
// is (source) or over what is there with the unchanged pixels transparent;
// over where `prefer_over` and both serve. False when neither gives exactly
// `target`: a changed pixel that is a blend cannot be written as a value.
bool ChangeFrame(const Compositor& c, const std::vector<CanvasPixel>& before, const std::vector<CanvasPixel>& target,
                 bool whole, bool prefer_over, bool lossy_transparent, PlannedFrame* frame) {
  const unsigned width = c.Width(), height = c.Height();
  const uint64_t max = c.MaxAlpha();
  unsigned x0 = width, y0 = height, x1 = 0, y1 = 0;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      if (SamePixel(before[i], target[i], max, lossy_transparent)) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  if (whole) {
    x0 = y0 = 0;
    x1 = width;
    y1 = height;
  } else if (x0 >= x1) {
    x0 = y0 = 0;
    x1 = y1 = 1;  // nothing changes; a frame has at least one pixel
  }
  bool source_ok = true, over_ok = true;
  for (unsigned y = y0; y < y1; ++y) {
    for (unsigned x = x0; x < x1; ++x) {
      const size_t i = size_t{y} * width + x;
      const CanvasPixel& t = target[i];
      if (t.blend != 0) source_ok = false;
      if (SamePixel(before[i], t, max, lossy_transparent)) continue;
      const uint64_t ta = t.rgba & max, ba = before[i].rgba & max;
      if (t.blend != 0 || ta == 0 || (ta != max && ba != 0)) over_ok = false;
    }
  }
  if (!source_ok && !over_ok) return false;
  const bool over = over_ok && (prefer_over || !source_ok);
  frame->place.x = x0;
  frame->place.y = y0;
  frame->place.w = x1 - x0;
  frame->place.h = y1 - y0;
  frame->place.blend = over ? kBlendOver : kBlendSource;
  frame->pixels = nullptr;
  frame->own.clear();
  frame->own.reserve(size_t{frame->place.w} * frame->place.h * 4 * c.ChannelBytes());
  for (unsigned y = y0; y < y1; ++y) {
    for (unsigned x = x0; x < x1; ++x) {
      const size_t i = size_t{y} * width + x;
      const bool unchanged = over && SamePixel(before[i], target[i], max, lossy_transparent);
      PutPixel(frame->own, unchanged ? 0 : target[i].rgba, c.ChannelBytes());
    }
  }
  return true;
}

// How a plan of changed frames picks, among the ways of drawing a frame, the
// one to write: the fewest pixels, drawn as they are where that serves, or
// over what is there where that serves; or the fewest bytes that libdeflate
// makes of the frame's pixels, either way.
enum class FrameChoice { kFewestPixelsSource, kFewestPixelsOver, kFewestBytes };

uint64_t EstimatedBytes(const PlannedFrame& frame, libdeflate_compressor* compressor) {
  const Pixels& pixels = frame.Data();
  std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, pixels.size()));
  return libdeflate_deflate_compress(compressor, pixels.data(), pixels.size(), out.data(), out.size());
}

// Frames that change only what changes. For each frame, the way the frame
// before is disposed of is the one after which this frame costs the least
// by `choice`; where no changed rectangle gives the canvas exactly, the
// input's own frame is drawn. False when no way gives every canvas exactly.
bool PlanChanges(const Animation& a, const DecodedFrames& d, FrameChoice choice, bool lossy, Plan* plan) {
  using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;
  Compressor compressor(choice == FrameChoice::kFewestBytes ? libdeflate_alloc_compressor(6) : nullptr,
                        libdeflate_free_compressor);
  if (choice == FrameChoice::kFewestBytes && compressor == nullptr) throw std::bad_alloc();
  Compositor input(a.width, a.height, d.channel_bytes), made(a.width, a.height, d.channel_bytes);
  const uint64_t max = input.MaxAlpha();
  plan->frames.clear();
  for (size_t i = 0; i < a.frames.size(); ++i) {
    input.Draw(a.frames[i], d.frames[i].data());
    const std::vector<CanvasPixel>& target = input.Canvas();
    PlannedFrame best;
    unsigned char best_dispose = kDisposeNone;
    uint64_t best_cost = UINT64_MAX;
    auto consider = [&](PlannedFrame& option, unsigned char dispose) {
      const uint64_t cost = choice == FrameChoice::kFewestBytes ? EstimatedBytes(option, compressor.get())
                                                                : uint64_t{option.place.w} * option.place.h;
      if (cost >= best_cost) return;
      best_cost = cost;
      best = std::move(option);
      best_dispose = dispose;
    };
    // The first frame starts on a clear canvas; later ones after a dispose
    // of the frame before (put back needs a frame before that).
    std::vector<unsigned char> disposes = {kDisposeNone};
    if (i > 0) disposes = {kDisposeNone, kDisposeBackground};
    if (i > 1) disposes.push_back(kDisposePrevious);
    std::vector<bool> preferences;  // whether "over" is preferred
    if (choice != FrameChoice::kFewestPixelsOver) preferences.push_back(false);
    if (choice != FrameChoice::kFewestPixelsSource) preferences.push_back(true);
    const bool whole = i == 0 && a.default_is_frame;
    for (unsigned char dispose : disposes) {
      const std::vector<CanvasPixel> before = made.AfterDispose(dispose);
      bool changed = false;
      for (bool prefer_over : preferences) {
        PlannedFrame option = InputFrame(a, d, i);
        if (!ChangeFrame(made, before, target, whole, prefer_over, lossy, &option)) continue;
        changed = true;
        consider(option, dispose);
      }
      if (changed) continue;
      // The input's own frame, where it gives the canvas after this dispose.
      Compositor trial = made;
      trial.SetDispose(dispose);
      trial.Draw(a.frames[i], d.frames[i].data());
      if (!SameCanvas(trial.Canvas(), target, max, lossy)) continue;
      PlannedFrame own = InputFrame(a, d, i);
      consider(own, dispose);
    }
    if (best_cost == UINT64_MAX) return false;
    if (i > 0) plan->frames[i - 1].place.dispose = best_dispose;
    made.SetDispose(best_dispose);
    // The last frame's dispose shows nowhere; it stays the input's.
    best.place.dispose = a.frames[i].dispose;
    made.Draw(best.place, best.Data().data());
    if (!SameCanvas(made.Canvas(), target, max, lossy)) return false;
    plan->frames.push_back(std::move(best));
  }
  return true;
}

// The colour mode that holds every colour of every frame in the fewest bits,
// by the rules of LodePNG's own automatic choice, for the statistics of all
// the frames together.
void ModeForStats(const LodePNGColorStats& stats, LodePNGColorMode* mode) {
  unsigned alpha = stats.alpha, key = stats.key, bits = stats.bits;
  if (AlphaInPlaceOfKey(stats, stats.numpixels)) {
    alpha = 1;
    key = 0;
    bits = std::max(bits, 8u);
  }
  const bool grey = !stats.colored;
  if (!grey) bits = std::max(bits, 8u);
  const size_t n = stats.numcolors;
  bool palette = n > 0 && n <= 256 && bits <= 8 && stats.numpixels >= n * 2;
  if (grey && !alpha && bits <= FewestPaletteBits(n)) palette = false;
  mode->key_defined = 0;
  if (palette) {
    SetPalette(stats.palette, n, 0, mode);
    return;
  }
  mode->bitdepth = bits;
  mode->colortype = alpha ? (grey ? LCT_GREY_ALPHA : LCT_RGBA) : (grey ? LCT_GREY : LCT_RGB);
  if (key) SetColourKey(stats, bits, mode);
}

// The colour mode for every frame of `plan`; with `palette` false, the best
// without a palette.
void ChooseMode(const Animation& a, const Plan& plan, const DecodedFrames& d, bool palette, LodePNGColorMode* mode) {
  LodePNGColorStats stats;
  lodepng_color_stats_init(&stats);
  stats.allow_palette = palette ? 1 : 0;
  LodePNGColorMode raw = lodepng_color_mode_make(LCT_RGBA, d.channel_bytes == 2 ? 16 : 8);
  for (const PlannedFrame& f : plan.frames) {
    lodepng_compute_color_stats(&stats, f.Data().data(), f.place.w, f.place.h, &raw);
  }
  if (!d.hidden.empty()) {
    lodepng_compute_color_stats(&stats, d.hidden.data(), a.width, a.height, &raw);
  }
  ModeForStats(stats, mode);
}

// libdeflate's levels for ranking the plans: the trials, and each frame's
// smallest trial once more. Low enough to cost little beside zopfli; the
// ranking they give has matched zopfli's on every animation measured.
constexpr int kRankLevel = 6;
constexpr int kQuickLevel = 9;

// How each frame is searched: the filter strategies and row choosers tried,
// ranked by a quick deflate, and how many of the smallest are deflated again
// by zopfli or by libdeflate at `final_level`.
struct FrameSearch {
  std::vector<ZopfliPNGFilterStrategy> strategies;
  std::vector<RowChooser> choosers;
  int rank_level = 0;  // libdeflate's level, or 0 for LodePNG's own deflate
  size_t keep = 1;
  bool zopfli = true;
  int final_level = 0;
};

FrameSearch SearchFor(const ZopfliPNGOptions& settings, const SearchRecipe* recipe) {
  FrameSearch s;
  if (recipe == nullptr) {
    // The optimiser's quick trials, ranked as it ranks them, and the row
    // choosers; the smallest by zopfli.
    s.strategies = {kStrategyZero, kStrategyOne, kStrategyTwo, kStrategyThree,
                    kStrategyFour, kStrategyMinSum, kStrategyEntropy};
    s.choosers = {RowChooser::kSignedSum, RowChooser::kBigrams, RowChooser::kBigramEntropy};
  } else {
    s.strategies = recipe->strategies;
    // zopfli-ranked recipes (best's) rank frames by libdeflate here, where
    // every row chooser is worth its cost.
    s.choosers = recipe->rank_level > 0 ? recipe->choosers
                                        : std::vector<RowChooser>{RowChooser::kSignedSum, RowChooser::kBigrams,
                                                                  RowChooser::kBigramEntropy, RowChooser::kDeflate};
    // Frames are ranked at most at kRankLevel: an animation has many, and the
    // higher levels' ranking cost as much as their encoding here.
    s.rank_level = recipe->rank_level > 0 ? std::min(recipe->rank_level, kRankLevel) : kRankLevel;
    s.zopfli = recipe->zopfli_refined > 0 || recipe->refine_level == 0;
    s.keep = std::max<size_t>(1, recipe->zopfli_refined > 0 ? recipe->zopfli_refined : recipe->refined);
    s.final_level = recipe->refine_level;
  }
  if (!settings.auto_filter_strategy || (recipe != nullptr && !settings.filter_strategies.empty())) {
    // The call's own filters: each encoded fully, without row choosers.
    s.strategies = settings.filter_strategies;
    s.choosers.clear();
    if (!settings.auto_filter_strategy) s.keep = s.strategies.size();
  }
  // A frame has no filter types of its own to keep.
  s.strategies.erase(std::remove(s.strategies.begin(), s.strategies.end(), kStrategyPredefined), s.strategies.end());
  if (s.strategies.empty()) s.strategies = {kStrategyZero};
  s.keep = std::min(s.keep, s.strategies.size() + s.choosers.size());
  return s;
}

DecodedImage FrameImage(const PlannedFrame& f, size_t channel_bytes) {
  DecodedImage image;
  image.pixels = f.Data();
  image.w = f.place.w;
  image.h = f.place.h;
  image.bit16 = channel_bytes == 2;
  image.state.info_png.color.colortype = LCT_RGBA;
  image.state.info_png.color.bitdepth = image.bit16 ? 16 : 8;
  return image;
}

// One frame encoded as a still PNG in `mode`, the smallest the search finds.
unsigned EncodeFrame(const PlannedFrame& f, size_t channel_bytes, const LodePNGColorMode& mode,
                     const FrameSearch& search, const ZopfliPNGOptions& settings, const JobThreads& threads,
                     PngBytes* out) {
  const DecodedImage image = FrameImage(f, channel_bytes);
  // A filter strategy, or the filter types a row chooser gave each row.
  struct FilterTrial {
    ZopfliPNGFilterStrategy strategy;
    std::vector<unsigned char> rows;
  };
  std::vector<FilterTrial> trials;
  for (ZopfliPNGFilterStrategy s : search.strategies) trials.push_back({s, {}});
  for (RowChooser chooser : search.choosers) {
    std::vector<unsigned char> rows = ChooseRowFilters(image, mode, chooser, threads);
    if (!rows.empty()) trials.push_back({kStrategyPredefined, std::move(rows)});
  }
  auto overrides_for = [&](const FilterTrial& t) {
    EncodeOverrides o;
    o.mode = &mode;
    o.single_mode = true;
    if (!t.rows.empty()) o.row_filters = &t.rows;
    return o;
  };
  std::vector<size_t> order(trials.size());
  std::iota(order.begin(), order.end(), 0);
  if (search.keep < trials.size()) {
    std::vector<PngBytes> quick(trials.size());
    std::vector<unsigned> errors(trials.size(), 0);
    ParallelFor(threads, trials.size(), [&](size_t i) {
      EncodeOverrides o = overrides_for(trials[i]);
      o.libdeflate_level = search.rank_level;
      errors[i] = EncodeCandidate(image, ColourPlan(), trials[i].strategy, nullptr, 8192, threads, &quick[i], o);
    });
    if (threads.Cancelled()) return kDeflateStopped;
    auto size_of = [&](size_t i) { return errors[i] != 0 ? SIZE_MAX : quick[i].size(); };
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return size_of(x) < size_of(y); });
    order.resize(search.keep);
  }
  std::vector<PngBytes> full(order.size());
  std::vector<unsigned> errors(order.size(), 0);
  ParallelFor(threads, order.size(), [&](size_t k) {
    const FilterTrial& t = trials[order[k]];
    EncodeOverrides o = overrides_for(t);
    if (!search.zopfli) {
      o.libdeflate_level = search.final_level;
      o.libdeflate_pieces = LibdeflatePieces::kWhole;
    }
    errors[k] = EncodeCandidate(image, ColourPlan(), t.strategy, search.zopfli ? &settings : nullptr, 32768, threads,
                                &full[k], o);
  });
  if (threads.Cancelled()) return kDeflateStopped;
  unsigned error = 1;
  for (size_t k = 0; k < full.size(); ++k) {
    if (errors[k] != 0) continue;
    if (error != 0 || full[k].size() < out->size()) out->swap(full[k]);
    error = 0;
  }
  return error;
}

// The plan's animation, every frame encoded by `search` in `mode`. Empty when
// the encoding failed or was cancelled.
PngBytes EncodePlan(const PngBytes& input, const Animation& a, const DecodedFrames& d, const Plan& plan,
                    const LodePNGColorMode& mode, const FrameSearch& search, const ZopfliPNGOptions& settings,
                    const JobThreads& threads) {
  const size_t count = plan.frames.size() + (a.default_is_frame ? 0 : 1);
  PlannedFrame hidden;
  if (!a.default_is_frame) {
    hidden.place.w = a.width;
    hidden.place.h = a.height;
    hidden.pixels = &d.hidden;
  }
  std::vector<PngBytes> encoded(count);
  std::vector<unsigned> errors(count, 0);
  ParallelFor(threads, count, [&](size_t i) {
    const PlannedFrame& f = i < plan.frames.size() ? plan.frames[i] : hidden;
    errors[i] = EncodeFrame(f, d.channel_bytes, mode, search, settings, threads, &encoded[i]);
  });
  if (threads.Cancelled()) return {};
  for (unsigned e : errors) {
    if (e != 0) return {};
  }
  PngBytes still = a.default_is_frame ? encoded[0] : encoded.back();
  const PngBytes colours = ColourChunks(still);
  std::vector<AnimationFrame> frames;
  for (size_t i = 0; i < plan.frames.size(); ++i) {
    if (ColourChunks(encoded[i]) != colours) return {};
    AnimationFrame f = plan.frames[i].place;
    f.data = ImageData(encoded[i]);
    frames.push_back(std::move(f));
  }
  // Chunks the animation itself is made of are written anew, never copied.
  std::vector<std::string> keep;
  for (const std::string& name : settings.keepchunks) {
    if (name != "acTL" && name != "fcTL" && name != "fdAT") keep.push_back(name);
  }
  if (!keep.empty()) KeepChunks(input, keep, &still);
  return WriteAnimation(still, a.plays, a.default_is_frame, frames);
}

bool SamePlan(const Plan& x, const Plan& y) {
  if (x.frames.size() != y.frames.size()) return false;
  for (size_t i = 0; i < x.frames.size(); ++i) {
    const AnimationFrame& p = x.frames[i].place;
    const AnimationFrame& q = y.frames[i].place;
    if (p.x != q.x || p.y != q.y || p.w != q.w || p.h != q.h || p.dispose != q.dispose || p.blend != q.blend ||
        x.frames[i].Data() != y.frames[i].Data()) {
      return false;
    }
  }
  return true;
}

// The frames as the input has them, and changed frames chosen in each way,
// each plan once.
std::vector<Plan> FramePlans(const Animation& a, const DecodedFrames& d, const ZopfliPNGOptions& settings,
                             const AnimationSteps& steps, const JobThreads& threads) {
  std::vector<Plan> plans;
  plans.push_back(AsTheInputHasIt(a, d));
  if (!steps.changed_frames) return plans;
  for (FrameChoice choice : {FrameChoice::kFewestPixelsSource, FrameChoice::kFewestPixelsOver,
                             FrameChoice::kFewestBytes}) {
    Plan changes;
    if (!PlanChanges(a, d, choice, settings.lossy_transparent, &changes)) continue;
    bool repeated = false;
    for (const Plan& p : plans) repeated = repeated || SamePlan(changes, p);
    if (!repeated) plans.push_back(std::move(changes));
    if (threads.Cancelled()) break;
  }
  return plans;
}

// One plan of the frames in one colour mode.
struct PlanInMode {
  size_t plan;
  lodepng::State mode;
};

// Each plan in the input's colour mode (where `input_mode_ok`), and unless
// the colour type must stay, in the one chosen from all its frames' colours
// and in the best without a palette, which at times deflates better for its
// filters; each mode once a plan.
std::vector<PlanInMode> PlansInModes(const Animation& a, const DecodedFrames& d, const std::vector<Plan>& plans,
                                     bool input_mode_ok, bool keep_colortype) {
  std::vector<PlanInMode> trials;
  for (size_t i = 0; i < plans.size(); ++i) {
    std::vector<lodepng::State> modes;
    if (input_mode_ok) {
      modes.emplace_back();
      lodepng_color_mode_copy(&modes.back().info_png.color, &d.input.info_png.color);
    }
    if (!keep_colortype) {
      for (bool palette : {true, false}) {
        modes.emplace_back();
        ChooseMode(a, plans[i], d, palette, &modes.back().info_png.color);
      }
    }
    for (size_t m = 0; m < modes.size(); ++m) {
      bool repeated = false;
      for (size_t k = 0; k < m; ++k) repeated = repeated || SameColourMode(modes[k].info_png.color, modes[m].info_png.color);
      if (!repeated) trials.push_back({i, std::move(modes[m])});
    }
  }
  return trials;
}

// `search` with libdeflate in place of zopfli, for ranking the plans: LodePNG's
// own deflate takes several times as long as libdeflate's, and a level's
// higher ones would cost as much as encoding fully.
FrameSearch QuickSearch(const FrameSearch& search) {
  FrameSearch quick = search;
  quick.zopfli = false;
  quick.final_level = kQuickLevel;
  if (quick.rank_level == 0 || quick.rank_level > kRankLevel) quick.rank_level = kRankLevel;
  quick.keep = 1;
  return quick;
}

// The indices of the encodings that succeeded, smallest first (ties in order).
std::vector<size_t> SmallestFirst(const std::vector<PngBytes>& encodings) {
  auto size_of = [&](size_t i) { return encodings[i].empty() ? SIZE_MAX : encodings[i].size(); };
  std::vector<size_t> order(encodings.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return size_of(x) < size_of(y); });
  while (!order.empty() && encodings[order.back()].empty()) order.pop_back();
  return order;
}

}  // namespace

bool OptimizeAnimation(const PngBytes& input, const ZopfliPNGOptions& settings, const SearchRecipe* recipe,
                       const JobThreads& threads, std::vector<PngBytes>* candidates, const AnimationSteps& steps) {
  Animation a;
  if (!ReadAnimation(input, &a)) return false;
  DecodedFrames d;
  if (!DecodeFrames(a, settings, threads, &d)) return false;
  const bool keep_colortype = KeptChunksNeedColourType(input, settings.keepchunks) || !steps.shared_colours;
  // The input's own mode holds the decoded pixels unless they lost depth.
  const bool input_mode_ok = d.channel_bytes == 2 || a.header[8] <= 8;
  const std::vector<Plan> plans = FramePlans(a, d, settings, steps, threads);
  const std::vector<PlanInMode> trials = PlansInModes(a, d, plans, input_mode_ok, keep_colortype);
  if (trials.empty()) return false;
  auto encode = [&](const PlanInMode& t, const FrameSearch& search) {
    return EncodePlan(input, a, d, plans[t.plan], t.mode.info_png.color, search, settings, threads);
  };
  // The plans ranked by the frame search with libdeflate in place of zopfli.
  const FrameSearch search = SearchFor(settings, recipe);
  const FrameSearch quick_search = QuickSearch(search);
  std::vector<PngBytes> quick(trials.size());
  for (size_t i = 0; i < trials.size(); ++i) {
    quick[i] = encode(trials[i], quick_search);
    if (threads.Cancelled()) break;
  }
  const std::vector<size_t> order = SmallestFirst(quick);
  // The full search ranks the trials as the quick one does nearly always: it
  // encodes the smallest, or the smallest three where a level asks for
  // colour plans.
  const size_t encoded = recipe != nullptr && recipe->colour_plans ? 3 : 1;
  for (size_t k = 0; k < order.size() && k < encoded; ++k) {
    PngBytes png = encode(trials[order[k]], search);
    if (!png.empty()) candidates->push_back(std::move(png));
    if (threads.Cancelled()) break;
  }
  // The quick encodings stay candidates: the fallback should a larger one fail
  // its check, and what there is when the job's deadline cut the search short
  // (an encoding it cut short comes back empty and is left out).
  for (size_t i : order) candidates->push_back(std::move(quick[i]));
  std::stable_sort(candidates->begin(), candidates->end(),
                   [](const PngBytes& x, const PngBytes& y) { return x.size() < y.size(); });
  return true;
}

}  // namespace tightpng

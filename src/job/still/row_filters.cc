// Filter types chosen row by row by cheap estimates of what deflate makes of
// the filtered bytes. No Node-API; runs on any thread, on its own data.
//
// Each row's five filtered forms are scored and the lowest score wins, ties
// to the lower filter type, so the choice depends on the pixels alone.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "still/context_filter.h"
#include "still/pieces.h"
#include "still/still.h"

extern "C" {
#include "libdeflate.h"
}

namespace tightpng {

namespace {

constexpr int kFilterTypes = 5;
// How often a cancelled job is noticed: the deflate chooser takes up to a
// millisecond a row of a large image.
constexpr unsigned kRowsBetweenStops = 4;

unsigned char PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

// `row` filtered with `type` into `out` (the type byte first); `prev` is the
// row above (zeros for the first), `bytewidth` the bytes of a whole pixel.
void FilterRow(int type, const unsigned char* row, const unsigned char* prev, size_t length, size_t bytewidth,
               unsigned char* out) {
  out[0] = static_cast<unsigned char>(type);
  for (size_t i = 0; i < length; ++i) {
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
    out[i + 1] = static_cast<unsigned char>(row[i] - predicted);
  }
}

// Scores a filtered row (type byte first); lower is better. One per chooser,
// each keeping its own working memory between rows.
class RowScorer {
 public:
  virtual ~RowScorer() = default;
  virtual double Score(const unsigned char* filtered, size_t size) = 0;
  // The row chosen, for scorers that look at the rows above.
  virtual void Chose(const unsigned char* /*filtered*/, size_t /*size*/) {}
};

// The filtered bytes read as signed, from the type byte on when
// `with_type`, else from the first data byte.
class SignedSum : public RowScorer {
 public:
  explicit SignedSum(bool with_type) : first_(with_type ? 0 : 1) {}
  double Score(const unsigned char* filtered, size_t size) override {
    size_t sum = 0;
    for (size_t i = first_; i < size; ++i) sum += static_cast<size_t>(std::abs(static_cast<signed char>(filtered[i])));
    return static_cast<double>(sum);
  }

 private:
  size_t first_;
};

// The distinct pairs of adjacent bytes, counted in a table that is cleared
// by the pairs it saw, not as a whole.
class Bigrams : public RowScorer {
 public:
  explicit Bigrams(bool entropy) : entropy_(entropy), counts_(65536, 0) {}
  double Score(const unsigned char* filtered, size_t size) override {
    seen_.clear();
    for (size_t i = 2; i < size; ++i) {
      const unsigned pair = (unsigned{filtered[i - 1]} << 8) | filtered[i];
      if (counts_[pair]++ == 0) seen_.push_back(pair);
    }
    double score = static_cast<double>(seen_.size());
    if (entropy_) {
      const double total = static_cast<double>(size > 2 ? size - 2 : 1);
      score = 0;
      for (unsigned pair : seen_) {
        const double n = counts_[pair];
        score -= n * std::log2(n / total);
      }
    }
    for (unsigned pair : seen_) counts_[pair] = 0;
    return score;
  }

 private:
  bool entropy_;
  std::vector<uint32_t> counts_;
  std::vector<unsigned> seen_;
};

// libdeflate's fastest level on the rows chosen above (up to kContextBytes of
// them) followed by the candidate: what the candidate adds, in context.
class DeflatedSize : public RowScorer {
 public:
  static constexpr size_t kContextBytes = 8192;
  DeflatedSize() : compressor_(libdeflate_alloc_compressor(1), libdeflate_free_compressor) {
    if (!compressor_) throw std::bad_alloc();
  }
  double Score(const unsigned char* filtered, size_t size) override {
    buffer_.assign(context_.begin(), context_.end());
    buffer_.insert(buffer_.end(), filtered, filtered + size);
    out_.resize(libdeflate_deflate_compress_bound(compressor_.get(), buffer_.size()));
    return static_cast<double>(
        libdeflate_deflate_compress(compressor_.get(), buffer_.data(), buffer_.size(), out_.data(), out_.size()));
  }
  void Chose(const unsigned char* filtered, size_t size) override {
    context_.insert(context_.end(), filtered, filtered + size);
    // Whole rows, the newest last, no more than the context holds.
    while (context_.size() > kContextBytes && context_.size() > size) context_.erase(context_.begin(), context_.begin() + static_cast<std::ptrdiff_t>(size));
  }

 private:
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor_;
  std::vector<unsigned char> context_, buffer_, out_;
};

class InContext : public RowScorer {
 public:
  double Score(const unsigned char* filtered, size_t size) override {
    return static_cast<double>(context_.Score(filtered, size));
  }
  void Chose(const unsigned char* filtered, size_t size) override { context_.Chose(filtered, size); }

 private:
  ContextDeflate context_;
};

std::unique_ptr<RowScorer> ScorerFor(RowChooser chooser) {
  switch (chooser) {
    case RowChooser::kSignedSum: return std::make_unique<SignedSum>(false);
    case RowChooser::kSignedSumWithType: return std::make_unique<SignedSum>(true);
    case RowChooser::kBigrams: return std::make_unique<Bigrams>(false);
    case RowChooser::kBigramEntropy: return std::make_unique<Bigrams>(true);
    case RowChooser::kDeflate: return std::make_unique<DeflatedSize>();
    case RowChooser::kContext: return std::make_unique<InContext>();
  }
  return std::make_unique<SignedSum>(false);
}

}  // namespace

std::vector<unsigned char> ChooseRowFilters(const DecodedImage& image, const LodePNGColorMode& mode, RowChooser chooser,
                                            const JobThreads& threads) {
  const unsigned bpp = lodepng_get_bpp(&mode);
  if (bpp < 8) return {};
  std::vector<unsigned char> raw;
  LodePNGColorMode from = lodepng_color_mode_make(LCT_RGBA, image.bit16 ? 16 : 8);
  if (ConvertAsking(&raw, image.pixels.data(), &mode, &from, image.w, image.h, threads) != 0) return {};
  const size_t bytewidth = bpp / 8;
  const size_t linebytes = static_cast<size_t>(image.w) * bytewidth;
  const std::vector<unsigned char> zeros(linebytes, 0);
  std::vector<unsigned char> forms(kFilterTypes * (linebytes + 1));
  std::unique_ptr<RowScorer> scorer = ScorerFor(chooser);
  std::vector<unsigned char> types(image.h);
  for (unsigned y = 0; y < image.h; ++y) {
    // The context chooser's rows take up to milliseconds each.
    if ((y % kRowsBetweenStops == 0 || chooser == RowChooser::kContext) && threads.Cancelled()) return {};
    const unsigned char* row = &raw[y * linebytes];
    const unsigned char* prev = y > 0 ? &raw[(y - 1) * linebytes] : zeros.data();
    double best = 0;
    for (int type = 0; type < kFilterTypes; ++type) {
      unsigned char* form = &forms[static_cast<size_t>(type) * (linebytes + 1)];
      FilterRow(type, row, prev, linebytes, bytewidth, form);
      const double score = scorer->Score(form, linebytes + 1);
      if (type == 0 || score < best) {
        best = score;
        types[y] = static_cast<unsigned char>(type);
      }
    }
    scorer->Chose(&forms[types[y] * (linebytes + 1)], linebytes + 1);
  }
  return types;
}

namespace {

// The bytes before and after a row that its refining deflates with it:
// deflate's window, the furthest a match into or out of the row reaches.
constexpr size_t kRefineReach = 32768;

// The filtered rows (type byte first) of `raw` with `types`.
std::vector<unsigned char> FilteredRows(const unsigned char* raw, size_t linebytes, size_t bytewidth, unsigned h,
                                        const std::vector<unsigned char>& types) {
  const std::vector<unsigned char> zeros(linebytes, 0);
  std::vector<unsigned char> out(static_cast<size_t>(h) * (linebytes + 1));
  for (unsigned y = 0; y < h; ++y) {
    FilterRow(types[y], &raw[y * linebytes], y > 0 ? &raw[(y - 1) * linebytes] : zeros.data(), linebytes, bytewidth,
              &out[y * (linebytes + 1)]);
  }
  return out;
}

}  // namespace

std::vector<unsigned char> RefineRowFilters(const unsigned char* raw, unsigned w, unsigned h,
                                            const LodePNGColorMode& mode, std::vector<unsigned char> types,
                                            int libdeflate_level, int passes, const JobThreads& threads) {
  const unsigned bpp = lodepng_get_bpp(&mode);
  if (bpp < 8 || types.size() != h || h == 0) return types;
  const std::vector<unsigned char> given = types;
  const size_t bytewidth = bpp / 8;
  const size_t linebytes = static_cast<size_t>(w) * bytewidth;
  const size_t stride = linebytes + 1;
  const std::vector<unsigned char> zeros(linebytes, 0);
  std::vector<unsigned char> filtered = FilteredRows(raw, linebytes, bytewidth, h, types);
  // Rows are judged a batch at a time, every form of every row of the batch
  // at once, each against the rows as they stand at the batch's start; the
  // batch is taken up to its first row that changes type, and the next one
  // starts after that row. A row judged so saw the same rows around it as
  // it would have row after row, so the types are those of judging row after
  // row whatever the batch's size. The size trades the judgings wasted after
  // a change against the threads kept busy: one row after a change, twice
  // the last batch's rows after one without, up to two rounds of the job's
  // threads.
  const size_t most_rows = std::max<size_t>(1, (2 * static_cast<size_t>(threads.threads) + kFilterTypes - 1) / kFilterTypes);
  const size_t slots = most_rows * kFilterTypes;
  std::vector<std::unique_ptr<StrongDeflate>> scorers(slots);
  std::vector<std::vector<unsigned char>> windows(slots);
  std::vector<size_t> sizes(slots);
  for (int pass = 0; pass < passes; ++pass) {
    bool changed = false;
    size_t batch_rows = 1;
    for (unsigned y = 0; y < h;) {
      if (threads.Cancelled()) return given;
      const size_t rows = std::min<size_t>(batch_rows, h - y);
      ParallelFor(threads, rows * kFilterTypes, [&](size_t slot) {
        const unsigned at = y + static_cast<unsigned>(slot / kFilterTypes);
        const int type = static_cast<int>(slot % kFilterTypes);
        const size_t row = static_cast<size_t>(at) * stride;
        const size_t begin = row > kRefineReach ? row - kRefineReach : 0;
        const size_t end = std::min(filtered.size(), row + stride + kRefineReach);
        std::vector<unsigned char>& window = windows[slot];
        window.assign(filtered.begin() + static_cast<std::ptrdiff_t>(begin),
                      filtered.begin() + static_cast<std::ptrdiff_t>(end));
        if (type != types[at]) {
          const unsigned char* prev = at > 0 ? &raw[(at - 1) * linebytes] : zeros.data();
          FilterRow(type, &raw[at * linebytes], prev, linebytes, bytewidth, &window[row - begin]);
        }
        if (!scorers[slot]) scorers[slot] = std::make_unique<StrongDeflate>(libdeflate_level);
        sizes[slot] = scorers[slot]->Size(window.data(), window.size());
      });
      size_t taken = 0;
      while (taken < rows) {
        const unsigned at = y + static_cast<unsigned>(taken);
        const size_t* row_sizes = &sizes[taken * kFilterTypes];
        ++taken;
        unsigned char best = types[at];
        for (int type = 0; type < kFilterTypes; ++type) {
          if (row_sizes[type] < row_sizes[best]) best = static_cast<unsigned char>(type);
        }
        if (best == types[at]) continue;
        types[at] = best;
        changed = true;
        batch_rows = 0;
        FilterRow(best, &raw[at * linebytes], at > 0 ? &raw[(at - 1) * linebytes] : zeros.data(), linebytes, bytewidth,
                  &filtered[static_cast<size_t>(at) * stride]);
        break;
      }
      y += static_cast<unsigned>(taken);
      batch_rows = batch_rows == 0 ? 1 : std::min(most_rows, 2 * batch_rows);
    }
    if (!changed) break;
  }
  return types;
}

}  // namespace tightpng

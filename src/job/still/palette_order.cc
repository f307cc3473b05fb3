// Orders of an image's palette that deflate may favour: a walk through colour
// space from the most used colour, and an order that keeps the indices of
// neighbouring pixels close. Pure computation on the job's thread.
#include <algorithm>
#include <cstdlib>
#include <deque>

#include "still/pieces.h"

namespace tightpng {

namespace {

int Channel(uint32_t rgba, int shift) { return static_cast<int>((rgba >> shift) & 0xffu); }

unsigned ColourDistance(uint32_t a, uint32_t b) {
  unsigned d = 0;
  for (int shift : {24, 16, 8, 0}) {
    const int c = Channel(a, shift) - Channel(b, shift);
    d += static_cast<unsigned>(c * c);
  }
  return d;
}

// The most used colour, ties to the first.
size_t MostUsed(const std::vector<size_t>& counts, const std::vector<bool>& used) {
  size_t pick = counts.size();
  for (size_t i = 0; i < counts.size(); ++i) {
    if (!used[i] && (pick == counts.size() || counts[i] > counts[pick])) pick = i;
  }
  return pick;
}

// Σ weight(a, b) · |pos(a) − pos(b)| changed by swapping the colours at
// positions i and j: only the pairs with one of the two in them move.
long long SwapGain(const std::vector<std::vector<uint64_t>>& weight, const std::vector<size_t>& order, size_t i,
                   size_t j) {
  const size_t a = order[i], b = order[j];
  long long before = 0, after = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == i || k == j) continue;
    const size_t c = order[k];
    const long long di = std::llabs(static_cast<long long>(k) - static_cast<long long>(i));
    const long long dj = std::llabs(static_cast<long long>(k) - static_cast<long long>(j));
    before += static_cast<long long>(weight[a][c]) * di + static_cast<long long>(weight[b][c]) * dj;
    after += static_cast<long long>(weight[a][c]) * dj + static_cast<long long>(weight[b][c]) * di;
  }
  return before - after;
}

// Pairwise swaps that shorten the weighted distances, a few passes at most:
// each pass costs n³/2 steps, about 8 million for a full palette.
constexpr int kSwapPasses = 3;

}  // namespace

std::vector<size_t> NearestNeighbourOrder(const std::vector<uint32_t>& colours, const std::vector<size_t>& counts) {
  std::vector<size_t> order;
  std::vector<bool> used(colours.size(), false);
  size_t at = MostUsed(counts, used);
  while (at != colours.size()) {
    used[at] = true;
    order.push_back(at);
    size_t next = colours.size();
    for (size_t i = 0; i < colours.size(); ++i) {
      if (used[i]) continue;
      if (next == colours.size() || ColourDistance(colours[at], colours[i]) < ColourDistance(colours[at], colours[next])) {
        next = i;
      }
    }
    at = next;
  }
  return order;
}

std::vector<size_t> NeighbourIndexOrder(const std::vector<unsigned char>& indices, unsigned w, unsigned h,
                                        const std::vector<size_t>& counts) {
  const size_t n = counts.size();
  std::vector<std::vector<uint64_t>> weight(n, std::vector<uint64_t>(n, 0));
  // Pixels side by side in a row only: they are what deflate and the Sub
  // and Paeth filters see, and pairs across rows, which the Up filter sees,
  // made the chain lose its way on images whose rows are alike only in kind.
  for (unsigned y = 0; y < h; ++y) {
    const unsigned char* row = &indices[static_cast<size_t>(y) * w];
    for (unsigned x = 0; x + 1 < w; ++x) {
      if (row[x] != row[x + 1]) ++weight[row[x]][row[x + 1]], ++weight[row[x + 1]][row[x]];
    }
  }
  // A chain grown at either end from the most used colour, each step adding
  // the colour most often beside one of its ends (ties, and colours beside
  // none, to the most used, then to the back).
  std::deque<size_t> chain;
  std::vector<bool> used(n, false);
  chain.push_back(MostUsed(counts, used));
  used[chain.back()] = true;
  while (chain.size() < n) {
    size_t next = n;
    bool front = false;
    uint64_t best = 0;
    for (size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      const uint64_t to_back = weight[chain.back()][i], to_front = weight[chain.front()][i];
      const uint64_t beside = std::max(to_back, to_front);
      if (next == n || beside > best || (beside == best && counts[i] > counts[next])) {
        next = i;
        best = beside;
        front = to_front > to_back;
      }
    }
    used[next] = true;
    if (front) {
      chain.push_front(next);
    } else {
      chain.push_back(next);
    }
  }
  std::vector<size_t> order(chain.begin(), chain.end());
  for (int pass = 0; pass < kSwapPasses; ++pass) {
    bool improved = false;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (SwapGain(weight, order, i, j) > 0) {
          std::swap(order[i], order[j]);
          improved = true;
        }
      }
    }
    if (!improved) break;
  }
  return order;
}

}  // namespace tightpng

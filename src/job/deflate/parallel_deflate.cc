// zopfli's deflate (btype 2, the mode the PNG optimiser uses), with its
// independent pieces run in parallel. No Node-API; runs on the job's thread,
// which hands pieces to the thread budget.
//
// zopfli cuts its input into master blocks and each master block into up to
// blocksplittingmax blocks. The block split of a master block, the optimal
// parse of each block and the choice of each final block's type depend only
// on the input and the block's range; only the sums of costs, the choice
// between the two split variants and the bit output are order-bound, and they
// are done here in zopfli's own order with zopfli's own functions. So the
// output is zopfli's, bit for bit, whatever the thread count.
//
// Most of zopfli's time is its match finder, which the sequential greedy and
// optimal parses call position by position. Where a job has threads to spare,
// the longest-match cache of each master block is filled first, in chunks at
// once: a position's match depends only on the input, the window of bytes
// before it and the range's end, so the split's greedy pass and the optimal
// parses of the master's blocks then read from it what their own search would
// have found. A block shares the master's cache but for the few positions
// whose match could see the block's own end.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "deflate/deflate.h"

extern "C" {
#include "zopfli/blocksplitter.h"
#include "zopfli/deflate.h"
#include "zopfli/hash.h"
#include "zopfli/lz77.h"
#include "zopfli/squeeze.h"
#include "zopfli/util.h"

// zopfli's writer of one block (made visible by deps/patches).
void AddLZ77Block(const ZopfliOptions* options, int btype, int final, const ZopfliLZ77Store* lz77, size_t lstart,
                  size_t lend, size_t expected_data_size, unsigned char* bp, unsigned char** out, size_t* outsize);
}

namespace tightpng {

namespace {

// An LZ77 store that cleans itself up.
struct Store {
  ZopfliLZ77Store lz77;
  explicit Store(const unsigned char* in) { ZopfliInitLZ77Store(in, &lz77); }
  ~Store() { ZopfliCleanLZ77Store(&lz77); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

struct FreeSizes {
  void operator()(size_t* p) const { std::free(p); }
};
using SplitPoints = std::unique_ptr<size_t, FreeSizes>;

// One final block: its type and the LZ77 range that encodes it.
struct BlockPlan {
  int btype = 2;
  bool empty = false;
  size_t lstart = 0, lend = 0;
  std::unique_ptr<Store> fixed;  // set when the block is written from its own fixed-tree parse
};

// The longest-match cache of a master block, which cleans itself up. Set up
// as zopfli's ZopfliInitCache sets one up, but a refused allocation fails the
// job (std::bad_alloc) instead of ending the process.
struct MatchCache {
  ZopfliLongestMatchCache lmc{};
  explicit MatchCache(size_t size) {
    const size_t n = std::max<size_t>(size, 1);
    lmc.length = static_cast<unsigned short*>(std::malloc(sizeof(unsigned short) * n));
    lmc.dist = static_cast<unsigned short*>(std::malloc(sizeof(unsigned short) * n));
    lmc.sublen = static_cast<unsigned char*>(std::malloc(ZOPFLI_CACHE_LENGTH * 3 * n));
    if (lmc.length == nullptr || lmc.dist == nullptr || lmc.sublen == nullptr) {
      ZopfliCleanCache(&lmc);
      throw std::bad_alloc();
    }
    // length 1 with dist 0: not filled in yet.
    std::fill_n(lmc.length, n, 1);
    std::fill_n(lmc.dist, n, 0);
    std::fill_n(lmc.sublen, ZOPFLI_CACHE_LENGTH * 3 * n, 0);
  }
  ~MatchCache() { ZopfliCleanCache(&lmc); }
  MatchCache(const MatchCache&) = delete;
  MatchCache& operator=(const MatchCache&) = delete;
};

struct MasterBlock {
  size_t start = 0, end = 0;
  std::unique_ptr<MatchCache> matches;  // set by the split of a job with threads to spare
  SplitPoints split;  // byte offsets from ZopfliBlockSplit
  size_t npoints = 0;
  std::vector<std::unique_ptr<Store>> parses;  // one per block of `split`
  std::vector<double> costs;
  std::unique_ptr<Store> lz77;  // the parses, appended in order
  std::vector<size_t> points;   // the chosen split, as LZ77 indices
  std::vector<BlockPlan> plans;
};

size_t BlockStart(const MasterBlock& m, size_t i) { return i == 0 ? m.start : m.split.get()[i - 1]; }
size_t BlockEnd(const MasterBlock& m, size_t i) { return i == m.npoints ? m.end : m.split.get()[i]; }

// A hash that cleans itself up.
struct Hash {
  ZopfliHash h;
  Hash() { ZopfliAllocHash(ZOPFLI_WINDOW_SIZE, &h); }
  ~Hash() { ZopfliCleanHash(&h); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
};

// Warms `h` for searches from `chunk_start` on as the sequential parses of
// [instart, inend) have it there. Theirs holds every position from the
// range's warm-up start, but a search only reaches back one window, so the
// window before the chunk gives the same matches.
void WarmHashFor(const unsigned char* in, size_t instart, size_t inend, size_t chunk_start, ZopfliHash* h) {
  const size_t windowstart = instart > ZOPFLI_WINDOW_SIZE ? instart - ZOPFLI_WINDOW_SIZE : 0;
  const size_t from = chunk_start > windowstart + ZOPFLI_WINDOW_SIZE ? chunk_start - ZOPFLI_WINDOW_SIZE : windowstart;
  ZopfliResetHash(ZOPFLI_WINDOW_SIZE, h);
  ZopfliWarmupHash(in, from, inend, h);
  for (size_t i = from; i < chunk_start; ++i) ZopfliUpdateHash(in, i, inend, h);
}

// The optimal parse skips the match finder inside long runs of one byte;
// these positions are left to whichever parse asks for them.
bool InLongRun(const ZopfliHash& h, size_t i, size_t instart, size_t inend) {
  return h.same[i & ZOPFLI_WINDOW_MASK] > ZOPFLI_MAX_MATCH * 2 && i > instart + ZOPFLI_MAX_MATCH + 1 &&
         i + ZOPFLI_MAX_MATCH * 2 + 1 < inend && h.same[(i - ZOPFLI_MAX_MATCH) & ZOPFLI_WINDOW_MASK] > ZOPFLI_MAX_MATCH;
}

// Fills the longest-match cache of `s` (a block state of [instart, inend)
// with a cache) for the range, in chunks at once. Each chunk writes only its
// own positions' entries; a cancelled job leaves entries out, never wrong.
void PrefillMatches(const JobThreads& threads, ZopfliBlockState& s, const unsigned char* in, size_t instart,
                    size_t inend) {
  constexpr size_t kMinChunk = 16384;  // a chunk's warm-up costs what some hundreds of searches do
  const size_t size = inend - instart;
  const size_t chunk = std::max(kMinChunk, (size + 4 * threads.threads - 1) / (4 * threads.threads));
  const size_t chunks = (size + chunk - 1) / chunk;
  ParallelFor(threads, chunks, [&](size_t c) {
    const size_t start = instart + c * chunk, end = std::min(inend, start + chunk);
    Hash hash;
    WarmHashFor(in, instart, inend, start, &hash.h);
    unsigned short sublen[ZOPFLI_MAX_MATCH + 1];
    unsigned short dist = 0, length = 0;
    for (size_t i = start; i < end; ++i) {
      // One search can take a millisecond on repetitive data.
      if (threads.Cancelled()) return;
      ZopfliUpdateHash(in, i, inend, &hash.h);
      if (!InLongRun(hash.h, i, instart, inend)) {
        ZopfliFindLongestMatch(&s, &hash.h, in, i, inend, ZOPFLI_MAX_MATCH, sublen, &dist, &length);
      }
    }
  });
}

// zopfli's ZopfliBlockSplit: split points, as byte offsets, from a greedy
// parse of the range of `s`, which reads its matches from the state's cache.
void BlockSplitCached(const ZopfliOptions& options, ZopfliBlockState& s, const unsigned char* in, size_t** points,
                      size_t* npoints) {
  const size_t instart = s.blockstart, inend = s.blockend;
  *points = nullptr;
  *npoints = 0;
  Store store(in);
  {
    Hash hash;
    ZopfliLZ77Greedy(&s, in, instart, inend, &store.lz77, &hash.h);
  }
  size_t* lz77points = nullptr;
  size_t nlz77points = 0;
  ZopfliBlockSplitLZ77(&options, &store.lz77, options.blocksplittingmax, &lz77points, &nlz77points);
  SplitPoints owned(lz77points);
  size_t pos = instart;
  for (size_t i = 0; i < store.lz77.size && *npoints < nlz77points; ++i) {
    if (lz77points[*npoints] == i) ZOPFLI_APPEND_DATA(pos, points, npoints);
    pos += store.lz77.dists[i] == 0 ? 1 : store.lz77.litlens[i];
  }
}

void SplitMaster(const ZopfliOptions& options, const JobThreads& threads, const unsigned char* in, MasterBlock& m) {
  size_t* points = nullptr;
  if (threads.threads > 1) {
    m.matches = std::make_unique<MatchCache>(m.end - m.start);
    ZopfliBlockState s;  // borrows the cache, owns nothing to clean
    ZopfliInitBlockState(&options, m.start, m.end, 0, &s);
    s.lmc = &m.matches->lmc;
    PrefillMatches(threads, s, in, m.start, m.end);
    if (options.blocksplitting) BlockSplitCached(options, s, in, &points, &m.npoints);
  } else if (options.blocksplitting) {
    ZopfliBlockSplit(&options, in, m.start, m.end, options.blocksplittingmax, &points, &m.npoints);
  }
  m.split.reset(points);
  m.parses.resize(m.npoints + 1);
  m.costs.resize(m.npoints + 1);
}

// The master's cache from `start` on, as the cache of a block [start, end).
// An entry serves the block unless the match's length limit or the run of
// equal bytes through its position reaches the block's end, where the
// master's search saw further than the block's would; those entries are set
// back to unfilled (as a new cache has them), for the parse to fill itself.
ZopfliLongestMatchCache BlockCache(const MasterBlock& m, const unsigned char* in, size_t start, size_t end) {
  const size_t offset = start - m.start;
  const ZopfliLongestMatchCache& all = m.matches->lmc;
  ZopfliLongestMatchCache view{all.length + offset, all.dist + offset, all.sublen + offset * ZOPFLI_CACHE_LENGTH * 3};
  if (start == end) return view;
  size_t run_start = end - 1;
  while (run_start > start && in[run_start - 1] == in[end - 1]) --run_start;
  const size_t from = std::min(run_start, end - start > ZOPFLI_MAX_MATCH ? end - ZOPFLI_MAX_MATCH : start);
  for (size_t i = from - start; i < end - start; ++i) {
    view.length[i] = 1;
    view.dist[i] = 0;
    std::fill_n(view.sublen + i * ZOPFLI_CACHE_LENGTH * 3, ZOPFLI_CACHE_LENGTH * 3, 0);
  }
  return view;
}

void ParseBlock(const ZopfliOptions& options, const unsigned char* in, MasterBlock& m, size_t i) {
  const size_t start = BlockStart(m, i), end = BlockEnd(m, i);
  auto store = std::make_unique<Store>(in);
  ZopfliBlockState s;
  ZopfliLongestMatchCache shared;
  ZopfliInitBlockState(&options, start, end, m.matches ? 0 : 1, &s);
  if (m.matches) {
    shared = BlockCache(m, in, start, end);
    s.lmc = &shared;
  }
  ZopfliLZ77Optimal(&s, in, start, end, options.numiterations, &store->lz77);
  if (m.matches) s.lmc = nullptr;  // the master's, not the state's to free
  ZopfliCleanBlockState(&s);
  m.costs[i] = ZopfliCalculateBlockSizeAutoType(&store->lz77, 0, store->lz77.size);
  m.parses[i] = std::move(store);
}

// zopfli's second split attempt, on the LZ77 data of the whole master block;
// kept when its cost, summed in block order, is strictly lower.
void ChooseSplit(const ZopfliOptions& options, const unsigned char* in, MasterBlock& m) {
  m.lz77 = std::make_unique<Store>(in);
  double total = 0;
  for (size_t i = 0; i <= m.npoints; ++i) {
    total += m.costs[i];
    ZopfliAppendLZ77Store(&m.parses[i]->lz77, &m.lz77->lz77);
    if (i < m.npoints) m.points.push_back(m.lz77->lz77.size);
    m.parses[i].reset();
  }
  if (!options.blocksplitting || m.npoints <= 1) return;
  size_t* points2 = nullptr;
  size_t npoints2 = 0;
  ZopfliBlockSplitLZ77(&options, &m.lz77->lz77, options.blocksplittingmax, &points2, &npoints2);
  SplitPoints owned(points2);
  double total2 = 0;
  for (size_t i = 0; i <= npoints2; ++i) {
    const size_t start = i == 0 ? 0 : points2[i - 1];
    const size_t end = i == npoints2 ? m.lz77->lz77.size : points2[i];
    total2 += ZopfliCalculateBlockSizeAutoType(&m.lz77->lz77, start, end);
  }
  if (total2 < total) m.points.assign(points2, points2 + npoints2);
}

void AddPlans(MasterBlock& m) {
  m.plans.resize(m.points.size() + 1);
  for (size_t i = 0; i < m.plans.size(); ++i) {
    m.plans[i].lstart = i == 0 ? 0 : m.points[i - 1];
    m.plans[i].lend = i == m.points.size() ? m.lz77->lz77.size : m.points[i];
  }
}

// The type choice of zopfli's AddLZ77BlockAutoType, including its optimal
// fixed-tree parse of small or fixed-friendly blocks.
void PlanBlock(const ZopfliOptions& options, const ZopfliLZ77Store& lz77, BlockPlan& plan) {
  const size_t lstart = plan.lstart, lend = plan.lend;
  const double uncompressed = ZopfliCalculateBlockSize(&lz77, lstart, lend, 0);
  double fixed = ZopfliCalculateBlockSize(&lz77, lstart, lend, 1);
  const double dynamic = ZopfliCalculateBlockSize(&lz77, lstart, lend, 2);
  const bool expensive_fixed = lz77.size < 1000 || fixed <= dynamic * 1.1;
  if (lstart == lend) {
    plan.empty = true;
    return;
  }
  std::unique_ptr<Store> fixed_store;
  if (expensive_fixed) {
    const size_t instart = lz77.pos[lstart];
    const size_t inend = instart + ZopfliLZ77GetByteRange(&lz77, lstart, lend);
    fixed_store = std::make_unique<Store>(lz77.data);
    ZopfliBlockState s;
    ZopfliInitBlockState(&options, instart, inend, 1, &s);
    ZopfliLZ77OptimalFixed(&s, lz77.data, instart, inend, &fixed_store->lz77);
    fixed = ZopfliCalculateBlockSize(&fixed_store->lz77, 0, fixed_store->lz77.size, 1);
    ZopfliCleanBlockState(&s);
  }
  if (uncompressed < fixed && uncompressed < dynamic) {
    plan.btype = 0;
  } else if (fixed < dynamic) {
    plan.btype = 1;
    if (expensive_fixed) plan.fixed = std::move(fixed_store);
  } else {
    plan.btype = 2;
  }
}

// zopfli's AddBits, for the empty block it writes without a store.
void AddBits(unsigned symbol, unsigned length, unsigned char* bp, unsigned char** out, size_t* outsize) {
  for (unsigned i = 0; i < length; ++i) {
    const unsigned bit = (symbol >> i) & 1;
    if (*bp == 0) ZOPFLI_APPEND_DATA(0, out, outsize);
    (*out)[*outsize - 1] = static_cast<unsigned char>((*out)[*outsize - 1] | (bit << *bp));
    *bp = static_cast<unsigned char>((*bp + 1) & 7);
  }
}

void WriteBlock(const ZopfliOptions& options, const MasterBlock& m, const BlockPlan& plan, int final,
                unsigned char* bp, unsigned char** out, size_t* outsize) {
  if (plan.empty) {
    AddBits(static_cast<unsigned>(final), 1, bp, out, outsize);
    AddBits(1, 2, bp, out, outsize);
    AddBits(0, 7, bp, out, outsize);
  } else if (plan.fixed) {
    AddLZ77Block(&options, 1, final, &plan.fixed->lz77, 0, plan.fixed->lz77.size, 0, bp, out, outsize);
  } else {
    AddLZ77Block(&options, plan.btype, final, &m.lz77->lz77, plan.lstart, plan.lend, 0, bp, out, outsize);
  }
}

// What one master block's output depends on, and on nothing else: its split,
// the optimal parse of each of its blocks, the choice between the two split
// variants and the type of each final block. Its own pieces run at once; its
// match cache lives only while the master is in progress. A cancelled stage
// may have skipped pieces, so no later stage runs once the job is cancelled.
void CompressMaster(const ZopfliOptions& options, const JobThreads& threads, const unsigned char* in, MasterBlock& m) {
  SplitMaster(options, threads, in, m);
  if (threads.Cancelled()) return;
  ParallelFor(threads, m.npoints + 1, [&](size_t i) { ParseBlock(options, in, m, i); });
  m.matches.reset();
  if (threads.Cancelled()) return;
  ChooseSplit(options, in, m);
  AddPlans(m);
  ParallelFor(threads, m.plans.size(), [&](size_t i) { PlanBlock(options, m.lz77->lz77, m.plans[i]); });
}

// Bits written by zopfli's writer into a buffer of their own, from bit 0.
struct Bits {
  unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char bp = 0;  // bits used in the last byte; 0 when it is full
  Bits() = default;
  ~Bits() { std::free(data); }
  Bits(const Bits&) = delete;
  Bits& operator=(const Bits&) = delete;
};

// Appends `bits` to zopfli's output at bit `*bp`, as writing them there would
// have: every byte shifted by the bits already used in the last one.
void AppendBits(const Bits& bits, unsigned char* bp, unsigned char** out, size_t* outsize) {
  const unsigned shift = *bp;
  for (size_t k = 0; k < bits.size; ++k) {
    const unsigned char byte = bits.data[k];
    if (shift == 0) {
      ZOPFLI_APPEND_DATA(byte, out, outsize);
      continue;
    }
    const unsigned used = k + 1 < bits.size || bits.bp == 0 ? 8 : bits.bp;
    (*out)[*outsize - 1] = static_cast<unsigned char>((*out)[*outsize - 1] | (byte << shift));
    if (used > 8 - shift) ZOPFLI_APPEND_DATA(static_cast<unsigned char>(byte >> (8 - shift)), out, outsize);
  }
  const size_t count = bits.size * 8 - (bits.bp == 0 ? 0 : 8 - bits.bp);
  *bp = static_cast<unsigned char>((shift + count) & 7);
}

// A master block's output, written as soon as the master is done, so that
// its stores are freed while the masters before it are still in progress.
// Where it lands in the output is not known yet, and a stored block's header
// aligns the output to a byte: `lead` holds the bits before the first stored
// block, `aligned` that block's three header bits (its first byte) and all
// after them, which start on the next byte wherever the header lands.
struct MasterBits {
  Bits lead, aligned;
  bool has_aligned = false;
};

void WriteMaster(const ZopfliOptions& options, const MasterBlock& m, bool last_master, MasterBits& bits) {
  Bits* to = &bits.lead;
  for (size_t i = 0; i < m.plans.size(); ++i) {
    const BlockPlan& plan = m.plans[i];
    if (!bits.has_aligned && !plan.empty && !plan.fixed && plan.btype == 0) {
      bits.has_aligned = true;
      to = &bits.aligned;
    }
    const int final = last_master && i + 1 == m.plans.size() ? 1 : 0;
    WriteBlock(options, m, plan, final, &to->bp, &to->data, &to->size);
  }
}

// Appends a master's output where zopfli's writer stands.
void AppendMaster(const MasterBits& bits, unsigned char* bp, unsigned char** out, size_t* outsize) {
  AppendBits(bits.lead, bp, out, outsize);
  if (!bits.has_aligned) return;
  AddBits(bits.aligned.data[0] & 7u, 3, bp, out, outsize);
  *bp = 0;
  for (size_t k = 1; k < bits.aligned.size; ++k) ZOPFLI_APPEND_DATA(bits.aligned.data[k], out, outsize);
  *bp = bits.aligned.bp;
}

// The master blocks of one deflate, at most `window` in progress at once,
// the next one starting as soon as one is done. Each is written to bits of
// its own when done, and these are appended to the output in order as soon
// as those of the masters before them are, by whichever thread completes
// that run, under the lock.
class MasterWindow {
 public:
  MasterWindow(const ZopfliOptions& options, const JobThreads& threads, const unsigned char* in, size_t insize,
               unsigned char** out, size_t* outsize)
      : options_(options), threads_(threads), in_(in), out_(out), outsize_(outsize) {
    size_t i = 0;
    do {
      const size_t size = i + ZOPFLI_MASTER_BLOCK_SIZE >= insize ? insize - i : ZOPFLI_MASTER_BLOCK_SIZE;
      ranges_.emplace_back(i, i + size);
      i += size;
    } while (i < insize);
    bits_.resize(ranges_.size());
  }

  // Job's thread. Every thread the job has works inside the masters in
  // progress; only `window` of them take a master of their own.
  bool Run(size_t window) {
    JobThreads owners = threads_;
    owners.threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(window, threads_.threads)));
    ParallelFor(owners, ranges_.size(), [&](size_t k) { Compress(k); });
    return !threads_.Cancelled() && written_ == ranges_.size();
  }

 private:
  void Compress(size_t k) {
    auto bits = std::make_unique<MasterBits>();
    {
      MasterBlock m;
      m.start = ranges_[k].first;
      m.end = ranges_[k].second;
      CompressMaster(options_, threads_, in_, m);
      if (threads_.Cancelled()) return;
      WriteMaster(options_, m, k + 1 == ranges_.size(), *bits);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    bits_[k] = std::move(bits);
    while (written_ < bits_.size() && bits_[written_]) {
      AppendMaster(*bits_[written_], &bp_, out_, outsize_);
      bits_[written_++].reset();
    }
  }

  const ZopfliOptions& options_;
  const JobThreads& threads_;
  const unsigned char* in_;
  unsigned char** out_;
  size_t* outsize_;
  std::vector<std::pair<size_t, size_t>> ranges_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<MasterBits>> bits_;  // done, not yet appended; guarded by mutex_
  size_t written_ = 0;                             // guarded by mutex_
  unsigned char bp_ = 0;                           // guarded by mutex_
};

}  // namespace

size_t ZopfliMasters(size_t insize) {
  return std::max<size_t>(1, (insize + ZOPFLI_MASTER_BLOCK_SIZE - 1) / ZOPFLI_MASTER_BLOCK_SIZE);
}

ZopfliShare ShareZopfliMasters(size_t insize, size_t trials) {
  const size_t each = std::min(ZopfliMasters(insize), kZopfliMastersAtOnce);
  const size_t at_once = std::max<size_t>(1, std::min(trials, kZopfliMastersAtOnce / each));
  return {at_once, std::max<size_t>(1, kZopfliMastersAtOnce / at_once)};
}

bool ParallelDeflate(const ZopfliOptions& options, const JobThreads& threads, const unsigned char* in, size_t insize,
                     unsigned char** out, size_t* outsize, size_t masters_at_once) {
  return MasterWindow(options, threads, in, insize, out, outsize).Run(masters_at_once);
}

}  // namespace tightpng

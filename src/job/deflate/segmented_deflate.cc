// libdeflate's deflate in fixed segments, one piece each on the job's threads,
// joined into one stream. No Node-API; runs on the job's thread.
//
// The segments' size is fixed, so the bytes never depend on the thread count.
// A plain segment is compressed on its own (its matches reach no further back
// than its start, which costs a fraction of a percent at 1 MiB); a primed one
// is given the 32 KiB before it as history (libdeflate_deflate_compress_after,
// our patch), so its matches reach back as far as in one piece and its first
// block starts from the history's costs. Each ends with a final block, whose
// place the compressor reports; joining clears that block's final bit and,
// as zlib's sync flush does, adds an empty stored block that ends on a byte,
// so the next segment's own byte-aligned stored blocks stay aligned.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "deflate/deflate.h"

extern "C" {
#include "libdeflate.h"
}

namespace tightpng {

namespace {

constexpr size_t kSegmentBytes = size_t{1} << 20;
// Primed segments: 6 MiB came within 0.01 % of one piece in total at levels
// 2 to 4 on the benchmark images; 4 MiB cost 0.03 % at level 3, each boundary
// shifting every later block (bench/results/refine-segments.md).
constexpr size_t kPrimedSegmentBytes = size_t{6} << 20;
// 2 MiB: +0.01 % on the corpus and +0.02 % from elsewhere at level 2.
constexpr size_t kShortPrimedSegmentBytes = size_t{2} << 20;
constexpr size_t kHistoryBytes = size_t{1} << 15;
constexpr unsigned kOutOfMemory = 83;  // LodePNG's status for a failed allocation
// The bytes libdeflate keeps free at the end of its output buffer: a
// compression fails once its output reaches the rest (OUTPUT_END_PADDING).
constexpr size_t kOutputEndPadding = 8;

struct Segment {
  std::vector<unsigned char> bytes;
  // The bit at which the last block's header starts, and the bit just past
  // its end-of-block code.
  size_t last_block_bit = 0;
  size_t end_bit = 0;
  bool ok = false;
  // Stopped, or not begun, because the stream would pass its bound.
  bool too_long = false;
};

// The bound on a stream's bytes, and those of its segments finished so far:
// the joined stream holds at least every segment's bytes, so a segment may
// take no more than the bound less those. Any thread.
struct StreamBound {
  size_t max_bytes;  // 0: no bound
  std::atomic<size_t> finished{0};
};

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

// A cancelled job stops the near-optimal parse between its blocks (a few
// hundred milliseconds apart at level 12), so a whole large image does not
// hold an abort back for seconds.
// `history` bytes before `in` may be matched (levels 10 to 12). Under a
// bound, the buffer holds what the segment may take and libdeflate's padding,
// so that libdeflate stops as soon as the segment takes more (our patch);
// a segment that fits is written as it would be into the whole bound.
void CompressSegment(int level, const LibdeflateSearch& search, const JobThreads& threads, const unsigned char* in,
                     size_t size, size_t history, bool last, StreamBound& bound, Segment& segment) {
  size_t room = 0;
  if (bound.max_bytes != 0) {
    const size_t finished = bound.finished.load();
    if (finished > bound.max_bytes) {
      segment.too_long = true;
      return;
    }
    room = bound.max_bytes - finished;
  }
  Compressor compressor(libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!compressor) return;
  libdeflate_set_search(compressor.get(), search.depth, search.nice_length);
  libdeflate_set_stop(compressor.get(), [](void* t) { return CancelAsked(t); }, const_cast<JobThreads*>(&threads));
  const size_t whole = libdeflate_deflate_compress_bound(compressor.get(), size);
  // libdeflate fails exactly when its output reaches room + 1 bytes.
  const bool limited = bound.max_bytes != 0 && room < whole - kOutputEndPadding - 1;
  segment.bytes.resize(limited ? room + kOutputEndPadding + 1 : whole);
  const size_t written =
      libdeflate_deflate_compress_after(compressor.get(), in, size, history, segment.bytes.data(), segment.bytes.size());
  if (written == 0) {
    segment.too_long = limited && !threads.Cancelled();
    return;
  }
  bound.finished += written;
  // The bound is the input's size: only what was written is kept while the
  // other segments are made.
  segment.bytes.resize(written);
  segment.bytes.shrink_to_fit();
  // Where its final block starts and ends, as the compressor wrote it
  // (libdeflate_final_block_bits, our patch): a segment of 1 MiB or more is
  // never stored as it is, so it always wrote one.
  segment.ok = last || libdeflate_final_block_bits(compressor.get(), &segment.last_block_bit, &segment.end_bit) != 0;
}

// Appends a non-last segment: its final bit cleared, then an empty stored
// block padded to the byte.
void AppendJoined(const Segment& segment, std::vector<unsigned char>& out) {
  const size_t start = out.size();
  out.insert(out.end(), segment.bytes.begin(), segment.bytes.begin() + static_cast<std::ptrdiff_t>((segment.end_bit + 7) / 8));
  out[start + segment.last_block_bit / 8] &= static_cast<unsigned char>(~(1u << (segment.last_block_bit % 8)));
  const size_t used = segment.end_bit % 8;
  if (used != 0) out.back() &= static_cast<unsigned char>((1u << used) - 1);
  // The stored block's three header bits (not final, type 0) are zeros; they
  // fit in the last byte when five or fewer of its bits are used.
  if (used == 0 || used > 5) out.push_back(0);
  const unsigned char empty_stored[] = {0x00, 0x00, 0xff, 0xff};
  out.insert(out.end(), std::begin(empty_stored), std::end(empty_stored));
}

size_t SegmentBytes(LibdeflatePieces pieces, size_t insize) {
  switch (pieces) {
    case LibdeflatePieces::kSegments:
      return kSegmentBytes;
    case LibdeflatePieces::kPrimedSegments:
      return kPrimedSegmentBytes;
    case LibdeflatePieces::kShortPrimedSegments:
      return kShortPrimedSegmentBytes;
    case LibdeflatePieces::kWhole:
      break;
  }
  return std::max<size_t>(insize, 1);
}

}  // namespace

unsigned SegmentedLibdeflate(int level, LibdeflatePieces pieces, const JobThreads& threads, const unsigned char* in,
                             size_t insize, unsigned char** out, size_t* outsize, const LibdeflateSearch& search,
                             size_t max_bytes) {
  const size_t segment_bytes = insize == 0 ? 1 : SegmentBytes(pieces, insize);
  const bool primed = pieces == LibdeflatePieces::kPrimedSegments || pieces == LibdeflatePieces::kShortPrimedSegments;
  const size_t count = (std::max<size_t>(insize, 1) + segment_bytes - 1) / segment_bytes;
  std::vector<Segment> segments(count);
  StreamBound stream_bound{max_bytes};
  ParallelFor(threads, count, [&](size_t i) {
    const size_t begin = i * segment_bytes;
    const size_t size = std::min(segment_bytes, insize - begin);
    const size_t history = primed ? std::min(begin, kHistoryBytes) : 0;
    CompressSegment(level, search, threads, in + begin, size, history, i + 1 == count, stream_bound, segments[i]);
  });
  if (threads.Cancelled()) return kDeflateStopped;
  for (const Segment& segment : segments) {
    if (segment.too_long) return kDeflateTooLong;
  }
  std::vector<unsigned char> joined;
  size_t bound = 0;
  for (const Segment& segment : segments) bound += segment.bytes.size() + 6;
  joined.reserve(bound);
  for (size_t i = 0; i < count; ++i) {
    if (!segments[i].ok) return kOutOfMemory;
    if (i + 1 < count) {
      AppendJoined(segments[i], joined);
    } else {
      joined.insert(joined.end(), segments[i].bytes.begin(), segments[i].bytes.end());
    }
    std::vector<unsigned char>().swap(segments[i].bytes);
  }
  auto* buffer = static_cast<unsigned char*>(malloc(joined.size()));
  if (buffer == nullptr) return kOutOfMemory;
  std::memcpy(buffer, joined.data(), joined.size());
  *out = buffer;
  *outsize = joined.size();
  return 0;
}

}  // namespace tightpng

// A filtered row ranked in the context of the rows chosen above it: zlib
// with those rows as its preset dictionary. Unlike LodePNG's brute force,
// which deflates each row alone, a form here may match the rows above, as
// it will in the stream. No Node-API; runs on the calling thread.
#include "still/context_filter.h"

#include <new>
#include <vector>

#include <zlib.h>
extern "C" {
#include "libdeflate.h"
}

namespace tightpng {

namespace {

// deflate's window: a preset dictionary's bytes further back are never used.
constexpr size_t kWindowBytes = 32768;
// zlib's level for the scoring: as the chooser alone on the benchmark
// corpus, level 6 ranked rows for 0.6% fewer bytes than level 1 at 1.3 times
// the time, level 9 for 0.1% fewer again at 2.6 times
// (bench/results/context-filter.md).
constexpr int kScoreLevel = 6;

// The size of `size` bytes deflated to the end by `z`, reset (and given its
// dictionary) by the caller, into `out`.
size_t DeflateToEnd(z_stream& z, std::vector<unsigned char>& out, const unsigned char* data, size_t size) {
  out.resize(deflateBound(&z, static_cast<uLong>(size)) + 16);
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  return z.total_out;
}

}  // namespace

struct ContextDeflate::Stream {
  z_stream z{};
};

ContextDeflate::ContextDeflate() : stream_(new Stream) {
  if (deflateInit2(&stream_->z, kScoreLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
}

ContextDeflate::~ContextDeflate() { deflateEnd(&stream_->z); }

size_t ContextDeflate::Score(const unsigned char* filtered, size_t size) {
  z_stream& z = stream_->z;
  deflateReset(&z);
  if (!context_.empty()) {
    const size_t keep = context_.size() < kWindowBytes ? context_.size() : kWindowBytes;
    deflateSetDictionary(&z, context_.data() + (context_.size() - keep), static_cast<uInt>(keep));
  }
  return DeflateToEnd(z, out_, filtered, size);
}

void ContextDeflate::Chose(const unsigned char* filtered, size_t size) {
  context_.insert(context_.end(), filtered, filtered + size);
  if (context_.size() > 2 * kWindowBytes) {
    context_.erase(context_.begin(), context_.end() - static_cast<std::ptrdiff_t>(kWindowBytes));
  }
}

struct StrongDeflate::Stream {
  z_stream z{};
  libdeflate_compressor* libdeflate = nullptr;
};

StrongDeflate::StrongDeflate(int libdeflate_level) : stream_(new Stream) {
  if (libdeflate_level > 0) {
    stream_->libdeflate = libdeflate_alloc_compressor(libdeflate_level);
    if (stream_->libdeflate == nullptr) throw std::bad_alloc();
  } else if (deflateInit2(&stream_->z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

StrongDeflate::~StrongDeflate() {
  if (stream_->libdeflate != nullptr) libdeflate_free_compressor(stream_->libdeflate);
  else deflateEnd(&stream_->z);
}

size_t StrongDeflate::Size(const unsigned char* data, size_t size) {
  if (stream_->libdeflate != nullptr) {
    out_.resize(libdeflate_deflate_compress_bound(stream_->libdeflate, size));
    return libdeflate_deflate_compress(stream_->libdeflate, data, size, out_.data(), out_.size());
  }
  deflateReset(&stream_->z);
  return DeflateToEnd(stream_->z, out_, data, size);
}

}  // namespace tightpng

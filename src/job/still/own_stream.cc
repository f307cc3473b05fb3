// The input's own image data as a candidate: its zlib stream unchanged, in
// one IDAT, with only the chunks a result keeps. An already well-compressed
// file then loses its metadata and its IDAT splits even where no encoding
// beats its stream. Pure C++, any thread.
#include <algorithm>
#include <string>

#include "still/still.h"

namespace tightpng {

namespace {

// The format's largest chunk.
constexpr size_t kMaxChunkData = 0x7fffffff;

// Chunks every result has, or whose loss would change the pixels (tRNS).
bool AlwaysKept(const ChunkView& chunk) {
  return chunk.Is("IHDR") || chunk.Is("PLTE") || chunk.Is("tRNS") || chunk.Is("IEND");
}

bool NameKept(const ChunkView& chunk, const std::vector<std::string>& keepchunks) {
  const std::string name(reinterpret_cast<const char*>(chunk.type), 4);
  return std::find(keepchunks.begin(), keepchunks.end(), name) != keepchunks.end();
}

void AppendImageData(const PngBytes& data, PngBytes& out) {
  size_t at = 0;
  do {
    const size_t size = std::min(kMaxChunkData, data.size() - at);
    AppendChunk(out, "IDAT", data.data() + at, size);
    at += size;
  } while (at < data.size());
}

}  // namespace

bool OwnStreamCandidate(const PngBytes& png, const std::vector<std::string>& keepchunks, PngBytes* out) {
  PngBytes data;
  size_t offset = kSignatureSize;
  ChunkView chunk;
  for (; ChunkAt(png, offset, chunk) && !chunk.Is("IEND"); offset = chunk.end) {
    if (chunk.Is("IDAT")) data.insert(data.end(), chunk.data, chunk.data + chunk.length);
  }
  if (data.empty() || !chunk.Is("IEND")) return false;
  out->assign(png.begin(), png.begin() + kSignatureSize);
  bool data_written = false;
  for (offset = kSignatureSize; ChunkAt(png, offset, chunk); offset = chunk.end) {
    if (chunk.Is("IDAT")) {
      if (!data_written) AppendImageData(data, *out);
      data_written = true;
    } else if (AlwaysKept(chunk) || NameKept(chunk, keepchunks)) {
      out->insert(out->end(), png.begin() + static_cast<std::ptrdiff_t>(chunk.offset),
                  png.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    }
    if (chunk.Is("IEND")) break;
  }
  return true;
}

}  // namespace tightpng

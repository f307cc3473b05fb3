// Inputs that LodePNG refuses and libpng (which browsers use) shows: a
// damaged ancillary chunk, or bytes after the image data's zlib stream.
// Where the damage lies only in what the result drops, the input is read
// without it. No Node-API; any thread.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "input/input.h"

namespace tightpng {

namespace {

constexpr int kMaxRepairs = 8;

struct Chunk {
  size_t offset = 0;  // of its length field
  size_t length = 0;  // of its data
  std::string name;
  bool ancillary = false;
  bool crc_ok = false;
};

// Every whole chunk after the signature, up to IEND; false when the file
// ends inside one.
bool ReadChunks(const PngBytes& png, std::vector<Chunk>& chunks) {
  if (png.size() < kSignatureSize) return false;
  ChunkView view;
  for (size_t at = kSignatureSize; ChunkAt(png, at, view); at = view.end) {
    Chunk c;
    c.offset = at;
    c.length = view.length;
    c.name.assign(reinterpret_cast<const char*>(view.type), 4);
    c.ancillary = lodepng_chunk_ancillary(&png[at]) != 0;
    c.crc_ok = lodepng_chunk_check_crc(&png[at]) == 0;
    chunks.push_back(c);
    if (c.name == "IEND") return true;
  }
  return false;
}

bool Kept(const std::string& name, const std::vector<std::string>& kept) {
  return std::find(kept.begin(), kept.end(), name) != kept.end();
}

// The file without the chunks `drop` says to leave out; false when it leaves
// out nothing.
template <typename Drop>
bool Without(const PngBytes& png, const std::vector<Chunk>& chunks, Drop drop, PngBytes& out) {
  out.assign(png.begin(), png.begin() + kSignatureSize);
  bool dropped = false;
  for (const Chunk& c : chunks) {
    if (drop(c)) {
      dropped = true;
      continue;
    }
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(c.offset),
               png.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length + 12));
  }
  return dropped;
}

// The length of the zlib stream at the start of `data`, when it ends before
// the data does and inflates to no more than `limit` bytes; else 0.
size_t ZlibStreamLength(const std::vector<unsigned char>& data, size_t limit) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return 0;
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  unsigned char sink[16384];
  size_t produced = 0;
  int status = Z_OK;
  while (status == Z_OK && produced <= limit) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    status = inflate(&z, Z_NO_FLUSH);
    produced += sizeof sink - z.avail_out;
  }
  const size_t used = data.size() - z.avail_in;
  inflateEnd(&z);
  return status == Z_STREAM_END && produced <= limit && used < data.size() ? used : 0;
}

// The image data in one IDAT, ending where its zlib stream ends.
bool WithoutTrailingImageData(const PngBytes& png, const std::vector<Chunk>& chunks, PngBytes& out) {
  std::vector<unsigned char> data;
  for (const Chunk& c : chunks) {
    if (c.name == "IDAT") data.insert(data.end(), &png[c.offset + 8], &png[c.offset + 8] + c.length);
  }
  const size_t length = ZlibStreamLength(data, DeclaredDataSize(png));
  if (length == 0) return false;
  out.assign(png.begin(), png.begin() + kSignatureSize);
  bool written = false;
  for (const Chunk& c : chunks) {
    if (c.name == "IDAT") {
      if (!written) AppendChunk(out, "IDAT", data.data(), length);
      written = true;
      continue;
    }
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(c.offset),
               png.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length + 12));
  }
  return true;
}

// The chunk a LodePNG error is about, when it is one chunk's content.
const char* ChunkOfError(int status) {
  switch (status) {
    case 43: case 44: case 45: case 103: return "bKGD";
    case 114: case 115: return "sBIT";
    case 39: case 40: case 41: case 42: return "tRNS";
    case 100: case 101: case 113: return "iCCP";
    default: return nullptr;
  }
}

bool IsZlibError(int status) {
  return (status >= 10 && status <= 26) || (status >= 50 && status <= 55) || status == 109 || status == 112;
}

bool Compressed(const std::string& name) { return name == "iCCP" || name == "zTXt" || name == "iTXt"; }

// One step of repair for LodePNG's `status`; false when none applies.
bool RepairStep(const PngBytes& png, int status, const std::vector<std::string>& kept, PngBytes& out) {
  std::vector<Chunk> chunks;
  if (!ReadChunks(png, chunks)) return false;
  const auto droppable = [&](const Chunk& c) { return c.ancillary && !Kept(c.name, kept); };
  if (status == 57) {
    // Every chunk with a bad CRC must be one the result drops.
    for (const Chunk& c : chunks) {
      if (!c.crc_ok && !droppable(c)) return false;
    }
    return Without(png, chunks, [&](const Chunk& c) { return !c.crc_ok; }, out);
  }
  if (const char* name = ChunkOfError(status)) {
    if (Kept(name, kept)) return false;
    return Without(png, chunks, [&](const Chunk& c) { return c.name == name; }, out);
  }
  if (status == 58) return WithoutTrailingImageData(png, chunks, out);
  if (IsZlibError(status)) {
    return Without(png, chunks, [&](const Chunk& c) { return droppable(c) && Compressed(c.name); }, out);
  }
  return false;
}

}  // namespace

bool RepairForDecoding(const PngBytes& input, int status, const std::vector<std::string>& kept,
                       const std::function<int(const PngBytes&)>& decode_status, PngBytes* repaired) {
  PngBytes current = input;
  for (int round = 0; round < kMaxRepairs && status != 0; ++round) {
    PngBytes next;
    if (!RepairStep(current, status, kept, next)) return false;
    current.swap(next);
    status = decode_status(current);
  }
  if (status != 0) return false;
  repaired->swap(current);
  return true;
}

}  // namespace tightpng

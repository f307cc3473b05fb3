// The chunk reader and writer every walk over a PNG file's chunks uses. Pure
// C++, any thread.
#include <cstring>

#include "input/input.h"

namespace tightpng {

uint32_t ReadBigEndian32(const unsigned char* p) {
  // Each byte is widened before its shift, since a plain byte would promote to signed int and 24
  // places could reach the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool ChunkView::Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }

bool ChunkAt(const PngBytes& png, size_t offset, ChunkView& chunk) {
  // Testing the offset first keeps the subtraction from wrapping below zero.
  if (png.size() < offset || png.size() - offset < kChunkOverhead) return false;
  const uint32_t length = ReadBigEndian32(&png[offset]);
  // With 20 bytes left, a length of 8 fits and 9 fails.
  if (length > 0x7fffffffu || png.size() - offset - kChunkOverhead < length) return false;
  chunk.offset = offset;
  chunk.type = &png[offset + 4];
  chunk.data = &png[offset + 8];
  chunk.length = length;
  chunk.end = offset + kChunkOverhead + length;
  return true;
}

// `data` must not point into `png`, whose growth may move its bytes.
void AppendChunk(PngBytes& png, const char* type, const unsigned char* data, size_t size) {
  const size_t start = png.size();
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<unsigned char>(size >> shift));
  png.insert(png.end(), type, type + 4);
  if (size > 0) png.insert(png.end(), data, data + size);
  // The CRC covers type and data but not the length field, hence the 4 skipped and the 4 added.
  const unsigned crc = lodepng_crc32(&png[start + 4], size + 4);
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<unsigned char>(crc >> shift));
}

}  // namespace tightpng

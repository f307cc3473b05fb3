// LodePNG's chunk CRC (built with LODEPNG_NO_COMPILE_CRC), from zlib: its
// own computes a byte at a time, in one piece between two of a job's stop
// checks (at a trial's end, and on every chunk a decoding checks); zlib's
// takes about a tenth of the time. The same CRC, so the same bytes.
#include <zlib.h>

#include <cstddef>

#include "lodepng/lodepng.h"

unsigned lodepng_crc32(const unsigned char* data, size_t length) {
  return static_cast<unsigned>(crc32_z(0L, data, length));
}

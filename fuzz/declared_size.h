// Shared by the fuzz targets: large declared images only cost time and memory
// there (the hostile-file tests cover them), so inputs over a pixel budget are
// passed over.
#ifndef TIGHTPNG_FUZZ_DECLARED_SIZE_H_
#define TIGHTPNG_FUZZ_DECLARED_SIZE_H_

#include <cstddef>
#include <cstdint>

#include "lodepng/lodepng.h"

// True when the header declares at most `max_pixels`, or cannot be read (the
// decoders then fail fast on their own).
inline bool DeclaredAtMost(const uint8_t* data, size_t size, unsigned long max_pixels) {
  unsigned w = 0, h = 0;
  LodePNGState state;
  lodepng_state_init(&state);
  const unsigned error = lodepng_inspect(&w, &h, &state, data, size);
  lodepng_state_cleanup(&state);
  return error != 0 || static_cast<unsigned long>(w) * h <= max_pixels;
}

#endif  // TIGHTPNG_FUZZ_DECLARED_SIZE_H_

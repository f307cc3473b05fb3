// The rules for colour modes that the still image's optimiser and the
// animation's share: a palette's depth, a colour key against an alpha
// channel, and when two modes write the same. Pure C++, any thread.
#include <cstring>

#include "still/still.h"

namespace tightpng {

namespace {

// Images of at most this many pixels take an alpha channel in place of a
// colour key: the tRNS chunk costs more than the channel.
constexpr size_t kMostPixelsWithoutKey = 16;

}  // namespace

unsigned FewestPaletteBits(size_t colours) { return colours <= 2 ? 1 : (colours <= 4 ? 2 : (colours <= 16 ? 4 : 8)); }

bool AlphaInPlaceOfKey(const LodePNGColorStats& stats, size_t pixels) {
  return stats.key && pixels <= kMostPixelsWithoutKey;
}

void SetPalette(const unsigned char* rgba, size_t count, unsigned bits, LodePNGColorMode* mode) {
  lodepng_palette_clear(mode);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* c = &rgba[i * 4];
    lodepng_palette_add(mode, c[0], c[1], c[2], c[3]);
  }
  mode->colortype = LCT_PALETTE;
  mode->bitdepth = bits != 0 ? bits : FewestPaletteBits(count);
}

void SetColourKey(const LodePNGColorStats& stats, unsigned bits, LodePNGColorMode* mode) {
  const unsigned mask = (1u << bits) - 1u;
  mode->key_r = stats.key_r & mask;
  mode->key_g = stats.key_g & mask;
  mode->key_b = stats.key_b & mask;
  mode->key_defined = 1;
}

bool SameColourMode(const LodePNGColorMode& a, const LodePNGColorMode& b) {
  if (a.colortype != b.colortype || a.bitdepth != b.bitdepth || a.key_defined != b.key_defined) return false;
  if (a.key_defined && (a.key_r != b.key_r || a.key_g != b.key_g || a.key_b != b.key_b)) return false;
  if (a.palettesize != b.palettesize) return false;
  return a.palettesize == 0 || std::memcmp(a.palette, b.palette, a.palettesize * 4) == 0;
}

}  // namespace tightpng

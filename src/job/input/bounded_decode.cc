// LodePNG's decoding held to what the image header declares. No Node-API;
// any thread.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "input/input.h"
#include "lodepng/lodepng_util.h"

namespace tightpng {

namespace {

constexpr unsigned kTooMuchOutput = 109;  // LodePNG: the inflated data passed max_output_size
constexpr unsigned kWrongDataSize = 91;   // LodePNG: the image data is not the declared size

unsigned Channels(unsigned colour_type) {
  switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

// Rows of `w` pixels at `bpp` bits, each with its filter byte; 0 on overflow.
size_t RowsSize(uint64_t w, uint64_t h, unsigned bpp) {
  if (w == 0 || h == 0) return 0;
  const uint64_t row = 1 + (w * bpp + 7) / 8;
  if (row > SIZE_MAX / h) return 0;
  return static_cast<size_t>(row * h);
}

// Bytes copied between two asks of the stop.
constexpr size_t kCopiedBetweenAsks = size_t{1} << 20;

// Appends `size` bytes of `from` to `to`, asking `stop` between pieces: a
// copy of a large image takes tens of milliseconds.
unsigned AppendAsking(const unsigned char* from, size_t size, const JobThreads* stop,
                      std::vector<unsigned char>& to) {
  to.reserve(to.size() + size);
  for (size_t done = 0; done < size; done += kCopiedBetweenAsks) {
    if (stop != nullptr && stop->Cancelled()) return kLodepngStopped;
    to.insert(to.end(), from + done, from + std::min(size, done + kCopiedBetweenAsks));
  }
  return 0;
}

}  // namespace

size_t DeclaredDataSize(const PngBytes& png) {
  if (png.size() < 33 || png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return 0;
  const uint32_t w = ReadBigEndian32(&png[16]), h = ReadBigEndian32(&png[20]);
  const unsigned bpp = Channels(png[25]) * png[24];
  if (bpp == 0 || w == 0 || h == 0) return 0;
  if (png[28] == 0) return RowsSize(w, h, bpp);
  // Adam7: the seven passes, each its own rows, as [x0, y0, dx, dy].
  static constexpr unsigned kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  size_t total = 0;
  for (const auto& p : kPasses) {
    const uint64_t pw = (uint64_t{w} + p[2] - p[0] - 1) / p[2], ph = (uint64_t{h} + p[3] - p[1] - 1) / p[3];
    if (pw == 0 || ph == 0) continue;
    const size_t size = RowsSize(pw, ph, bpp);
    if (size == 0 || size > SIZE_MAX - total) return 0;
    total += size;
  }
  return total;
}

namespace {

// lodepng_decode within the declared size, the pixels left in LodePNG's buffer.
unsigned DecodeInLodepngBuffer(const PngBytes& png, lodepng::State& state, LodepngPixels& pixels, unsigned& w,
                               unsigned& h, const JobThreads* stop) {
  const size_t declared = DeclaredDataSize(png);
  state.decoder.zlibsettings.max_output_size = declared;
  state.decoder.zlibsettings.should_stop = stop != nullptr ? CancelAsked : nullptr;
  state.decoder.zlibsettings.stop_context = stop;
  unsigned char* decoded = nullptr;
  const unsigned error = lodepng_decode(&decoded, &w, &h, &state, png.data(), png.size());
  pixels.data.reset(decoded);
  pixels.size = decoded != nullptr && error == 0 ? lodepng_get_raw_size(w, h, &state.info_raw) : 0;
  return declared != 0 && error == kTooMuchOutput ? kWrongDataSize : error;
}

}  // namespace

unsigned DecodeWithinDeclaredSize(const PngBytes& png, lodepng::State& state, std::vector<unsigned char>& pixels,
                                  unsigned& w, unsigned& h, const JobThreads* stop) {
  // lodepng::decode, with the pixels copied into `pixels` piece by piece.
  LodepngPixels decoded;
  const unsigned error = DecodeInLodepngBuffer(png, state, decoded, w, h, stop);
  if (error != 0 || decoded.data == nullptr) return error;
  return AppendAsking(decoded.data.get(), decoded.size, stop, pixels);
}

unsigned DecodeWithinDeclaredSize(const PngBytes& png, LodePNGColorType colour_type, unsigned bit_depth,
                                  LodepngPixels& pixels, unsigned& w, unsigned& h, const JobThreads* stop) {
  lodepng::State state;
  state.info_raw.colortype = colour_type;
  state.info_raw.bitdepth = bit_depth;
  return DecodeInLodepngBuffer(png, state, pixels, w, h, stop);
}

unsigned DecodeWithinDeclaredSize(const PngBytes& png, LodePNGColorType colour_type, unsigned bit_depth,
                                  std::vector<unsigned char>& pixels, unsigned& w, unsigned& h, const JobThreads* stop) {
  lodepng::State state;
  state.info_raw.colortype = colour_type;
  state.info_raw.bitdepth = bit_depth;
  return DecodeWithinDeclaredSize(png, state, pixels, w, h, stop);
}

void ReadFilterTypes(const PngBytes& png, const JobThreads& threads, std::vector<unsigned char>& types) {
  LodePNGDecompressSettings settings;
  lodepng_decompress_settings_init(&settings);
  settings.should_stop = CancelAsked;
  settings.stop_context = &threads;
  types.clear();
  if (lodepng::getFilterTypes(types, png, settings) != 0) types.clear();
}

}  // namespace tightpng

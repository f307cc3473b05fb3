// The check that a rewritten animation shows exactly what its input shows.
// Pure C++, any thread. Each decoder reads every frame of both files, and the
// frames are composited by the format's rules (Compositor): the canvases after
// each frame must match. LodePNG reads the frames' data; libpng, which has no
// animation support here, reads each frame cut out as a still image.
#include <cstdlib>
#include <functional>

#include "animation/animation.h"
#include "animation/frames.h"
#include "input/input.h"
#include "verify/decode_libpng.h"
#include "verify/verify.h"

namespace tightpng {

namespace {

// Decodes one frame's still PNG to RGBA into `pixels`; false on failure.
using FrameDecoder = std::function<bool(const PngBytes& png, unsigned w, unsigned h, std::vector<unsigned char>& pixels)>;

bool LodepngFrame(const PngBytes& png, unsigned w, unsigned h, std::vector<unsigned char>& pixels) {
  unsigned dw = 0, dh = 0;
  pixels.clear();  // the decoding appends
  return DecodeWithinDeclaredSize(png, LCT_RGBA, 8, pixels, dw, dh) == 0 && dw == w && dh == h;
}

bool LibpngFrame(const PngBytes& png, unsigned w, unsigned h, bool depth16, bool warnings_allowed,
                 std::vector<unsigned char>& pixels) {
  unsigned char* data = nullptr;
  unsigned dw = 0, dh = 0;
  TightpngWarnings warnings;
  const int failed =
      TightpngDecodeWithLibpng(png.data(), png.size(), depth16 ? 1 : 0, &dw, &dh, &data, &warnings, nullptr, nullptr);
  const bool ok = failed == 0 && dw == w && dh == h && (warnings_allowed || warnings.length == 0);
  if (ok) pixels.assign(data, data + size_t{w} * h * (depth16 ? 8 : 4));
  std::free(data);
  return ok;
}

// Composites both animations with one decoder and compares after each frame.
unsigned CompareFrames(const Animation& in, const Animation& out, size_t channel_bytes, bool lossy_transparent,
                       const FrameDecoder& decode_input, const FrameDecoder& decode_result, const JobThreads* stop) {
  Compositor a(in.width, in.height, channel_bytes), b(out.width, out.height, channel_bytes);
  std::vector<unsigned char> pa, pb;
  for (size_t i = 0; i < in.frames.size(); ++i) {
    if (stop != nullptr && stop->Cancelled()) return kVerifyRefused;
    const AnimationFrame& fa = in.frames[i];
    const AnimationFrame& fb = out.frames[i];
    if (!decode_input(FrameAsPng(in, fa.data, fa.w, fa.h), fa.w, fa.h, pa)) return kVerifyRefused;
    if (!decode_result(FrameAsPng(out, fb.data, fb.w, fb.h), fb.w, fb.h, pb)) return kVerifyRefused;
    a.Draw(fa, pa.data());
    b.Draw(fb, pb.data());
    if (!SameCanvas(a.Canvas(), b.Canvas(), a.MaxAlpha(), lossy_transparent)) return kVerifyDiffers;
  }
  return 0;
}

}  // namespace

unsigned VerifyAnimation(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings,
                         const JobThreads* stop) {
  // The default image, as any still image is checked.
  const unsigned still = VerifyResult(input, result, settings, nullptr, stop);
  if (still != 0) return still;
  Animation in, out;
  if (!ReadAnimation(input, &in) || !ReadAnimation(result, &out)) return kVerifyRefused;
  if (in.width != out.width || in.height != out.height || in.plays != out.plays ||
      in.default_is_frame != out.default_is_frame || in.frames.size() != out.frames.size()) {
    return kVerifyDiffers;
  }
  for (size_t i = 0; i < in.frames.size(); ++i) {
    if (in.frames[i].delay_num != out.frames[i].delay_num || in.frames[i].delay_den != out.frames[i].delay_den) {
      return kVerifyDiffers;
    }
  }
  const unsigned by_lodepng =
      CompareFrames(in, out, 1, settings.lossy_transparent, LodepngFrame, LodepngFrame, stop);
  if (by_lodepng != 0) return by_lodepng;
  // 16-bit inputs are compared at 16 bits unless the low bytes may go; the
  // result's frames must read without a warning of their own.
  const bool depth16 = in.header[8] == 16 && !settings.lossy_8bit;
  using namespace std::placeholders;
  return CompareFrames(in, out, depth16 ? 2 : 1, settings.lossy_transparent,
                       std::bind(LibpngFrame, _1, _2, _3, depth16, true, _4),
                       std::bind(LibpngFrame, _1, _2, _3, depth16, false, _4), stop);
}

}  // namespace tightpng

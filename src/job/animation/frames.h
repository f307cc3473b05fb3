// What the files of animation/ share among themselves: frames written as
// still images and as an animation (apng_format.cc), and composited as a
// viewer shows them (apng_compose.cc).
#ifndef TIGHTPNG_ANIMATION_FRAMES_H_
#define TIGHTPNG_ANIMATION_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "animation/animation.h"

namespace tightpng {

// A still PNG of one frame's data, `w` by `h`, in the animation's colour type
// and palette.
PngBytes FrameAsPng(const Animation& animation, const PngBytes& data, unsigned w, unsigned h);

// The animation `frames` (their data in the colour mode of `still`), written
// around `still`: a PNG of the canvas's size whose IDAT is the default image
// (the first frame's data when `default_is_frame`), with the chunks to keep
// already in place. Sequence numbers are written in order from 0.
PngBytes WriteAnimation(const PngBytes& still, uint32_t plays, bool default_is_frame,
                        const std::vector<AnimationFrame>& frames);

// The data of `png`'s IDAT chunks, joined.
PngBytes ImageData(const PngBytes& png);

// What every frame of one animation must share, as the encoder wrote it: the
// header's colour fields and the PLTE and tRNS chunks.
PngBytes ColourChunks(const PngBytes& png);

// One pixel of a composited canvas: RGBA, 8 or 16 bits a channel, alpha in
// the low bits; and, for a pixel made by blending a translucent pixel over a
// visible one, a digest of the two, since viewers round such blends
// differently: two blended pixels are the same only when made of the same
// pixels. 0 for a pixel stored as it is.
struct CanvasPixel {
  uint64_t rgba = 0;
  uint64_t blend = 0;
};

// The canvas as a viewer composites it, frame after frame, by the format's
// rules: the canvas starts fully transparent black; each frame is drawn by
// its blend operation after the one before it is disposed of (none, cleared
// to transparent black, or put back as it was; for the first frame, put back
// counts as cleared).
class Compositor {
 public:
  Compositor(unsigned width, unsigned height, size_t channel_bytes);
  // Disposes of the frame before (with `dispose`, its own code, or the one
  // passed to the last Draw) and draws `frame`'s RGBA `pixels`.
  void Draw(const AnimationFrame& frame, const unsigned char* pixels);
  // The canvas once the last frame drawn is disposed of with `dispose`.
  std::vector<CanvasPixel> AfterDispose(unsigned char dispose) const;
  // Replaces the code with which the last frame drawn will be disposed of.
  void SetDispose(unsigned char dispose) { pending_dispose_ = dispose; }
  const std::vector<CanvasPixel>& Canvas() const { return canvas_; }
  unsigned Width() const { return width_; }
  unsigned Height() const { return height_; }
  size_t ChannelBytes() const { return channel_bytes_; }
  uint64_t MaxAlpha() const { return channel_bytes_ == 2 ? 0xffff : 0xff; }
  uint64_t PixelAt(const unsigned char* pixels, size_t index) const;

 private:
  // Disposes of the last frame drawn from `canvas` (this one's or a copy).
  void DisposeOnto(std::vector<CanvasPixel>& canvas, unsigned char dispose) const;
  unsigned width_, height_;
  size_t channel_bytes_;
  std::vector<CanvasPixel> canvas_, saved_;
  AnimationFrame last_;
  bool drawn_ = false;
  unsigned char pending_dispose_ = kDisposeNone;
};

// Whether two canvas pixels show the same; with `lossy_transparent`, any two
// fully transparent pixels do.
bool SamePixel(const CanvasPixel& a, const CanvasPixel& b, uint64_t max_alpha, bool lossy_transparent);
bool SameCanvas(const std::vector<CanvasPixel>& a, const std::vector<CanvasPixel>& b, uint64_t max_alpha,
                bool lossy_transparent);

}  // namespace tightpng

#endif  // TIGHTPNG_ANIMATION_FRAMES_H_

// Compositing an animation's frames as a viewer does. Pure C++, any thread;
// a Compositor belongs to one thread.
//
// Blending a pixel that is neither opaque nor fully transparent over a
// visible one is rounded differently by different viewers, so such a pixel
// is not given a value to compare: it carries a digest of the two pixels it
// was made from, and two canvases agree there only when made the same way.
#include "animation/frames.h"

namespace tightpng {

namespace {

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

Compositor::Compositor(unsigned width, unsigned height, size_t channel_bytes)
    : width_(width), height_(height), channel_bytes_(channel_bytes), canvas_(size_t{width} * height) {}

uint64_t Compositor::PixelAt(const unsigned char* pixels, size_t index) const {
  uint64_t v = 0;
  const unsigned char* p = pixels + index * 4 * channel_bytes_;
  for (size_t i = 0; i < 4 * channel_bytes_; ++i) v = (v << 8) | p[i];
  return v;
}

bool SamePixel(const CanvasPixel& a, const CanvasPixel& b, uint64_t max_alpha, bool lossy_transparent) {
  if (lossy_transparent && (a.rgba & max_alpha) == 0 && (b.rgba & max_alpha) == 0) return true;
  return a.rgba == b.rgba && a.blend == b.blend;
}

bool SameCanvas(const std::vector<CanvasPixel>& a, const std::vector<CanvasPixel>& b, uint64_t max_alpha,
                bool lossy_transparent) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SamePixel(a[i], b[i], max_alpha, lossy_transparent)) return false;
  }
  return true;
}

void Compositor::DisposeOnto(std::vector<CanvasPixel>& canvas, unsigned char dispose) const {
  if (!drawn_ || dispose == kDisposeNone) return;
  const AnimationFrame& f = last_;
  for (unsigned y = f.y; y < f.y + f.h; ++y) {
    for (unsigned x = f.x; x < f.x + f.w; ++x) {
      const size_t i = size_t{y} * width_ + x;
      canvas[i] = dispose == kDisposePrevious && !saved_.empty() ? saved_[i] : CanvasPixel();
    }
  }
}

std::vector<CanvasPixel> Compositor::AfterDispose(unsigned char dispose) const {
  std::vector<CanvasPixel> canvas = canvas_;
  DisposeOnto(canvas, dispose);
  return canvas;
}

void Compositor::Draw(const AnimationFrame& frame, const unsigned char* pixels) {
  DisposeOnto(canvas_, pending_dispose_);
  const bool first = !drawn_;
  // What was there, for putting back: kept for every frame, since the code it
  // will be disposed of with may still change. For the first frame putting
  // back means clearing, which an empty copy gives.
  if (first) {
    saved_.clear();
  } else {
    saved_ = canvas_;
  }
  const uint64_t max = MaxAlpha();
  const unsigned bits = channel_bytes_ == 2 ? 16 : 8;
  for (unsigned y = 0; y < frame.h; ++y) {
    for (unsigned x = 0; x < frame.w; ++x) {
      CanvasPixel& dst = canvas_[size_t{frame.y + y} * width_ + frame.x + x];
      const uint64_t src = PixelAt(pixels, size_t{y} * frame.w + x);
      const uint64_t sa = src & max;
      if (frame.blend == kBlendSource || sa == max) {
        dst = CanvasPixel{src, 0};
        continue;
      }
      if (sa == 0) continue;
      const uint64_t da = dst.rgba & max;
      if (da == 0) {
        // Over nothing visible every viewer shows the pixel itself.
        dst = CanvasPixel{src, 0};
        continue;
      }
      // The format's own formula, for the alpha the result will have; the
      // colour is left to the digest.
      const uint64_t u = sa * max, v = (max - sa) * da, alpha = (u + v) / max;
      const uint64_t digest = Mix(Mix(src) ^ Mix(dst.rgba + 0x9e3779b97f4a7c15ull) ^ (dst.blend * 31 + 7));
      dst = CanvasPixel{alpha | (uint64_t{1} << (3 * bits)), digest == 0 ? 1 : digest};
    }
  }
  last_ = AnimationFrame();
  last_.x = frame.x;
  last_.y = frame.y;
  last_.w = frame.w;
  last_.h = frame.h;
  pending_dispose_ = frame.dispose;
  drawn_ = true;
}

}  // namespace tightpng

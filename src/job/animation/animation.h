// Animated PNGs: read (apng_format.cc), recompressed (apng_optimizer.cc) and
// checked frame by frame (apng_verify.cc). No host code, any thread.
#ifndef TIGHTPNG_ANIMATION_ANIMATION_H_
#define TIGHTPNG_ANIMATION_ANIMATION_H_

#include <cstdint>
#include <vector>

#include "input/input.h"
#include "still/still.h"
#include "threads/threads.h"
#include "zopflipng_lib.h"

namespace tightpng {

// One frame of an animation as its fcTL chunk places it, with its image data.
struct AnimationFrame {
  unsigned x = 0, y = 0, w = 0, h = 0;
  uint16_t delay_num = 0, delay_den = 0;
  unsigned char dispose = 0, blend = 0;  // the format's codes
  // The frame's zlib stream: its IDAT or fdAT chunks' data, joined.
  PngBytes data;
};

constexpr unsigned char kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2;
constexpr unsigned char kBlendSource = 0, kBlendOver = 1;

// An animated PNG read without decoding its pixels.
struct Animation {
  unsigned width = 0, height = 0;
  unsigned char header[13] = {};  // IHDR's data
  PngBytes palette, transparency; // PLTE's and tRNS's data, empty when absent
  uint32_t plays = 0;
  // Whether the still image (IDAT) is the first frame, or a default image
  // shown only where animation is not supported.
  bool default_is_frame = true;
  PngBytes default_data;  // the hidden default image's stream
  std::vector<AnimationFrame> frames;
};

// Reads `png` as an animation. False when it has no acTL chunk, or when
// decoders could read it differently: sequence numbers out of order, a frame
// outside the canvas or without data, another frame count than acTL's, fdAT
// before the first fcTL, an unknown dispose or blend code, a damaged chunk.
bool ReadAnimation(const PngBytes& png, Animation* animation);

// Every encoding of the animation `input` worth checking, smallest first:
// its frames recompressed (with `recipe`'s search when given, else as the
// optimiser does), in its own colour mode and in one chosen from every
// frame's pixels, and with frame regions and operations chosen anew. False
// when the input is not an animation this can rewrite (it then comes back as
// it is); kCancelled is reported through `threads`. At the job's deadline,
// the encodings finished by then.
// `steps` leaves out the colour mode chosen anew or the frames changed (the
// benchmark's measure of what each gives); the job takes every step.
struct AnimationSteps {
  bool shared_colours = true;
  bool changed_frames = true;
};
bool OptimizeAnimation(const PngBytes& input, const ZopfliPNGOptions& settings, const SearchRecipe* recipe,
                       const JobThreads& threads, std::vector<PngBytes>* candidates,
                       const AnimationSteps& steps = AnimationSteps());

// 0 when `result` shows what the animation `input` shows: the same default
// image (by VerifyResult), the same frame count, durations and play count,
// and after every frame the same composited canvas, under LodePNG and under
// libpng alike. Else as VerifyResult.
unsigned VerifyAnimation(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings,
                         const JobThreads* stop = nullptr);

}  // namespace tightpng

#endif  // TIGHTPNG_ANIMATION_ANIMATION_H_

// The check of a still result (verify.cc): both decoders, LodePNG and libpng
// (decode_libpng.c), read the input and the candidate. An animation's check,
// frame by frame, is the animation stage's (animation/apng_verify.cc), which
// checks its default image here. No host code, any thread.
#ifndef TIGHTPNG_VERIFY_VERIFY_H_
#define TIGHTPNG_VERIFY_VERIFY_H_

#include "input/input.h"
#include "threads/threads.h"
#include "zopflipng_lib.h"

namespace tightpng {

// What VerifyResult says besides 0 and LodePNG's codes: the files show
// different images (or libpng warns of something new on the result), or a
// file is one the check does not vouch for (a decoder refuses it, or the
// result's chunk layout is unsound).
constexpr unsigned kVerifyDiffers = 1;
constexpr unsigned kVerifyRefused = 2;

// 0 when both files decode to the same pixels under LodePNG (8-bit RGBA) and
// under libpng (RGBA at the input's depth, 8 bits under lossy_8bit), the
// result's chunk layout is sound and libpng warns of nothing on the result
// that it did not warn of on the input (colour of fully transparent pixels
// excepted under lossy_transparent); the result's LodePNG error code when
// LodePNG cannot decode the result; kVerifyRefused or kVerifyDiffers otherwise.
// With `lodepng_input`, LodePNG reads that file in place of `input` (a
// repaired copy, below) while libpng still reads the input itself. With
// `stop`, a job cancelled between two of the four decodings ends the check
// there (kVerifyRefused); the decodings run on its threads, at once.
// With `lodepng_pixels` (8-bit RGBA, not 16-bit), those are LodePNG's pixels
// of the input (or of `lodepng_input`), already decoded, so that it is not
// decoded again.
unsigned VerifyResult(const PngBytes& input, const PngBytes& result, const ZopfliPNGOptions& settings,
                      const PngBytes* lodepng_input = nullptr, const JobThreads* stop = nullptr,
                      const DecodedImage* lodepng_pixels = nullptr);

}  // namespace tightpng

#endif  // TIGHTPNG_VERIFY_VERIFY_H_

// What the files of still/ share among themselves and offer no other stage.
#ifndef TIGHTPNG_STILL_PIECES_H_
#define TIGHTPNG_STILL_PIECES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "still/still.h"

namespace tightpng {

// The image's pixels in the colour mode one plan writes, with that mode:
// LodePNG's automatic choice (from the image's colour statistics) made once,
// and the pixels converted once, for every encoding of the plan. `pixels`
// empty when the mode is the one the image is decoded in.
struct PlanPixels {
  lodepng::State mode;  // the mode in mode.info_png.color
  std::vector<unsigned char> pixels;
  bool as_decoded = false;
};

// lodepng_convert band by band into `out`, resized to the whole image,
// asking `threads` between bands: 0, LodePNG's error, or kLodepngStopped once
// the job is cancelled. Each pixel converts alone, so the bands give the
// bytes the whole image would. `out` grows a band at a time, so that zeroing
// and first touching a large image's buffer (tens of milliseconds) are split
// between the asks too.
unsigned ConvertAsking(std::vector<unsigned char>* out, const unsigned char* in, const LodePNGColorMode* mode_out,
                       const LodePNGColorMode* mode_in, unsigned w, unsigned h, const JobThreads& threads);

// The mode `plan` writes `image` in and, unless it is the decoded one, the
// pixels in it. 0 or LodePNG's error (a pixel the plan's palette lacks);
// asks `threads` as it goes, and fails (to be discarded) once it is cancelled.
unsigned ConvertForPlan(const DecodedImage& image, const ColourPlan& plan, const JobThreads& threads,
                        PlanPixels* out);

// The optimiser's quick trials: the filter strategy (brute force excluded)
// whose encoding with LodePNG's deflate is smallest, ties to the earlier one.
// 0 or LodePNG's error.
// With `chosen_filters`, also the filter types the chosen trial gave each row
// when its file has no palette and 4096 bytes or more (so that zopfli's
// encoding, which then makes no second try without a palette, can take them
// as they are); else it is left empty.
unsigned ChooseStrategyByTrials(const DecodedImage& image, const JobThreads& threads, ZopfliPNGFilterStrategy* chosen,
                                std::vector<unsigned char>* chosen_filters = nullptr);


// --- The colour plans (colour_plans.cc) --------------------------------------

// Ways to store the image's colours worth a try beside the optimiser's own:
// the input's colour type; an opaque grey image at every depth that holds
// it; and for at most 256 colours of 8 bits, the best few palette orders at
// their depths. With `one_order`, only the optimiser's way and the best
// palette order at its fewest bits. A kept chunk stored in the input's
// colour type leaves only the optimiser's way.
std::vector<ColourPlan> ColourPlansFor(const DecodedImage& image, bool one_order, const SearchSteps& steps,
                                       const JobThreads& threads);

// Drops the plans that would write what an earlier plan writes: the same
// colour mode (type, depth, palette in order, key) writes the same pixels.
// Gives the colour mode each kept plan writes and the image's pixels in it,
// each computed once for every encoding of the plan.
unsigned KeepDistinctPlans(const DecodedImage& image, const JobThreads& threads, std::vector<ColourPlan>& plans,
                           std::vector<lodepng::State>& modes, std::vector<PlanPixels>& plan_pixels);

// --- Palette orders (palette_order.cc) --------------------------------------

// Orders of an image's colours (at most 256, `counts` their uses), as
// indices into them: from the most used colour, each next the nearest
// unused one in RGBA; and one that places colours used side by side in a row
// (of the image of palette `indices`, `w` by `h`) close together, a chain
// grown at both ends from the most used colour, refined by pairwise swaps.
std::vector<size_t> NearestNeighbourOrder(const std::vector<uint32_t>& colours, const std::vector<size_t>& counts);
std::vector<size_t> NeighbourIndexOrder(const std::vector<unsigned char>& indices, unsigned w, unsigned h,
                                        const std::vector<size_t>& counts);

}  // namespace tightpng

#endif  // TIGHTPNG_STILL_PIECES_H_

// The input read as the format says, without trusting it: decoding held to
// what the header declares, the repair of inputs only LodePNG refuses, the
// chunk layout, and the chunk reader every walk over chunks uses. No host
// code, any thread.
#ifndef TIGHTPNG_INPUT_INPUT_H_
#define TIGHTPNG_INPUT_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lodepng/lodepng.h"
#include "threads/threads.h"

namespace tightpng {

// A whole PNG file in memory, the type zopfli's optimiser reads and writes.
using PngBytes = std::vector<unsigned char>;

// --- Chunks (png_chunks.cc): the one reader every walk over a file's chunks
// uses --------------------------------------------------------------------------

constexpr size_t kSignatureSize = 8;
constexpr unsigned char kSignature[kSignatureSize] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kChunkOverhead = 12;  // length, type and CRC

uint32_t ReadBigEndian32(const unsigned char* p);

// One chunk of a file in memory, pointing into it.
struct ChunkView {
  size_t offset = 0;  // of its length field
  const unsigned char* type = nullptr;
  const unsigned char* data = nullptr;
  uint32_t length = 0;  // of its data
  size_t end = 0;       // the offset just past its CRC

  bool Is(const char* name) const;
};

// The chunk at `offset`, or false when it does not fit in the file or
// declares more than the format's 2^31 - 1 bytes. A walk reads from
// kSignatureSize on, each next chunk at the last one's `end`.
bool ChunkAt(const PngBytes& png, size_t offset, ChunkView& chunk);

// Appends a chunk called `type` (four letters) holding `size` bytes of
// `data`, with its CRC.
void AppendChunk(PngBytes& png, const char* type, const unsigned char* data, size_t size);

// The input as the optimiser decodes it, with what it derived from it: 8-bit
// RGBA pixels (16-bit when `bit16`), and whether the input's colour type must
// stay because a kept chunk is stored in it.
struct DecodedImage {
  std::vector<unsigned char> pixels;
  unsigned w = 0, h = 0;
  lodepng::State state;
  bool bit16 = false;
  bool keep_colortype = false;
  const PngBytes* original = nullptr;
};

// --- Decoding within the declared size (bounded_decode.cc) -----------------

// The size of the image data the header declares, a filter byte per row
// included (every Adam7 pass when interlaced); 0 when the header cannot say.
size_t DeclaredDataSize(const PngBytes& png);

// LodePNG's decoding of `png`, in `state`'s raw colour mode or in the one
// given, inflating no more than the header declares: a stream that holds more
// fails as one whose data has the wrong size does (91), without first
// inflating all of it. With `stop`, the inflate, the unfiltering and the
// colour conversion ask it as they go and a cancelled job's decoding fails
// (the caller checks the cancel word).
unsigned DecodeWithinDeclaredSize(const PngBytes& png, lodepng::State& state, std::vector<unsigned char>& pixels,
                                  unsigned& w, unsigned& h, const JobThreads* stop = nullptr);
unsigned DecodeWithinDeclaredSize(const PngBytes& png, LodePNGColorType colour_type, unsigned bit_depth,
                                  std::vector<unsigned char>& pixels, unsigned& w, unsigned& h,
                                  const JobThreads* stop = nullptr);
// The pixels of a LodePNG decoding in LodePNG's own buffer, read where they
// are (a check that only compares them spares a copy of the image).
struct LodepngPixels {
  std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, std::free};
  size_t size = 0;
};
unsigned DecodeWithinDeclaredSize(const PngBytes& png, LodePNGColorType colour_type, unsigned bit_depth,
                                  LodepngPixels& pixels, unsigned& w, unsigned& h, const JobThreads* stop = nullptr);

// lodepng::getFilterTypes: the filter type of each row of `png`, whose
// inflate asks `threads`; empty (as for an unreadable file) once the job is
// cancelled.
void ReadFilterTypes(const PngBytes& png, const JobThreads& threads, std::vector<unsigned char>& types);

// --- Inputs only LodePNG refuses (lenient_input.cc) ------------------------

// A copy of `input`, which LodePNG refuses with `status`, that it reads: the
// ancillary chunks it refuses (a bad CRC; bKGD, sBIT, tRNS or iCCP it cannot
// use; compressed ones it cannot inflate) left out when none is in `kept`, and
// the image data cut where its zlib stream ends. `decode_status` is LodePNG's
// status for a file. False when no such copy reads.
bool RepairForDecoding(const PngBytes& input, int status, const std::vector<std::string>& kept,
                       const std::function<int(const PngBytes&)>& decode_status, PngBytes* repaired);

// --- The chunk layout (png_layout.cc) ---------------------------------------
// True when the file starts with IHDR, ends with IEND, has consecutive IDATs,
// four-letter chunk names, no second copy of a chunk the format allows once
// and every chunk whose place the format fixes in its place. What follows
// IEND is not looked at.
bool LayoutIsSound(const PngBytes& png);

// Whether a chunk called `name` stands between `offset` (the start of a
// chunk) and IEND.
bool ChunkFollows(const PngBytes& png, size_t offset, const char* name);

// The offset just past the IEND chunk, or the file's size when there is none.
size_t ImageEnd(const PngBytes& png);

}  // namespace tightpng

#endif  // TIGHTPNG_INPUT_INPUT_H_

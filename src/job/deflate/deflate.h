// Deflate on the job's threads: zopfli's (parallel_deflate.cc) and
// libdeflate's in segments (segmented_deflate.cc). No host code, any thread.
#ifndef TIGHTPNG_DEFLATE_DEFLATE_H_
#define TIGHTPNG_DEFLATE_DEFLATE_H_

#include <cstddef>

#include "threads/threads.h"

extern "C" {
#include "zopfli/zopfli.h"
}

namespace tightpng {

// LodePNG's error for a deflate that stopped because the job was cancelled;
// never one of LodePNG's own codes.
constexpr unsigned kDeflateStopped = 9999;
// LodePNG's error for a deflate that stopped because its stream could not be
// as short as the caller asked; never one of LodePNG's own codes.
constexpr unsigned kDeflateTooLong = 9997;

// How libdeflate's deflate of one buffer is cut. The segments' sizes are
// fixed, so the bytes never depend on the thread count.
enum class LibdeflatePieces {
  // 1 MiB segments, each compressed on its own (quick trials).
  kSegments,
  // 6 MiB segments whose matches may reach into the 32 KiB before each, and
  // whose first block starts from that history's costs (levels 10 to 12):
  // nearly the bytes of one piece, on the job's threads.
  kPrimedSegments,
  // Primed segments of 2 MiB: a few hundredths of a percent more, for a
  // level whose time matters more (an image of 1920x1080 RGB on 3 threads).
  kShortPrimedSegments,
  // One piece on one thread.
  kWhole,
};

// How far libdeflate's matchfinder searches in place of its level's own: the
// candidates it tries at a position (up to 150) and the match length at which
// it stops looking (3 to 258); 0 keeps the level's.
struct LibdeflateSearch {
  unsigned depth = 0;
  unsigned nice_length = 0;
};

// libdeflate's raw deflate of `in` at `level` (1 to 12), searching as `search`
// says, in `pieces` on the job's threads, into a buffer LodePNG frees: 0,
// LodePNG's out-of-memory status, kDeflateStopped when the job was
// cancelled, or kDeflateTooLong, as soon as that is known, when `max_bytes`
// (0: no bound) is given and the stream would be longer. The bytes of a
// stream within it are those of one without it.
unsigned SegmentedLibdeflate(int level, LibdeflatePieces pieces, const JobThreads& threads, const unsigned char* in,
                             size_t insize, unsigned char** out, size_t* outsize,
                             const LibdeflateSearch& search = LibdeflateSearch(), size_t max_bytes = 0);

// zopfli's master blocks of 1 MB in progress at once in one job, whatever its
// threads: each holds a longest-match cache of 28 bytes per input byte and
// LZ77 stores of about 32 bytes per symbol while in progress, some 60 MiB.
// The job's threads work inside the masters in progress; a master ends with
// a few steps on one thread, so the window is kept a little wider than one.
constexpr size_t kZopfliMastersAtOnce = 4;

// zopfli's master blocks in a deflate of `insize` bytes.
size_t ZopfliMasters(size_t insize);

// How a stage runs `trials` zopfli deflates of about `insize` bytes each
// within kZopfliMastersAtOnce masters in progress: so many trials at once,
// each with so many masters at once. A deflate whose masters fill the window
// runs alone, using every thread of the job.
struct ZopfliShare {
  size_t trials;
  size_t masters;
};
ZopfliShare ShareZopfliMasters(size_t insize, size_t trials);

// zopfli's ZopfliDeflate(options, 2, 1, ...) with its independent pieces on
// the job's threads, appending to `out` as zopfli does, with at most
// `masters_at_once` of zopfli's master blocks in progress at once. The bytes
// never depend on it nor on the thread count. False when the job was
// cancelled; `out` is then incomplete.
bool ParallelDeflate(const ZopfliOptions& options, const JobThreads& threads, const unsigned char* in, size_t insize,
                     unsigned char** out, size_t* outsize, size_t masters_at_once = kZopfliMastersAtOnce);

}  // namespace tightpng

#endif  // TIGHTPNG_DEFLATE_DEFLATE_H_

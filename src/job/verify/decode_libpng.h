// Decoding with libpng, the verification's second decoder. Plain C interface:
// libpng reports errors by longjmp, which must not cross C++ frames.
#ifndef TIGHTPNG_DECODE_LIBPNG_H_
#define TIGHTPNG_DECODE_LIBPNG_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Warnings libpng gave while reading one file, one per line, truncated to fit.
typedef struct {
  char text[2048];
  size_t length;
  int truncated;
} TightpngWarnings;

// Decodes the PNG `png[0..size)` to RGBA, 8 bits per channel or, with
// `depth16`, 16 bits (big-endian, as in the file). On success returns 0 and a
// malloc'd buffer of width * height * 4 (or 8) bytes in `*pixels`, to be freed
// by the caller; on failure returns 1 and leaves `*pixels` NULL. Every warning
// is recorded in `warnings`. Thread-safe: all state is local to the call.
// Asked every 64 rows, on the decoding's thread: nonzero stops the decoding,
// which then fails.
typedef int (*TightpngStopAsked)(const void* context);

int TightpngDecodeWithLibpng(const unsigned char* png, size_t size, int depth16, unsigned* width,
                             unsigned* height, unsigned char** pixels, TightpngWarnings* warnings,
                             TightpngStopAsked stop_asked, const void* stop_context);

#ifdef __cplusplus
}
#endif

#endif  // TIGHTPNG_DECODE_LIBPNG_H_

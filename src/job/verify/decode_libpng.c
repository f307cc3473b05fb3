// The verification's second decoder: libpng, reading from memory. Any thread;
// every call owns its libpng structures.
#include "verify/decode_libpng.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "png.h"

typedef struct {
  const unsigned char* data;
  size_t size;
  size_t offset;
  TightpngWarnings* warnings;
} Reader;

static void ReadBytes(png_structp png, png_bytep out, size_t count) {
  Reader* reader = (Reader*)png_get_io_ptr(png);
  if (count > reader->size - reader->offset) png_error(png, "read past the end of the file");
  memcpy(out, reader->data + reader->offset, count);
  reader->offset += count;
}

static void OnError(png_structp png, png_const_charp message) {
  (void)message;
  png_longjmp(png, 1);
}

static void OnWarning(png_structp png, png_const_charp message) {
  TightpngWarnings* w = ((Reader*)png_get_error_ptr(png))->warnings;
  const size_t room = sizeof(w->text) - w->length;
  const size_t need = strlen(message) + 1;
  if (need >= room) {
    w->truncated = 1;
    return;
  }
  memcpy(w->text + w->length, message, need - 1);
  w->length += need;
  w->text[w->length - 1] = '\n';
  w->text[w->length] = '\0';
}

// Every colour type and depth to RGBA at the requested depth, without gamma or
// any other change to the stored numbers; returns the passes to read.
static int RequestRgba(png_structp png, png_infop info, int depth16) {
  const png_byte type = png_get_color_type(png, info);
  png_set_expand(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  }
  if (depth16) png_set_expand_16(png);
  else png_set_strip_16(png);
  return png_set_interlace_handling(png);
}

int TightpngDecodeWithLibpng(const unsigned char* data, size_t size, int depth16, unsigned* width,
                             unsigned* height, unsigned char** pixels, TightpngWarnings* warnings,
                             TightpngStopAsked stop_asked, const void* stop_context) {
  Reader reader = {data, size, 0, warnings};
  /* Volatile: assigned after setjmp and read after a longjmp back to it. */
  unsigned char* volatile image = NULL;
  png_bytep* volatile rows = NULL;
  png_infop info = NULL;
  *pixels = NULL;
  warnings->length = 0;
  warnings->truncated = 0;
  warnings->text[0] = '\0';

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, OnError, OnWarning);
  if (png == NULL) return 1;
  info = png_create_info_struct(png);
  if (info == NULL || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : NULL, NULL);
    free(rows);
    free(image);
    return 1;
  }
  png_set_read_fn(png, &reader, ReadBytes);
  /* Images as large as the format allows; reading is bounded by the file. */
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  const int passes = RequestRgba(png, info, depth16);
  png_read_update_info(png, info);

  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != (size_t)w * (depth16 ? 8u : 4u)) png_error(png, "unexpected row size");
  if (h != 0 && row_bytes > SIZE_MAX / h) png_error(png, "image too large");
  image = (unsigned char*)malloc(row_bytes * h + 1);
  rows = (png_bytep*)malloc(sizeof(png_bytep) * ((size_t)h + 1));
  if (image == NULL || rows == NULL) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = image + (size_t)y * row_bytes;
  /* png_read_image's loop, asking whether to stop as it goes. */
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < h; ++y) {
      if (stop_asked != NULL && y % 64 == 0 && stop_asked(stop_context)) png_error(png, "stopped");
      png_read_row(png, rows[y], NULL);
    }
  }
  /* The chunks after the image data are read and checked as well. */
  png_read_end(png, info);

  png_destroy_read_struct(&png, &info, NULL);
  free(rows);
  *width = w;
  *height = h;
  *pixels = image;
  return 0;
}

// The context chooser's scorer (context_filter.cc): a filtered row ranked by
// what zlib makes of it after the rows already chosen. No Node-API; each
// scorer is used by one thread at a time.
#ifndef TIGHTPNG_STILL_CONTEXT_FILTER_H_
#define TIGHTPNG_STILL_CONTEXT_FILTER_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace tightpng {

// Scores the filtered forms of one row after another (type byte first),
// lower is better: the bytes zlib writes for the form with the rows chosen
// above it, the newest up to deflate's 32 KiB window, as its preset
// dictionary, so that a form is ranked by what it adds to the stream where
// its matches may reach back into those rows. Chose() appends the form kept.
class ContextDeflate {
 public:
  ContextDeflate();
  ~ContextDeflate();
  ContextDeflate(const ContextDeflate&) = delete;
  ContextDeflate& operator=(const ContextDeflate&) = delete;
  size_t Score(const unsigned char* filtered, size_t size);
  void Chose(const unsigned char* filtered, size_t size);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  // The rows chosen, the newest last: at most twice the window, trimmed to
  // it now and then rather than on every row.
  std::vector<unsigned char> context_;
  std::vector<unsigned char> out_;
};

// The bytes a strong deflate writes for a whole run of bytes: zlib's
// strongest level (9, its largest memory), or libdeflate at a level (1 to
// 12); how the row refining ranks one row's filtered forms among the rows
// around it. Each one is used by one thread at a time.
class StrongDeflate {
 public:
  explicit StrongDeflate(int libdeflate_level);
  ~StrongDeflate();
  StrongDeflate(const StrongDeflate&) = delete;
  StrongDeflate& operator=(const StrongDeflate&) = delete;
  size_t Size(const unsigned char* data, size_t size);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::vector<unsigned char> out_;
};

}  // namespace tightpng

#endif  // TIGHTPNG_STILL_CONTEXT_FILTER_H_

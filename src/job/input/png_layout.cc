// The chunk layout of a PNG file, read without decoding it. Pure C++, any
// thread. Decoders disagree on files that break the format's ordering rules
// (LodePNG takes the last PLTE, libpng the first), so the job only rewrites
// files whose layout every decoder reads the same way.
#include <cstring>
#include <string>

#include "input/input.h"

namespace tightpng {

namespace {

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where a chunk may stand, for the chunks whose place the format fixes.
enum class Place { kAnywhere, kBeforePlte, kAfterPlteBeforeIdat, kBeforeIdat };

struct Rule {
  const char* name;
  bool unique;
  Place place;
};

constexpr Rule kRules[] = {
    {"PLTE", true, Place::kBeforeIdat},  {"tRNS", true, Place::kAfterPlteBeforeIdat},
    {"bKGD", true, Place::kAfterPlteBeforeIdat}, {"hIST", true, Place::kAfterPlteBeforeIdat},
    {"cHRM", true, Place::kBeforePlte},  {"gAMA", true, Place::kBeforePlte},
    {"iCCP", true, Place::kBeforePlte},  {"sBIT", true, Place::kBeforePlte},
    {"sRGB", true, Place::kBeforePlte},  {"cICP", true, Place::kBeforePlte},
    {"mDCv", true, Place::kBeforePlte},  {"cLLi", true, Place::kBeforePlte},
    {"pHYs", true, Place::kBeforeIdat},  {"oFFs", true, Place::kBeforeIdat},
    {"pCAL", true, Place::kBeforeIdat},  {"sCAL", true, Place::kBeforeIdat},
    {"sPLT", false, Place::kBeforeIdat}, {"tIME", true, Place::kAnywhere},
    {"eXIf", true, Place::kAnywhere},    {"acTL", true, Place::kBeforeIdat},
};

const Rule* RuleFor(const unsigned char* type) {
  for (const Rule& rule : kRules) {
    if (std::memcmp(rule.name, type, 4) == 0) return &rule;
  }
  return nullptr;
}

}  // namespace

size_t ImageEnd(const PngBytes& png) {
  if (png.size() < kSignatureSize) return png.size();
  ChunkView chunk;
  for (size_t offset = kSignatureSize; ChunkAt(png, offset, chunk); offset = chunk.end) {
    if (chunk.Is("IEND")) return chunk.end;
  }
  return png.size();
}

bool LayoutIsSound(const PngBytes& png) {
  if (png.size() < kSignatureSize) return false;
  std::string seen;  // the names of the unique chunks met so far, four letters each
  bool plte = false, idat = false, idat_ended = false;
  ChunkView chunk;
  size_t offset = kSignatureSize;
  for (bool first = true; ChunkAt(png, offset, chunk); offset = chunk.end, first = false) {
    for (int i = 0; i < 4; ++i) {
      if (!IsLetter(chunk.type[i])) return false;
    }
    if (first != chunk.Is("IHDR")) return false;
    if (chunk.Is("IEND")) return idat;
    if (chunk.Is("IDAT")) {
      if (idat_ended) return false;
      idat = true;
      continue;
    }
    if (idat) idat_ended = true;
    const Rule* rule = RuleFor(chunk.type);
    if (rule == nullptr) continue;
    const std::string name(reinterpret_cast<const char*>(chunk.type), 4);
    if (rule->unique) {
      if (seen.find(name) != std::string::npos) return false;
      seen += name;
    }
    switch (rule->place) {
      case Place::kBeforePlte:
        if (plte || idat) return false;
        break;
      case Place::kAfterPlteBeforeIdat:
        // The palette, when there is one, must come first.
        if (idat) return false;
        if (!plte && png.size() > chunk.end && ChunkFollows(png, chunk.end, "PLTE")) return false;
        break;
      case Place::kBeforeIdat:
        if (idat) return false;
        break;
      case Place::kAnywhere:
        break;
    }
    if (chunk.Is("PLTE")) plte = true;
  }
  return false;  // no IEND: truncated
}

bool ChunkFollows(const PngBytes& png, size_t offset, const char* name) {
  ChunkView chunk;
  for (; ChunkAt(png, offset, chunk); offset = chunk.end) {
    if (chunk.Is(name)) return true;
    if (chunk.Is("IEND")) return false;
  }
  return false;
}

}  // namespace tightpng

// Reading the options object into the optimiser's settings. Script thread only.
#include <algorithm>
#include <cstdint>

#include "addon.h"

namespace tightpng {

namespace {

// A sparse array may report a length of up to 2^32 - 1; reserve no more than
// this up front and let the list grow if that many names really are there.
constexpr uint32_t kMaxReservedChunkNames = 64;

// The largest `timeout`, in milliseconds: about 24.8 days.
constexpr double kMaxTimeoutMs = 2147483647;

// Reads `key` if the object has it, own or inherited, as the `in` operator
// sees it. A presence test that throws counts as absent; the exception stays
// pending and every later test fails the same way.
bool ReadKey(const Napi::Object& options, const char* key, Napi::Value& value) {
  if (!options.Has(key)) return false;
  value = options.Get(key);
  return true;
}

// The host's int32 conversion: fraction dropped, low 32 bits kept, NaN and
// the infinities 0. Fewer than one means one.
int32_t AtLeastOne(const Napi::Value& number) {
  return std::max<int32_t>(number.As<Napi::Number>().Int32Value(), 1);
}

// `expected`, for the options whose message is not fixed by the first
// design, says what the option takes.
bool WrongType(Napi::Env env, const char* key, Napi::Error& error, const char* expected = nullptr) {
  std::string message = std::string("Wrong type for option '") + key + "'";
  if (expected != nullptr) message += std::string(": expected ") + expected;
  error = Napi::TypeError::New(env, message);
  return true;
}

// Array.isArray's answer, which (unlike the engine's own array test) is true
// for a Proxy of an array, such as a reactive framework's. False when the
// test threw; the exception stays pending.
bool IsArrayLike(Napi::Env env, const Napi::Value& value) {
  if (value.IsArray()) return true;
  if (value.Type() != napi_object) return false;
  Napi::Value is_array = env.Global().Get("Array").As<Napi::Object>().Get("isArray");
  if (env.IsExceptionPending() || !is_array.IsFunction()) return false;
  Napi::Value answer = is_array.As<Napi::Function>().Call({value});
  return !env.IsExceptionPending() && answer.IsBoolean() && answer.As<Napi::Boolean>().Value();
}

// The array's length as the script sees it, read through its traps if a
// Proxy; 0 when it cannot be read (an exception is then pending).
uint32_t ArrayLength(const Napi::Object& names) {
  Napi::Value length = names.Get("length");
  if (length.IsEmpty() || !length.IsNumber()) return 0;
  const double n = length.As<Napi::Number>().DoubleValue();
  return n > 0 && n <= 4294967295.0 ? static_cast<uint32_t>(n) : 0;
}

// Appends every element's UTF-8 text; false at the first element that is not
// a string (a hole reads as undefined), keeping the names appended before it.
bool AppendChunkNames(const Napi::Object& names, std::vector<std::string>& out) {
  const uint32_t length = ArrayLength(names);
  out.reserve(out.size() + std::min(length, kMaxReservedChunkNames));
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value name = names.Get(i);
    if (!name.IsString()) return false;
    out.push_back(name.As<Napi::String>().Utf8Value());
  }
  return true;
}

// zopflipng's letters for its filter strategies.
bool FilterStrategyOf(char letter, ZopfliPNGFilterStrategy& strategy) {
  static constexpr struct {
    char letter;
    ZopfliPNGFilterStrategy strategy;
  } kLetters[] = {
      {'0', kStrategyZero},   {'1', kStrategyOne},     {'2', kStrategyTwo},        {'3', kStrategyThree},
      {'4', kStrategyFour},   {'m', kStrategyMinSum},  {'e', kStrategyEntropy},    {'p', kStrategyPredefined},
      {'b', kStrategyBruteForce},
  };
  for (const auto& entry : kLetters) {
    if (entry.letter == letter) {
      strategy = entry.strategy;
      return true;
    }
  }
  return false;
}

// The strategies to compress with fully, in place of the quick trials. Every
// letter is checked, repeated or not.
bool ReadFilters(Napi::Env env, const std::string& letters, ZopfliPNGOptions& settings, Napi::Error& error) {
  if (letters.empty()) {
    error = Napi::TypeError::New(env, "Option 'filters' names no filter strategy: use letters of 01234mepb");
    return true;
  }
  settings.filter_strategies.clear();
  for (size_t at = 0; at < letters.size(); ++at) {
    ZopfliPNGFilterStrategy strategy;
    if (!FilterStrategyOf(letters[at], strategy)) {
      // The whole character, not the first byte of its UTF-8 form.
      size_t length = 1;
      while (at + length < letters.size() && (static_cast<unsigned char>(letters[at + length]) & 0xC0) == 0x80) {
        ++length;
      }
      error = Napi::TypeError::New(env, "Unknown filter strategy '" + letters.substr(at, length) +
                                            "' in option 'filters': use letters of 01234mepb");
      return true;
    }
    // Each strategy once, in the order first named: a repeat would only
    // encode the same trial again.
    std::vector<ZopfliPNGFilterStrategy>& strategies = settings.filter_strategies;
    if (std::find(strategies.begin(), strategies.end(), strategy) == strategies.end()) strategies.push_back(strategy);
  }
  settings.auto_filter_strategy = false;
  return false;
}

}  // namespace

// Keys are read in a fixed order, so the first bad key in that order decides
// whatever the order of the keys in the object.
bool ParseOptions(Napi::Object options, JobSettings& settings, unsigned& threads, Napi::Env env,
                  Napi::Error& error) {
  if (options.IsEmpty()) return false;
  Napi::Value value;

  if (ReadKey(options, "lossyTransparent", value)) {
    if (!value.IsBoolean()) return WrongType(env, "lossyTransparent", error);
    settings.lossy_transparent = value.As<Napi::Boolean>().Value();
  }
  if (ReadKey(options, "lossy8bit", value)) {
    if (!value.IsBoolean()) return WrongType(env, "lossy8bit", error);
    settings.lossy_8bit = value.As<Napi::Boolean>().Value();
  }
  if (ReadKey(options, "more", value)) {
    if (!value.IsBoolean()) return WrongType(env, "more", error);
    if (value.As<Napi::Boolean>().Value()) {
      settings.num_iterations *= 4;
      settings.num_iterations_large *= 4;
      settings.iterations_given = true;
    }
  }
  if (ReadKey(options, "iterations", value)) {
    if (!value.IsNumber()) return WrongType(env, "iterations", error);
    const int32_t n = AtLeastOne(value);
    settings.num_iterations = n;
    settings.num_iterations_large = n;
    settings.iterations_given = true;
  }
  if (ReadKey(options, "keepChunks", value)) {
    if (!IsArrayLike(env, value)) return WrongType(env, "keepChunks", error);
    if (!AppendChunkNames(value.As<Napi::Object>(), settings.keepchunks)) {
      return WrongType(env, "keepChunks", error);
    }
  }
  if (ReadKey(options, "threads", value)) {
    if (!value.IsNumber()) return WrongType(env, "threads", error, "a number");
    threads = static_cast<unsigned>(AtLeastOne(value));
  }
  if (ReadKey(options, "filters", value)) {
    if (!value.IsString()) return WrongType(env, "filters", error, "a string of letters of 01234mepb");
    if (ReadFilters(env, value.As<Napi::String>().Utf8Value(), settings, error)) return true;
  }
  if (ReadKey(options, "best", value)) {
    if (!value.IsBoolean()) return WrongType(env, "best", error, "true or false");
    settings.best = value.As<Napi::Boolean>().Value();
  }
  if (ReadKey(options, "level", value)) {
    if (!value.IsNumber()) return WrongType(env, "level", error);
    const double level = value.As<Napi::Number>().DoubleValue();
    if (!(level >= 0 && level <= kMaxLevel) || level != static_cast<double>(static_cast<int>(level))) {
      error = Napi::RangeError::New(env, "Option 'level' must be a whole number from 0 to 9");
      return true;
    }
    settings.level = static_cast<int>(level);
  }
  if (ReadKey(options, "timeout", value)) {
    if (!value.IsNumber()) return WrongType(env, "timeout", error, "a number of milliseconds");
    const double ms = value.As<Napi::Number>().DoubleValue();
    if (!(ms >= 0 && ms <= kMaxTimeoutMs) || ms != static_cast<double>(static_cast<int64_t>(ms))) {
      error = Napi::RangeError::New(env, "Option 'timeout' must be a whole number of milliseconds from 0 to 2147483647");
      return true;
    }
    settings.timeout_ms = static_cast<uint32_t>(ms);
  }
  return false;
}

}  // namespace tightpng

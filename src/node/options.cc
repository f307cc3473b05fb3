// The settings record lib/options.js makes of a call's options (index.js
// reads and checks them there), copied into the job's settings. Script
// thread only.
#include "addon.h"
#include "host_data.h"

namespace tightpng {

namespace {

// The typed array `key` of the record if it is one of `type` with at least
// `least` elements; its elements and their count.
template <typename Element>
bool ReadTypedArray(const Napi::Object& record, const char* key, napi_typedarray_type type, size_t least,
                    const Element*& data, size_t& length) {
  Napi::Value value = record.Get(key);
  if (value.IsEmpty() || !value.IsTypedArray()) return false;
  Napi::TypedArray array = value.As<Napi::TypedArray>();
  if (array.TypedArrayType() != type || array.ElementLength() < least) return false;
  length = array.ElementLength();
  data = length > 0 ? static_cast<const Element*>(array.As<Napi::TypedArrayOf<Element>>().Data()) : nullptr;
  return true;
}

// Appends the UTF-8 text of every element of the array `names`; false when
// one is not a string.
bool AppendChunkNames(const Napi::Array& names, std::vector<std::string>& out) {
  const uint32_t length = names.Length();
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value name = names.Get(i);
    if (name.IsEmpty() || !name.IsString()) return false;
    out.push_back(name.As<Napi::String>().Utf8Value());
  }
  return true;
}

}  // namespace

bool ReadSettingsRecord(Napi::Env env, const Napi::Value& value, JobSettings& settings, unsigned& threads,
                        Napi::Error& error) {
  const int32_t* fields = nullptr;
  const uint8_t* strategies = nullptr;
  size_t field_count = 0;
  size_t strategy_count = 0;
  bool valid = value.IsObject();
  if (valid) {
    Napi::Object record = value.As<Napi::Object>();
    valid = ReadTypedArray(record, "fields", napi_int32_array, kSettingsFields, fields, field_count) &&
            ReadTypedArray(record, "strategies", napi_uint8_array, 0, strategies, strategy_count);
    if (valid) {
      settings = SettingsFromRecord(fields, strategies, strategy_count);
      threads = ThreadsFromRecord(fields, DefaultThreads());
      Napi::Value chunks = record.Get("chunks");
      valid = !chunks.IsEmpty() && chunks.IsArray() && AppendChunkNames(chunks.As<Napi::Array>(), settings.keepchunks);
    }
  }
  if (!valid) error = Napi::TypeError::New(env, "settings must be the record lib/options.js makes of the options");
  return valid;
}

}  // namespace tightpng

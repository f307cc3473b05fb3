// The module entry and what both calls share before their job. Script thread only.
#include <cstdint>
#include <new>

#include "addon.h"
#include "host_data.h"

namespace tightpng {

namespace {

size_t ElementSize(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      return 1;
    case napi_int16_array:
    case napi_uint16_array:
      return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      return 8;
    default:
      return 0;
  }
}

// Copies the bytes of the view `value`, from its first element on, so a Buffer
// that is a window into a larger block yields exactly the window.
bool CaptureInput(Napi::Env env, const Napi::Value& value, PngBytes& bytes, Napi::Error& error) {
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  // The host's buffer test also lets a DataView through, which has no typed
  // array information: that is still not a buffer.
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok) {
    error = Napi::TypeError::New(env, "input must be a buffer");
    return false;
  }
  const size_t size = ElementSize(type) * length;
  if (size == 0) return true;
  const auto* first = static_cast<const unsigned char*>(data);
  try {
    bytes.assign(first, first + size);
  } catch (const std::bad_alloc&) {
    error = Napi::Error::New(env, OptimizeErrorMessage(kOutOfMemory));
    return false;
  }
  return true;
}

// The templated Function::New binds each callback through a static trampoline,
// so no callback data is allocated per environment (data that Node would only
// free by garbage collection, which it skips at process exit).
Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Napi::Function sync = Napi::Function::New<OptimizeSync>(env);
  Napi::String sync_key = Napi::String::New(env, "optimizeZopfliPngSync");
  exports.Set(sync_key, sync);
  Napi::Function async = Napi::Function::New<OptimizeAsync>(env);
  Napi::String async_key = Napi::String::New(env, "optimizeZopfliPng");
  exports.Set(async_key, async);
  // For the command's safe writes; the loader keeps them out of the documented interface.
#ifndef _WIN32
  // The command's file operations through handles on folders (POSIX); where
  // there are none, index.js gives the command lib/path-files.js's.
  Napi::Object files = Napi::Object::New(env);
  files.Set("copyExtendedAttributes", Napi::Function::New<CopyExtendedAttributes>(env));
  files.Set("openDirectory", Napi::Function::New<OpenDirectory>(env));
  files.Set("openAt", Napi::Function::New<OpenAt>(env));
  files.Set("openDirectoryAt", Napi::Function::New<OpenDirectoryAt>(env));
  files.Set("statAt", Napi::Function::New<StatAt>(env));
  files.Set("renameAt", Napi::Function::New<RenameAt>(env));
  files.Set("unlinkAt", Napi::Function::New<UnlinkAt>(env));
  exports.Set(Napi::String::New(env, "files"), files);
#endif
  return exports;
}

}  // namespace

bool PrepareJob(const Napi::CallbackInfo& info, JobInput& job, Napi::Error& error) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsBuffer()) {
    error = Napi::TypeError::New(env, "input must be a buffer");
    return false;
  }
  job.settings = StartingSettings();
  job.threads = DefaultThreads();
  if (info.Length() >= 2) {
    const bool read = ReadSettingsRecord(env, info[1], job.settings, job.threads, error);
    // A getter or trap that threw wins over anything made of it.
    if (env.IsExceptionPending()) {
      error = Napi::Error();
      return false;
    }
    if (!read) return false;
  }
  // Captured after the options: what a getter wrote into the input is optimised.
  return CaptureInput(env, info[0], job.bytes, error);
}

napi_value NewError(napi_env env, const std::string& message) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message.c_str(), message.size(), &text) != napi_ok) return nullptr;
  if (napi_create_error(env, nullptr, text, &error) != napi_ok) return nullptr;
  return error;
}

napi_value NewJobError(napi_env env, int status) {
  napi_value error = NewError(env, OptimizeErrorMessage(status));
  const char* code = ErrorCodeOf(status);
  if (error == nullptr || code == nullptr) return error;
  napi_value text = nullptr;
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &text) != napi_ok) return nullptr;
  return napi_set_named_property(env, error, "code", text) == napi_ok ? error : nullptr;
}

napi_value NewResultBuffer(napi_env env, const PngBytes& bytes, bool timed_out) {
  napi_value buffer = nullptr;
  if (napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &buffer) != napi_ok || buffer == nullptr) {
    return nullptr;
  }
  if (!timed_out) return buffer;
  napi_value yes = nullptr;
  if (napi_get_boolean(env, true, &yes) != napi_ok) return nullptr;
  const napi_property_descriptor marked = {"timedOut", nullptr, nullptr, nullptr, nullptr, yes, napi_default, nullptr};
  return napi_define_properties(env, buffer, 1, &marked) == napi_ok ? buffer : nullptr;
}

}  // namespace tightpng

// The module's only symbols. Init keeps nothing, so every environment that
// loads the module (each worker thread) gets its own pair of functions.
extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return tightpng::Init(Napi::Env(env), Napi::Object(env, exports));
}

}

// Extended attributes for the command's safe writes: a replacement file gets
// the original's before it is renamed over it. Script thread only; the work
// is a few system calls on metadata.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../addon.h"

#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace tightpng {

namespace {

std::string SystemError(const char* what, const std::string& name) {
  return std::string(what) + (name.empty() ? "" : " " + name) + ": " + std::strerror(errno);
}

#ifdef __linux__
// Copies every attribute of the open file `from` onto the open file `to`.
// Empty on success.
std::string CopyAttributes(int from, int to) {
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? "" : SystemError("cannot list the extended attributes", "");
  std::vector<char> names(static_cast<size_t>(size));
  size = flistxattr(from, names.data(), names.size());
  if (size < 0) return SystemError("cannot list the extended attributes", "");
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const std::string name(&names[at]);
    at += name.size() + 1;
    ssize_t length = fgetxattr(from, name.c_str(), nullptr, 0);
    if (length < 0) return SystemError("cannot read the extended attribute", name);
    std::vector<char> value(static_cast<size_t>(length));
    length = fgetxattr(from, name.c_str(), value.data(), value.size());
    if (length < 0) return SystemError("cannot read the extended attribute", name);
    if (fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(length), 0) != 0) {
      // Attributes of a namespace this process may not write (trusted.*,
      // security.* for an ordinary user) cannot be kept by anyone.
      if (errno == EPERM || errno == ENOTSUP) continue;
      return SystemError("cannot write the extended attribute", name);
    }
  }
  return "";
}
#else
std::string CopyAttributes(int, int) { return ""; }
#endif

}  // namespace

// copyExtendedAttributes(fromFd, toFd): throws an Error saying what failed.
// The kernel drops some attributes (security.capability) when a file is
// written or its owner changed, so the caller copies them last.
Napi::Value CopyExtendedAttributes(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsNumber()) {
    Napi::TypeError::New(env, "copyExtendedAttributes(fromFd, toFd)").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  const std::string failure =
      CopyAttributes(info[0].As<Napi::Number>().Int32Value(), info[1].As<Napi::Number>().Int32Value());
  if (!failure.empty()) Napi::Error::New(env, failure).ThrowAsJavaScriptException();
  return env.Undefined();
}

}  // namespace tightpng

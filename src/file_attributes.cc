// Extended attributes for the command's safe writes: a replacement file gets
// the original's before it is renamed over it. Script thread only; the work
// is a few system calls on metadata.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tightpng.h"

#ifdef __linux__
#include <sys/xattr.h>
#endif

namespace tightpng {

namespace {

// The path argument as bytes (a Buffer keeps names that are not UTF-8).
bool PathArgument(const Napi::Value& value, std::string& path) {
  if (value.IsBuffer()) {
    Napi::Buffer<char> buffer = value.As<Napi::Buffer<char>>();
    path.assign(buffer.Data(), buffer.Length());
  } else if (value.IsString()) {
    path = value.As<Napi::String>().Utf8Value();
  } else {
    return false;
  }
  return path.find('\0') == std::string::npos;
}

std::string SystemError(const char* what, const std::string& name) {
  return std::string(what) + (name.empty() ? "" : " " + name) + ": " + std::strerror(errno);
}

#ifdef __linux__
// Copies every attribute of `from` (not following a final symlink: the
// caller names the real file) onto the open file `fd`. Empty on success.
std::string CopyAttributes(const std::string& from, int fd) {
  ssize_t size = llistxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? "" : SystemError("cannot list the extended attributes", "");
  std::vector<char> names(static_cast<size_t>(size));
  size = llistxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return SystemError("cannot list the extended attributes", "");
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const std::string name(&names[at]);
    at += name.size() + 1;
    ssize_t length = lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) return SystemError("cannot read the extended attribute", name);
    std::vector<char> value(static_cast<size_t>(length));
    length = lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (length < 0) return SystemError("cannot read the extended attribute", name);
    if (fsetxattr(fd, name.c_str(), value.data(), static_cast<size_t>(length), 0) != 0) {
      // Attributes of a namespace this process may not write (trusted.*,
      // security.* for an ordinary user) cannot be kept by anyone.
      if (errno == EPERM || errno == ENOTSUP) continue;
      return SystemError("cannot write the extended attribute", name);
    }
  }
  return "";
}
#else
std::string CopyAttributes(const std::string&, int) { return ""; }
#endif

}  // namespace

// copyExtendedAttributes(fromPath, toFd): throws an Error saying what failed.
Napi::Value CopyExtendedAttributes(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string from;
  if (info.Length() < 2 || !PathArgument(info[0], from) || !info[1].IsNumber()) {
    Napi::TypeError::New(env, "copyExtendedAttributes(path, fd)").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  const std::string failure = CopyAttributes(from, info[1].As<Napi::Number>().Int32Value());
  if (!failure.empty()) Napi::Error::New(env, failure).ThrowAsJavaScriptException();
  return env.Undefined();
}

}  // namespace tightpng

// File operations relative to an open directory, for the command's safe
// writes. A folder is opened once, component by component without following
// a symbolic link, and every later step names files in it through that
// handle: a folder swapped for a link elsewhere mid-run cannot redirect a
// read, a temporary file, a chown or a rename.
//
// Threads: script thread only; each call is one or a few system calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../addon.h"

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace tightpng {

namespace {

// errno's name, as Node's own errors carry it in `code`.
const char* ErrnoName(int error) {
  switch (error) {
    case ENOENT: return "ENOENT";
    case ELOOP: return "ELOOP";
    case ENOTDIR: return "ENOTDIR";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    case EEXIST: return "EEXIST";
    case EMFILE: return "EMFILE";
    case ENFILE: return "ENFILE";
    case ENOSPC: return "ENOSPC";
    case EROFS: return "EROFS";
    case EXDEV: return "EXDEV";
    case EISDIR: return "EISDIR";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case EBUSY: return "EBUSY";
    case EINVAL: return "EINVAL";
    default: return "EIO";
  }
}

// Throws an Error "<what> <name>: <reason>" with the errno's name as `code`.
void ThrowSystemError(Napi::Env env, int error, const char* what, const std::string& name) {
  Napi::Error e = Napi::Error::New(env, std::string(what) + " " + name + ": " + std::strerror(error));
  e.Set("code", Napi::String::New(env, ErrnoName(error)));
  e.ThrowAsJavaScriptException();
}

// A path or name argument as bytes (a Buffer keeps names that are not UTF-8).
bool BytesArgument(const Napi::Value& value, std::string& out) {
  if (value.IsBuffer()) {
    Napi::Buffer<char> buffer = value.As<Napi::Buffer<char>>();
    out.assign(buffer.Data(), buffer.Length());
  } else if (value.IsString()) {
    out = value.As<Napi::String>().Utf8Value();
  } else {
    return false;
  }
  return out.find('\0') == std::string::npos;
}

// A single name inside a directory: no slash, not "." or "..".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool Arguments(const Napi::CallbackInfo& info, size_t count, const char* usage) {
  bool ok = info.Length() >= count;
  for (size_t i = 0; ok && i < count; ++i) ok = !info[i].IsUndefined();
  if (!ok) Napi::TypeError::New(info.Env(), usage).ThrowAsJavaScriptException();
  return ok;
}

int FdArgument(const Napi::Value& value) { return value.IsNumber() ? value.As<Napi::Number>().Int32Value() : -1; }

// Argument `i` as a single name in a folder ("." too when `dot`); throws a
// TypeError naming `call` otherwise.
bool NameArgument(const Napi::CallbackInfo& info, size_t i, const char* call, std::string& name, bool dot = false) {
  if (BytesArgument(info[i], name) && (IsPlainName(name) || (dot && name == "."))) return true;
  Napi::TypeError::New(info.Env(), std::string(call) + " needs a name without '/'").ThrowAsJavaScriptException();
  return false;
}

// fstatat without following a link. On Linux through its system call:
// glibc's own fstatat symbol dates from 2.33, newer than the prebuild's floor.
int StatNoFollow(int dir, const char* name, struct stat* st) {
#if defined(__linux__) && defined(SYS_newfstatat)
  return static_cast<int>(syscall(SYS_newfstatat, dir, name, st, AT_SYMLINK_NOFOLLOW));
#else
  return fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
#endif
}

// Opens `name` under `parent` as a directory handle, creating it first when
// asked. Never follows a link; -1 with errno set on failure.
int OpenComponent(int parent, const std::string& name, bool create) {
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = openat(parent, name.c_str(), flags);
  }
  return fd;
}

}  // namespace

// Opens each component of `path` in turn, starting under `start` (which
// stays open), without following any link: the last one's handle, or -1
// with a JavaScript exception pending. `shown` names the path in errors.
int OpenComponents(Napi::Env env, int start, const std::string& path, bool create, const std::string& shown) {
  int fd = openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ThrowSystemError(env, errno, "cannot open the folder", shown);
    return -1;
  }
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      close(fd);
      Napi::TypeError::New(env, "a folder's path must not hold '..'").ThrowAsJavaScriptException();
      return -1;
    }
    const int next = OpenComponent(fd, name, create);
    const int error = errno;
    close(fd);
    if (next < 0) {
      ThrowSystemError(env, error, "cannot open the folder", shown);
      return -1;
    }
    fd = next;
  }
  return fd;
}

// openDirectory(absolutePath, create): a handle on the folder, reached from
// the root one component at a time without following any link (ELOOP or
// ENOTDIR when a component is one). With `create`, missing folders are made.
Napi::Value OpenDirectory(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  if (!Arguments(info, 1, "openDirectory(path, create)") || !BytesArgument(info[0], path) || path[0] != '/') {
    if (!env.IsExceptionPending()) Napi::TypeError::New(env, "openDirectory needs an absolute path").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  const bool create = info.Length() >= 2 && info[1].ToBoolean().Value();
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    ThrowSystemError(env, errno, "cannot open the folder", path);
    return Napi::Value();
  }
  const int fd = OpenComponents(env, root, path, create, path);
  close(root);
  if (fd < 0) return Napi::Value();
  return Napi::Number::New(env, fd);
}

// openDirectoryAt(dirFd, relativePath, create): a handle on the folder at
// `relativePath` below the open folder (a new handle on that folder itself
// for an empty path), reached as openDirectory reaches one: never through a
// link, missing folders made with `create`.
Napi::Value OpenDirectoryAt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string path;
  if (!Arguments(info, 2, "openDirectoryAt(dirFd, path, create)") || !BytesArgument(info[1], path) ||
      (!path.empty() && path[0] == '/')) {
    if (!env.IsExceptionPending()) Napi::TypeError::New(env, "openDirectoryAt needs a relative path").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  const bool create = info.Length() >= 3 && info[2].ToBoolean().Value();
  const int fd = OpenComponents(env, FdArgument(info[0]), path, create, path.empty() ? "." : path);
  if (fd < 0) return Napi::Value();
  return Napi::Number::New(env, fd);
}

// openAt(dirFd, name, flags, mode): a descriptor for the name in the folder,
// never through a link (ELOOP when it is one).
Napi::Value OpenAt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!Arguments(info, 3, "openAt(dirFd, name, flags, mode)") || !NameArgument(info, 1, "openAt", name, true)) {
    return Napi::Value();
  }
  const int flags = info[2].As<Napi::Number>().Int32Value() | O_NOFOLLOW | O_CLOEXEC;
  const mode_t mode = info.Length() >= 4 && info[3].IsNumber() ? info[3].As<Napi::Number>().Uint32Value() : 0600;
  const int fd = openat(FdArgument(info[0]), name.c_str(), flags, mode);
  if (fd < 0) {
    ThrowSystemError(env, errno, "cannot open", name);
    return Napi::Value();
  }
  return Napi::Number::New(env, fd);
}

// statAt(dirFd, name): { dev, ino, size, mtimeNs, ctimeNs, mode } of the name
// itself (a link is not followed), each a decimal string, or null when there
// is no such name.
Napi::Value StatAt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!Arguments(info, 2, "statAt(dirFd, name)") || !NameArgument(info, 1, "statAt", name)) return Napi::Value();
  struct stat st;
  if (StatNoFollow(FdArgument(info[0]), name.c_str(), &st) != 0) {
    if (errno == ENOENT) return env.Null();
    ThrowSystemError(env, errno, "cannot look at", name);
    return Napi::Value();
  }
  auto ns = [](const struct timespec& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld%09ld", static_cast<long long>(t.tv_sec), static_cast<long>(t.tv_nsec));
    return std::string(text);
  };
  Napi::Object out = Napi::Object::New(env);
  out.Set("dev", std::to_string(static_cast<unsigned long long>(st.st_dev)));
  out.Set("ino", std::to_string(static_cast<unsigned long long>(st.st_ino)));
  out.Set("size", std::to_string(static_cast<long long>(st.st_size)));
  out.Set("mtimeNs", ns(st.st_mtim));
  out.Set("ctimeNs", ns(st.st_ctim));
  out.Set("mode", std::to_string(static_cast<unsigned>(st.st_mode)));
  return out;
}

// renameAt(dirFd, from, to): replaces `to` by `from`, both in the folder.
Napi::Value RenameAt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string from, to;
  if (!Arguments(info, 3, "renameAt(dirFd, from, to)") || !NameArgument(info, 1, "renameAt", from) ||
      !NameArgument(info, 2, "renameAt", to)) {
    return Napi::Value();
  }
  const int dir = FdArgument(info[0]);
  if (renameat(dir, from.c_str(), dir, to.c_str()) != 0) ThrowSystemError(env, errno, "cannot rename onto", to);
  return env.Undefined();
}

// unlinkAt(dirFd, name): removes the name; no such name is no failure.
Napi::Value UnlinkAt(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!Arguments(info, 2, "unlinkAt(dirFd, name)") || !NameArgument(info, 1, "unlinkAt", name)) return Napi::Value();
  if (unlinkat(FdArgument(info[0]), name.c_str(), 0) != 0 && errno != ENOENT) {
    ThrowSystemError(env, errno, "cannot remove", name);
  }
  return env.Undefined();
}

}  // namespace tightpng

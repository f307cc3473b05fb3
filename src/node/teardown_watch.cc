// The watch on an environment's event loop that stops its jobs when the
// environment is torn down.
//
// Threads: everything here runs on the environment's script thread, the one
// that runs its event loop: the prepare callback is a turn of that loop. The
// job's threads only read the cancel word.
#include <uv.h>

#include "addon.h"

// Node.js exports libuv to its addons; other hosts of Node-API (Deno) may not.
// Weak references resolve to null there instead of failing the load, and the
// jobs then go without a watch.
#pragma weak uv_prepare_init
#pragma weak uv_prepare_start
#pragma weak uv_prepare_stop
#pragma weak uv_unref
#pragma weak uv_close

namespace tightpng {

struct TeardownWatch {
  uv_prepare_t handle;
  napi_env env;
  int32_t* cancel;
};

// The host refuses calls that could run script once the environment is
// stopping, before any other check; a strict comparison of two constants is
// such a call that runs none. A pending exception of the addon's own would
// refuse it too, so that case is told apart (and counts as running).
bool CanRunScript(napi_env env) {
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return true;
  napi_value undefined = nullptr;
  bool same = false;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = napi_strict_equals(env, undefined, undefined, &same);
  bool pending = false;
  if (status != napi_ok) napi_is_exception_pending(env, &pending);
  napi_close_handle_scope(env, scope);
  return status == napi_ok || pending;
}

namespace {

// Every turn of the loop, before it waits: the teardown's own turns, in which
// the host waits for the environment's jobs, included.
void OnLoopTurn(uv_prepare_t* handle) {
  auto* watch = static_cast<TeardownWatch*>(handle->data);
  if (CanRunScript(watch->env)) return;
  __atomic_store_n(watch->cancel, 1, __ATOMIC_RELAXED);
  uv_prepare_stop(handle);
}

void FreeWatch(uv_handle_t* handle) { delete static_cast<TeardownWatch*>(handle->data); }

bool HostExportsLibuv() {
  return &uv_prepare_init != nullptr && &uv_prepare_start != nullptr && &uv_prepare_stop != nullptr &&
         &uv_unref != nullptr && &uv_close != nullptr;
}

}  // namespace

TeardownWatch* WatchForTeardown(napi_env env, int32_t* cancel) {
  if (!HostExportsLibuv()) return nullptr;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return nullptr;
  auto* watch = new TeardownWatch{};
  watch->env = env;
  watch->cancel = cancel;
  watch->handle.data = watch;
  if (uv_prepare_init(loop, &watch->handle) != 0) {
    delete watch;
    return nullptr;
  }
  // The job's own request keeps the loop alive; the watch must not.
  uv_unref(reinterpret_cast<uv_handle_t*>(&watch->handle));
  uv_prepare_start(&watch->handle, OnLoopTurn);
  return watch;
}

void EndTeardownWatch(TeardownWatch* watch) {
  if (watch == nullptr) return;
  // Closing stops the callbacks at once; the memory goes on the loop's next
  // close phase.
  uv_close(reinterpret_cast<uv_handle_t*>(&watch->handle), FreeWatch);
}

}  // namespace tightpng

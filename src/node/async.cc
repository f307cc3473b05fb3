// The promise-returning call and its work on the thread pool.
//
// Threads: OptimizeAsync and CompleteJob run on the script thread of the
// calling environment; ExecuteJob runs on a libuv pool thread (with helpers
// from the thread budget) and touches only the job's bytes, settings and
// status. The one memory both sides touch while it runs is the cancel word,
// read atomically (and set by the script or by the teardown watch, both on
// the script thread). The host runs the completion after ExecuteJob has
// returned.
//
// Written against the plain Node-API, every status checked: in an environment
// that is being torn down (a worker thread terminated) any call may fail, and
// a value the host never set must not reach the script.
#include <new>

#include "addon.h"

namespace tightpng {

namespace {

// One promise call: what its work runs on and what its completion settles.
struct AsyncJob {
  JobSettings settings;
  unsigned threads = 1;
  PngBytes input;
  PngBytes output;
  int status = 0;
  bool timed_out = false;
  // The loader's cancel word when it gave one (held by `cancel_word`), else
  // the job's own.
  int32_t own_cancel = 0;
  int32_t* cancel = &own_cancel;
  napi_ref cancel_word = nullptr;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  TeardownWatch* teardown = nullptr;
};

// Script thread. Frees the job and everything it holds of the host's.
void FreeJob(napi_env env, AsyncJob* job) {
  EndTeardownWatch(job->teardown);
  if (job->cancel_word != nullptr) napi_delete_reference(env, job->cancel_word);
  if (job->work != nullptr) napi_delete_async_work(env, job->work);
  delete job;
}

// Script thread. The loader's cancel word: an Int32Array on shared memory
// whose first element the script sets to stop the job (its AbortSignal,
// process exit). Anything else leaves the job its own word.
void WatchCancelWord(napi_env env, napi_value value, AsyncJob& job) {
  bool is_typed_array = false;
  if (napi_is_typedarray(env, value, &is_typed_array) != napi_ok || !is_typed_array) return;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok) return;
  if (type != napi_int32_array || length < 1 || data == nullptr) return;
  if (napi_create_reference(env, value, 1, &job.cancel_word) != napi_ok) {
    job.cancel_word = nullptr;
    return;
  }
  job.cancel = static_cast<int32_t*>(data);
}

// Script thread. Rejects with the pending exception when there is one, else
// with `reason`; without either (the environment is going) nothing is settled.
void Reject(napi_env env, napi_deferred deferred, napi_value reason) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) reason = exception;
  }
  if (reason == nullptr) return;
  napi_reject_deferred(env, deferred, reason);
}

// Pool thread: no Node-API, no script values.
void ExecuteJob(napi_env, void* data) {
  auto* job = static_cast<AsyncJob*>(data);
  JobThreads threads;
  threads.threads = job->threads;
  threads.cancel = job->cancel;
  job->status = RunOptimizeJob(job->input, job->settings, threads, job->output, &job->timed_out);
}

// Script thread, after ExecuteJob. In an environment that is shutting down
// the Buffer or the error cannot be made and nothing is settled.
void CompleteJob(napi_env env, napi_status status, void* data) {
  auto* job = static_cast<AsyncJob*>(data);
  if (status != napi_cancelled) {
    if (job->status != 0) {
      Reject(env, job->deferred, NewJobError(env, job->status));
    } else {
      napi_value result = NewResultBuffer(env, job->output, job->timed_out);
      if (result != nullptr) {
        napi_resolve_deferred(env, job->deferred, result);
      } else {
        Reject(env, job->deferred, NewError(env, OptimizeErrorMessage(kOutOfMemory)));
      }
    }
  }
  FreeJob(env, job);
}

// Script thread. Queues the prepared job; false (the job freed) when the host
// refused to make or queue its work.
bool QueueJob(napi_env env, AsyncJob* job) {
  // The resource name async_hooks report for the work.
  napi_value name = nullptr;
  if (napi_create_string_utf8(env, "generic", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, ExecuteJob, CompleteJob, job, &job->work) != napi_ok) {
    job->work = nullptr;
    FreeJob(env, job);
    return false;
  }
  job->teardown = WatchForTeardown(env, job->cancel);
  if (napi_queue_async_work(env, job->work) != napi_ok) {
    FreeJob(env, job);
    return false;
  }
  return true;
}

}  // namespace

// The promise is made before anything else: when the host can make none the
// environment cannot run script any more, and the call returns nothing
// without reading the options or starting a job.
Napi::Value OptimizeAsync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok || promise == nullptr) return Napi::Value();

  JobInput input;
  Napi::Error error;
  if (!PrepareJob(info, input, error)) {
    // An empty Napi::Error must never be copied or read: its copy opens a
    // scope on no env. With none, the pending exception is the reason.
    Reject(env, deferred, error.IsEmpty() ? nullptr : static_cast<napi_value>(error.Value()));
    return Napi::Value(env, promise);
  }

  auto* job = new (std::nothrow) AsyncJob;
  if (job == nullptr) {
    Reject(env, deferred, NewError(env, OptimizeErrorMessage(kOutOfMemory)));
    return Napi::Value(env, promise);
  }
  job->settings = std::move(input.settings);
  job->threads = input.threads;
  job->input = std::move(input.bytes);
  job->deferred = deferred;
  if (info.Length() >= 3) WatchCancelWord(env, info[2], *job);
  // Refused work fails only in an environment that is going; the promise is
  // rejected if it still can be.
  if (!QueueJob(env, job)) Reject(env, deferred, NewError(env, "The job could not be started"));
  return Napi::Value(env, promise);
}

}  // namespace tightpng

// The synchronous call.
//
// Threads: OptimizeSync runs on the script thread of the calling environment
// and blocks it until the job is done, as a synchronous call must. The job
// itself runs on a thread of its own meanwhile, so that the script thread can
// watch for a teardown: worker.terminate() and process.exit() tell a busy
// environment only by asking V8 to stop running script, which no event loop
// turn would show while the call blocks. Every few milliseconds the script
// thread calls an empty script function; once that fails the environment is
// being torn down, and the job's cancel word is set. The two threads share
// the job's input and output (the job thread's until it is done) and the
// cancel word, read atomically.
#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "addon.h"

namespace tightpng {

namespace {

constexpr long kWatchIntervalNs = 5 * 1000 * 1000;

struct SyncJob {
  const JobInput* job = nullptr;
  PngBytes* output = nullptr;
  JobThreads threads;
  int status = 0;
  bool timed_out = false;
  bool done = false;  // guarded by mutex
  pthread_mutex_t mutex;
  pthread_cond_t finished;
};

// Job thread.
void* RunSyncJob(void* data) {
  auto* sync = static_cast<SyncJob*>(data);
  const int status = RunOptimizeJob(sync->job->bytes, sync->job->settings, sync->threads, *sync->output, &sync->timed_out);
  pthread_mutex_lock(&sync->mutex);
  sync->status = status;
  sync->done = true;
  pthread_cond_signal(&sync->finished);
  pthread_mutex_unlock(&sync->mutex);
  return nullptr;
}

// Script thread: an empty function, called to learn whether script may still run.
napi_value EmptyFunction(napi_env env) {
  napi_value source, function = nullptr;
  if (napi_create_string_utf8(env, "(function () {})", NAPI_AUTO_LENGTH, &source) != napi_ok) return nullptr;
  if (napi_run_script(env, source, &function) != napi_ok) return nullptr;
  return function;
}

// Script thread: false once the environment refuses to run script.
bool ScriptStillRuns(napi_env env, napi_value function) {
  napi_value undefined, result;
  if (napi_get_undefined(env, &undefined) != napi_ok) return false;
  return napi_call_function(env, undefined, function, 0, nullptr, &result) == napi_ok;
}

timespec Later(clockid_t clock, long ns) {
  timespec t;
  clock_gettime(clock, &t);
  t.tv_nsec += ns;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Script thread: runs the job on its own thread, watching for a teardown
// meanwhile; on the script thread itself when no thread can be had.
int RunWatchingTeardown(napi_env env, const JobInput& job, PngBytes& output, bool& timed_out) {
  int32_t cancel = 0;
  SyncJob sync;
  sync.job = &job;
  sync.output = &output;
  sync.threads.threads = job.threads;
  sync.threads.cancel = &cancel;
  napi_value probe = EmptyFunction(env);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_mutex_init(&sync.mutex, nullptr);
  pthread_cond_init(&sync.finished, &attributes);
  pthread_condattr_destroy(&attributes);
  pthread_t thread;
  int status;
  if (probe == nullptr || pthread_create(&thread, nullptr, RunSyncJob, &sync) != 0) {
    status = RunOptimizeJob(job.bytes, job.settings, sync.threads, output, &sync.timed_out);
  } else {
    bool watching = true;
    pthread_mutex_lock(&sync.mutex);
    while (!sync.done) {
      const timespec until = Later(CLOCK_MONOTONIC, kWatchIntervalNs);
      if (pthread_cond_timedwait(&sync.finished, &sync.mutex, &until) != ETIMEDOUT || !watching) continue;
      pthread_mutex_unlock(&sync.mutex);
      if (!ScriptStillRuns(env, probe)) {
        __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
        watching = false;
      }
      pthread_mutex_lock(&sync.mutex);
    }
    pthread_mutex_unlock(&sync.mutex);
    pthread_join(thread, nullptr);
    status = sync.status;
  }
  pthread_cond_destroy(&sync.finished);
  pthread_mutex_destroy(&sync.mutex);
  timed_out = sync.timed_out;
  return status;
}

}  // namespace

// Returns the new Buffer (as a Napi::Value, the type a templated function callback takes).
Napi::Value OptimizeSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  JobInput job;
  Napi::Error error;
  // After a throw the script never sees the returned value.
  if (!PrepareJob(info, job, error)) {
    if (!env.IsExceptionPending() && !error.IsEmpty()) error.ThrowAsJavaScriptException();
    return Napi::Value();
  }
  PngBytes output;
  bool timed_out = false;
  const int status = RunWatchingTeardown(env, job, output, timed_out);
  // Torn down: nothing can be thrown or returned any more.
  if (env.IsExceptionPending()) return Napi::Value();
  if (status != 0) {
    Napi::Error::New(env, OptimizeErrorMessage(status)).ThrowAsJavaScriptException();
    return Napi::Value();
  }
  return CopyToBuffer(env, output, timed_out);
}

}  // namespace tightpng

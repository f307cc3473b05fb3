// The synchronous call.
//
// Threads: OptimizeSync runs on the script thread of the calling environment
// and blocks it until the job is done, as a synchronous call must. The job
// itself runs on a thread of its own meanwhile, so that the script thread can
// watch for a teardown: worker.terminate() and process.exit() tell a busy
// environment only by marking it as no longer running script, which no event
// loop turn would show while the call blocks. Before the job starts and every
// few milliseconds while it runs the script thread asks the host whether
// script may still run; once it may not, the job's cancel word is set (or the
// job never starts). The two threads share the job's input and output (the
// job thread's until it is done) and the cancel word, read atomically.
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
// meanwhile; on the script thread itself when no thread can be had. A job
// whose environment is already going never starts (kCancelled).
int RunWatchingTeardown(napi_env env, const JobInput& job, PngBytes& output, bool& timed_out) {
  if (!CanRunScript(env)) return kCancelled;
  int32_t cancel = 0;
  SyncJob sync;
  sync.job = &job;
  sync.output = &output;
  sync.threads.threads = job.threads;
  sync.threads.cancel = &cancel;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_mutex_init(&sync.mutex, nullptr);
  pthread_cond_init(&sync.finished, &attributes);
  pthread_condattr_destroy(&attributes);
  pthread_t thread;
  int status;
  if (pthread_create(&thread, nullptr, RunSyncJob, &sync) != 0) {
    status = RunOptimizeJob(job.bytes, job.settings, sync.threads, output, &sync.timed_out);
  } else {
    bool watching = true;
    pthread_mutex_lock(&sync.mutex);
    while (!sync.done) {
      const timespec until = Later(CLOCK_MONOTONIC, kWatchIntervalNs);
      if (pthread_cond_timedwait(&sync.finished, &sync.mutex, &until) != ETIMEDOUT || !watching) continue;
      pthread_mutex_unlock(&sync.mutex);
      if (!CanRunScript(env)) {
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

// Script thread. Throws an Error with `message` unless the environment can
// no longer take one.
void ThrowError(napi_env env, const std::string& message) {
  napi_value error = NewError(env, message);
  if (error != nullptr) napi_throw(env, error);
}

}  // namespace

// Returns the new Buffer (as a Napi::Value, the type a templated function
// callback takes), or nothing with an exception pending or the environment
// gone. Every Node-API status is checked: a value the host never set must not
// reach the script.
Napi::Value OptimizeSync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  JobInput job;
  Napi::Error error;
  // After a throw the script never sees the returned value.
  if (!PrepareJob(info, job, error)) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending && !error.IsEmpty()) {
      napi_throw(env, error.Value());
    }
    return Napi::Value();
  }
  PngBytes output;
  bool timed_out = false;
  const int status = RunWatchingTeardown(env, job, output, timed_out);
  // Torn down: nothing can be thrown or returned any more.
  if (status == kCancelled || !CanRunScript(env)) return Napi::Value();
  if (status != 0) {
    napi_value failure = NewJobError(env, status);
    if (failure != nullptr) napi_throw(env, failure);
    return Napi::Value();
  }
  napi_value result = NewResultBuffer(env, output, timed_out);
  if (result == nullptr) {
    ThrowError(env, OptimizeErrorMessage(kOutOfMemory));
    return Napi::Value();
  }
  return Napi::Value(env, result);
}

}  // namespace tightpng

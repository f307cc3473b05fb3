// The promise-returning call and its worker.
//
// Threads: OptimizeAsync, the worker's constructor, Queue, OnOK, OnError and
// the destructor run on the script thread of the calling environment. Execute
// runs on a libuv pool thread (with helpers from the thread budget) and
// touches only the worker's own fields; the one memory both sides touch while
// it runs is the cancel word, read atomically (and set by the script or by
// the teardown watch, both on the script thread). The host runs the
// completion after Execute has returned.
#include <cstring>
#include <new>

#include "addon.h"

namespace tightpng {

namespace {

class OptimizeWorker : public Napi::AsyncWorker {
 public:
  // Script thread. Failures of the host (async work, promise) leave an
  // exception pending; the caller then deletes the worker without queueing it.
  OptimizeWorker(Napi::Env env, JobInput&& job)
      : Napi::AsyncWorker(env),
        settings_(std::move(job.settings)),
        threads_(job.threads),
        input_(std::move(job.bytes)),
        deferred_(Napi::Promise::Deferred::New(env)) {}

  // Script thread.
  ~OptimizeWorker() override { EndTeardownWatch(teardown_); }

  // Script thread, before Queue. The loader's cancel word: an Int32Array on
  // shared memory whose first element the script sets to stop the job (its
  // AbortSignal, process exit). Held by reference until the worker is deleted.
  void WatchCancelWord(const Napi::Value& value) {
    if (!value.IsTypedArray() || value.As<Napi::TypedArray>().TypedArrayType() != napi_int32_array) return;
    Napi::Int32Array word = value.As<Napi::Int32Array>();
    if (word.ElementLength() < 1) return;
    cancel_word_ = Napi::Persistent(word);
    cancel_ = word.Data();
  }

  // Script thread, after WatchCancelWord and before Queue: the environment's
  // teardown sets the job's cancel word, whichever it is.
  void WatchTeardown() { teardown_ = WatchForTeardown(Env(), cancel_); }

  // The base leaves its work handle unset when the host refuses to create the
  // work; zeroed storage makes it null, so the base destructor skips it and a
  // worker that was never queued can always be deleted.
  static void* operator new(size_t size) {
    void* storage = ::operator new(size);
    std::memset(storage, 0, size);
    return storage;
  }
  static void operator delete(void* storage) { ::operator delete(storage); }

  Napi::Promise Promise() const { return deferred_.Promise(); }

 protected:
  // Pool thread: no Node-API, no script values.
  void Execute() override {
    JobThreads threads;
    threads.threads = threads_;
    threads.cancel = cancel_;
    const int status = RunOptimizeJob(input_, settings_, threads, output_, &timed_out_);
    if (status != 0) SetError(OptimizeErrorMessage(status));
  }

  // Script thread. In an environment that is shutting down (a terminated
  // worker thread) the Buffer cannot be made: nothing is settled and, the
  // wrapper being built to swallow unthrowable exceptions, nothing is thrown.
  void OnOK() override {
    Napi::Buffer<uint8_t> result = CopyToBuffer(Env(), output_, timed_out_);
    if (result.IsEmpty()) return;
    deferred_.Resolve(result);
  }

  // Script thread.
  void OnError(const Napi::Error& error) override {
    if (error.IsEmpty()) return;
    deferred_.Reject(error.Value());
  }

 private:
  JobSettings settings_;
  unsigned threads_;
  Napi::Reference<Napi::Int32Array> cancel_word_;
  // The loader's word when it gave one, else the worker's own.
  int32_t own_cancel_ = 0;
  int32_t* cancel_ = &own_cancel_;
  TeardownWatch* teardown_ = nullptr;
  PngBytes input_;
  Napi::Promise::Deferred deferred_;
  PngBytes output_;
  bool timed_out_ = false;
};

// A promise already rejected with `error`, or with the script's own pending
// exception when a getter or trap threw while the options were read. (An
// empty Napi::Error must never be copied: its copy opens a scope on no env.)
Napi::Value RejectedPromise(Napi::Env env, Napi::Error& error) {
  if (env.IsExceptionPending()) error = env.GetAndClearPendingException();
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  if (env.IsExceptionPending()) return Napi::Value();
  deferred.Reject(error.Value());
  return deferred.Promise();
}

}  // namespace

Napi::Value OptimizeAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  JobInput job;
  Napi::Error error;
  if (!PrepareJob(info, job, error)) return RejectedPromise(env, error);

  auto* worker = new OptimizeWorker(env, std::move(job));
  // A worker whose work or promise the host refused is never queued: its
  // completion would settle a promise that does not exist. The pending
  // exception is the call's one exception.
  if (env.IsExceptionPending()) {
    delete worker;
    return Napi::Value();
  }
  if (info.Length() >= 3) worker->WatchCancelWord(info[2]);
  worker->WatchTeardown();
  Napi::Promise promise = worker->Promise();
  worker->Queue();
  if (env.IsExceptionPending()) {
    delete worker;
    return Napi::Value();
  }
  return promise;
}

}  // namespace tightpng

// The WebAssembly module's entry points: plain C functions over the job, for
// lib/wasm/jobs.js. A job is made, run on the calling thread or started on a
// thread of its own, read and freed; its settings come as plain numbers,
// already checked by the host (lib/options.js).
//
// Threads: tightpng_job_new, _free and the readers run on the script's
// thread; tightpng_job_run on the calling thread; a started job on a pthread
// of its own, which sets the done word (and wakes its waiters) when finished.
#include <emscripten/emscripten.h>

#include <new>
#include <string>
#include <thread>

#include "host_data.h"
#include "job.h"

namespace {

struct WasmJob {
  tightpng::JobSettings settings = tightpng::StartingSettings();
  tightpng::JobThreads threads;
  tightpng::PngBytes input, output;
  int status = 0;
  bool timed_out = false;
  std::string message;
  int32_t cancel = 0;
  int32_t done = 0;
};

// The most threads a job may use: the host's cores, or one in a module built
// without threads.
unsigned MostThreads() {
#ifdef __EMSCRIPTEN_PTHREADS__
  return tightpng::DefaultThreads();
#else
  return 1;
#endif
}

void Run(WasmJob* job) {
  job->status = tightpng::RunOptimizeJob(job->input, job->settings, job->threads, job->output, &job->timed_out);
  if (job->status != 0) job->message = tightpng::OptimizeErrorMessage(job->status);
}

}  // namespace

extern "C" {

// A job on a copy of `input`, with the settings record lib/options.js made:
// `fields` (kSettingsFields numbers) and `strategies` as host_data.h reads
// them; `chunks` holds the names to keep, each ended by a zero byte.
// `cancel`, when not null, is the word that stops the job (else its own).
// Null when memory ran out.
EMSCRIPTEN_KEEPALIVE WasmJob* tightpng_job_new(const uint8_t* input, size_t size, const int32_t* fields,
                                               const uint8_t* strategies, size_t strategy_count, const char* chunks,
                                               size_t chunks_size, const int32_t* cancel) {
  WasmJob* job = new (std::nothrow) WasmJob();
  if (job == nullptr) return nullptr;
  job->threads.cancel = cancel != nullptr ? cancel : &job->cancel;
  try {
    job->input.assign(input, input + size);
    job->settings = tightpng::SettingsFromRecord(fields, strategies, strategy_count);
    job->threads.threads = tightpng::ThreadsFromRecord(fields, MostThreads());
    for (size_t at = 0; at < chunks_size;) {
      const std::string name(chunks + at);
      job->settings.keepchunks.push_back(name);
      at += name.size() + 1;
    }
  } catch (const std::bad_alloc&) {
    delete job;
    return nullptr;
  }
  return job;
}

// Set to 1 when a started job has finished.
EMSCRIPTEN_KEEPALIVE int32_t* tightpng_job_done_word(WasmJob* job) { return &job->done; }

EMSCRIPTEN_KEEPALIVE void tightpng_job_run(WasmJob* job) { Run(job); }

// Runs the job on a new thread. 0, or -1 when no thread could be started
// (always, in a module built without threads).
EMSCRIPTEN_KEEPALIVE int tightpng_job_start(WasmJob* job) {
#ifdef __EMSCRIPTEN_PTHREADS__
  try {
    std::thread([job] {
      Run(job);
      __atomic_store_n(&job->done, 1, __ATOMIC_SEQ_CST);
      __builtin_wasm_memory_atomic_notify(&job->done, 1u << 31);
    }).detach();
  } catch (...) {
    return -1;
  }
  return 0;
#else
  (void)job;
  return -1;
#endif
}

EMSCRIPTEN_KEEPALIVE int tightpng_job_status(WasmJob* job) { return job->status; }
EMSCRIPTEN_KEEPALIVE const char* tightpng_job_message(WasmJob* job) { return job->message.c_str(); }
// The `code` of the job's error ("ABORT_ERR" when it was cancelled), or "".
EMSCRIPTEN_KEEPALIVE const char* tightpng_job_error_code(WasmJob* job) {
  const char* code = tightpng::ErrorCodeOf(job->status);
  return code != nullptr ? code : "";
}
EMSCRIPTEN_KEEPALIVE const uint8_t* tightpng_job_output(WasmJob* job) { return job->output.data(); }
EMSCRIPTEN_KEEPALIVE size_t tightpng_job_output_size(WasmJob* job) { return job->output.size(); }
// 1 when the job ran past its timeout (its output is then what it had by then).
EMSCRIPTEN_KEEPALIVE int tightpng_job_timed_out(WasmJob* job) { return job->timed_out ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE void tightpng_job_free(WasmJob* job) { delete job; }

// Starts the helper threads of the thread budget now, from the script's
// thread, whose event loop must then run for their workers to load: a
// helper started during a synchronous call (which blocks that loop) would
// only join the calls after it.
EMSCRIPTEN_KEEPALIVE void tightpng_start_helpers() {
  tightpng::JobThreads threads;
  threads.threads = 2;
  tightpng::ParallelFor(threads, 2, [](size_t) {});
}

// The job's default thread count on this host.
EMSCRIPTEN_KEEPALIVE unsigned tightpng_default_threads() { return tightpng::DefaultThreads(); }

}  // extern "C"

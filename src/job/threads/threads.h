// The thread budget (thread_budget.cc): how a job uses threads, shared by
// every job of the process. No host code, any thread.
#ifndef TIGHTPNG_THREADS_THREADS_H_
#define TIGHTPNG_THREADS_THREADS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tightpng {

// A job's own thread (the script thread for the synchronous call, a libuv
// pool thread for the promise call) calls ParallelFor and works on its own
// pieces; helper threads, started once per process and shared by every job
// of every environment, join in while the budget allows. Helpers never keep
// the process alive and are never joined: they idle on a condition variable
// and end with the process.

// How one job may use threads, handed down explicitly through the job.
struct JobThreads {
  // Threads that may work on the job at once, its own included; 1 runs every
  // piece on the job's own thread.
  unsigned threads = 1;
  // Set to non-zero from another thread (atomically, as by Atomics.store on
  // shared memory) to stop the job: no new piece starts once it is. May be null.
  const int32_t* cancel = nullptr;
  // The job's deadline on the steady clock (the `timeout` option), or none.
  // Past it, Cancelled() is true as for the cancel word, so every piece stops
  // alike; but where the cancel word ends the job with kCancelled, the
  // deadline ends it with the verified candidates made by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool Aborted() const { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }
  bool PastDeadline() const {
    return deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline;
  }
  bool Cancelled() const { return Aborted() || PastDeadline(); }
};

// The stop callback the C libraries (LodePNG, libpng; libdeflate and zopfli
// through a lambda, their context not const) ask as they go, on the thread
// that runs them: nonzero once the JobThreads given as context is cancelled.
inline int CancelAsked(const void* threads) { return static_cast<const JobThreads*>(threads)->Cancelled() ? 1 : 0; }
// LodePNG's status for a step that callback ended (deps/patches), and ours
// for a step of our own around LodePNG that stopped on it.
constexpr unsigned kLodepngStopped = 9998;

// The machine's parallelism as the default thread count of a job.
unsigned DefaultThreads();

// Runs piece(0) .. piece(count - 1), each exactly once unless the job is
// cancelled, in which case pieces not yet started are skipped. The calling
// thread works on the pieces itself and returns when every started piece has
// finished. A std::bad_alloc thrown by a piece is rethrown here after the
// others have finished; a piece must throw nothing else.
void ParallelFor(const JobThreads& job, size_t count, const std::function<void(size_t)>& piece);

// Marks the calling thread as running a job for as long as it lives, so the
// helpers stay within the machine's cores when many jobs run at once.
class RunningJob {
 public:
  RunningJob();
  ~RunningJob();
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;
};

// The status of a job stopped through JobThreads::cancel.
constexpr int kCancelled = -1;

}  // namespace tightpng

#endif  // TIGHTPNG_THREADS_THREADS_H_

// The helper threads shared by every job in the process, and ParallelFor.
// No Node-API. See threads.h for which thread runs what.
#include "threads/threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <new>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace tightpng {

namespace {

// POSIX threads directly rather than std::thread and std::condition_variable,
// whose libstdc++ symbols would tie the prebuilt module to new systems.
class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* Native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class Locked {
 public:
  explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~Locked() { mutex_.Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Mutex& mutex_;
};

class Condition {
 public:
  Condition() { pthread_cond_init(&cond_, nullptr); }
  ~Condition() { pthread_cond_destroy(&cond_); }
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  // The caller holds `mutex`.
  template <typename Ready>
  void Wait(Mutex& mutex, Ready ready) {
    while (!ready()) pthread_cond_wait(&cond_, mutex.Native());
  }
  void NotifyAll() { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_;
};

// One ParallelFor call's pieces. Lives on its owner's stack; helpers only
// touch it between joining and leaving it under the budget's lock.
struct Group {
  const std::function<void(size_t)>* piece = nullptr;
  const JobThreads* job = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  unsigned max_helpers = 0;
  unsigned helpers = 0;  // helpers inside the group; guarded by the budget's lock
  Condition helpers_left;
};

// Claims and runs pieces until none is left, the job is cancelled or a piece
// ran out of memory. Runs on the owner and on helpers alike.
void WorkOn(Group& group) {
  while (!group.job->Cancelled() && !group.out_of_memory.load(std::memory_order_relaxed)) {
    const size_t i = group.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= group.count) return;
    try {
      (*group.piece)(i);
    } catch (const std::bad_alloc&) {
      group.out_of_memory.store(true, std::memory_order_relaxed);
    }
  }
}

class Budget {
 public:
  explicit Budget(unsigned cores) : cores_(cores) {}

  // Owner thread.
  void Run(Group& group) {
    {
      Locked lock(mutex_);
      StartHelpersLocked();
      groups_.push_back(&group);
    }
    work_available_.NotifyAll();
    WorkOn(group);
    Locked lock(mutex_);
    groups_.remove(&group);
    group.helpers_left.Wait(mutex_, [&] { return group.helpers == 0; });
  }

  void JobStarted() {
    Locked lock(mutex_);
    ++running_jobs_;
  }

  void JobEnded() {
    {
      Locked lock(mutex_);
      --running_jobs_;
    }
    work_available_.NotifyAll();
  }

 private:
  // Helper thread: waits for a group with pieces left and room for a helper,
  // while fewer threads than cores are busy, and works on it.
  void HelperLoop() {
    Locked lock(mutex_);
    for (;;) {
      Group* group = nullptr;
      work_available_.Wait(mutex_, [&] { return (group = GroupWanting()) != nullptr; });
      ++group->helpers;
      ++busy_helpers_;
      mutex_.Unlock();
      WorkOn(*group);
      mutex_.Lock();
      --busy_helpers_;
      if (--group->helpers == 0) group->helpers_left.NotifyAll();
    }
  }

  static void* HelperMain(void* budget) {
    static_cast<Budget*>(budget)->HelperLoop();
    return nullptr;
  }

  Group* GroupWanting() const {
    if (busy_helpers_ + running_jobs_ >= cores_) return nullptr;
    for (Group* group : groups_) {
      if (group->helpers < group->max_helpers && group->next.load(std::memory_order_relaxed) < group->count &&
          !group->job->Cancelled()) {
        return group;
      }
    }
    return nullptr;
  }

  // Started on first use, never joined: they idle until the process ends. A
  // thread the system refuses leaves the budget smaller, never the job undone.
  void StartHelpersLocked() {
    if (started_) return;
    started_ = true;
    for (unsigned i = 1; i < cores_; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, nullptr, HelperMain, this) != 0) break;
      pthread_detach(thread);
    }
  }

  const unsigned cores_;
  Mutex mutex_;
  Condition work_available_;
  std::list<Group*> groups_;
  unsigned busy_helpers_ = 0;
  unsigned running_jobs_ = 0;
  bool started_ = false;
};

// Never destroyed: helpers may still wait on its lock while the process exits.
Budget& SharedBudget() {
  static Budget* budget = new Budget(DefaultThreads());
  return *budget;
}

}  // namespace

unsigned DefaultThreads() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelFor(const JobThreads& job, size_t count, const std::function<void(size_t)>& piece) {
  Group group;
  group.piece = &piece;
  group.job = &job;
  group.count = count;
  const size_t wanted = std::min<size_t>(count, job.threads) - (count > 0 ? 1 : 0);
  group.max_helpers = static_cast<unsigned>(wanted);
  if (group.max_helpers == 0) WorkOn(group);
  else SharedBudget().Run(group);
  if (group.out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

RunningJob::RunningJob() { SharedBudget().JobStarted(); }
RunningJob::~RunningJob() { SharedBudget().JobEnded(); }

}  // namespace tightpng

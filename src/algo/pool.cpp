#include "pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace quorbel::algo {

namespace {

// What this thread works for: the stop state of its call, whether it is the
// call's own thread (the only one that may poll), and how deeply the loop it
// is running is nested.
thread_local StopState* tl_stop = nullptr;
thread_local bool tl_polls = false;
thread_local unsigned tl_depth = 0;

// How often a thread waiting for its loop asks the poll, at most.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

struct Job {
  void (*chunk)(void*, std::size_t, std::size_t);
  void* arg;
  std::size_t count;
  std::size_t grain;
  unsigned depth;
  StopState* stop;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the thread that set `failed`
  // Guarded by the pool's mutex:
  int helpers = 0;  // threads other than the owner working on it
  Job* link = nullptr;
  bool listed = false;

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= count; }
};

// Claims and runs chunks of `job` until none is left. Chunks claimed after a
// failure or a stop request are skipped.
void work(Job& job) {
  StopState* const stop = tl_stop;
  const unsigned depth = tl_depth;
  tl_stop = job.stop;
  tl_depth = job.depth + 1;
  for (;;) {
    const std::size_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
    if (begin >= job.count) break;
    if (job.failed.load(std::memory_order_relaxed) || stop_requested()) continue;
    const std::size_t end = job.count - begin > job.grain ? begin + job.grain : job.count;
    try {
      job.chunk(job.arg, begin, end);
    } catch (...) {
      if (!job.failed.exchange(true)) job.error = std::current_exception();
    }
  }
  tl_stop = stop;
  tl_depth = depth;
}

class Pool {
 public:
  explicit Pool(std::size_t workers) {
    // Workers take no asynchronous signals: those go to the threads that
    // expect them (Ctrl-C to the interpreter's main thread). Faults stay
    // deliverable, so a crash in a worker is reported as usual.
    sigset_t block, old;
    sigfillset(&block);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&block, fault);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    workers_.reserve(workers);
    for (std::size_t k = 0; k < workers; ++k) {
      try {
        workers_.emplace_back([this] { serve(); });
      } catch (...) {
        break;  // fewer threads than CPUs: still correct
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  std::size_t threads() const { return workers_.size() + 1; }

  // Runs `job` with the calling thread taking part; returns when all of its
  // chunks have finished.
  void run(Job& job) {
    if (workers_.empty() || job.count <= job.grain) {
      work(job);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      job.link = head_;
      head_ = &job;
      job.listed = true;
    }
    work_.notify_all();
    waiting_.notify_all();  // owners waiting for their own loops may help
    work(job);

    std::unique_lock lock(mutex_);
    if (job.listed) unlink(job);
    while (job.helpers > 0) {
      // Help loops at this level or deeper (they cannot be waiting for this
      // one), then wait for the chunks still running elsewhere.
      if (Job* other = find(job.depth)) {
        help(*other, lock);
        continue;
      }
      if (tl_polls && tl_stop) {
        waiting_.wait_for(lock, kPollInterval);
        stop_requested();
      } else {
        waiting_.wait(lock);
      }
    }
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (Job* job = find(0))
        help(*job, lock);
      else
        work_.wait(lock);
    }
  }

  void help(Job& job, std::unique_lock<std::mutex>& lock) {
    ++job.helpers;
    lock.unlock();
    work(job);
    lock.lock();
    if (--job.helpers == 0) waiting_.notify_all();
  }

  // The newest listed job at depth >= min_depth with chunks left; drops
  // exhausted jobs from the list on the way. Called with the mutex held.
  Job* find(unsigned min_depth) {
    Job** at = &head_;
    while (Job* job = *at) {
      if (job->exhausted()) {
        *at = job->link;
        job->listed = false;
        continue;
      }
      if (job->depth >= min_depth) return job;
      at = &job->link;
    }
    return nullptr;
  }

  void unlink(Job& job) {
    for (Job** at = &head_; *at; at = &(*at)->link) {
      if (*at == &job) {
        *at = job.link;
        job.listed = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;     // idle workers
  std::condition_variable waiting_;  // owners waiting for their loops
  Job* head_ = nullptr;              // newest first, so inner loops come first
  std::vector<std::thread> workers_;
};

// The process's pool. After fork() the child has none of the parent's
// threads, so it forgets the parent's pool (leaking it: its mutexes may be
// held by threads that no longer exist) and creates its own on first use.
std::mutex g_create;
std::atomic<Pool*> g_pool{nullptr};

void before_fork() { g_create.lock(); }
void after_fork_parent() { g_create.unlock(); }
void after_fork_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_create.unlock();
}

Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_create);
  Pool* p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    static const bool registered = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    (void)registered;
    p = new Pool(available_cpus() - 1);
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

#ifdef __linux__
std::size_t affinity_cpus() {
  for (int n = 1024; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Reads two numbers from a cgroup file; false when absent or unlimited.
bool read_quota(const std::string& path, double& quota, double& period) {
  std::ifstream file(path);
  std::string q;
  if (!(file >> q) || q == "max") return false;
  if (!(file >> period)) return false;  // cgroup v2: "quota period" on one line
  quota = std::strtod(q.c_str(), nullptr);
  return quota > 0 && period > 0;
}

bool read_v1(const std::string& dir, double& quota, double& period) {
  std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
  return (q >> quota) && (p >> period) && quota > 0 && period > 0;
}

// The tightest CPU quota on the path from this process's cgroup to the root
// (cgroup v2, or the v1 cpu controller), in CPUs; 0 when there is none.
double cgroup_cpus() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  double limit = 0;
  auto take = [&](double quota, double period) {
    const double cpus = quota / period;
    if (limit == 0 || cpus < limit) limit = cpus;
  };
  while (std::getline(file, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = id == "0" && controllers.empty();
    bool v1 = false;
    std::stringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) v1 = v1 || c == "cpu";
    if (!v2 && !v1) continue;
    // From the process's own cgroup up to the root of the mount; inside a
    // container the mount's root is the container's cgroup.
    for (;;) {
      double quota = 0, period = 0;
      if (v2) {
        if (read_quota("/sys/fs/cgroup" + path + "/cpu.max", quota, period)) take(quota, period);
      } else {
        for (const char* root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"})
          if (read_v1(root + path, quota, period)) take(quota, period);
      }
      if (path.empty() || path == "/") break;
      const auto slash = path.find_last_of('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return limit;
}
#endif

}  // namespace

std::size_t available_cpus() {
#ifdef __linux__
  std::size_t cpus = affinity_cpus();
  const double quota = cgroup_cpus();
  if (quota > 0) cpus = std::min(cpus, static_cast<std::size_t>(std::max(1.0, std::ceil(quota))));
  return std::max<std::size_t>(cpus, 1);
#else
  return std::max(1u, std::thread::hardware_concurrency());
#endif
}

std::size_t pool_threads() { return pool().threads(); }

void parallel_for_chunks(std::size_t count, std::size_t grain, void (*chunk)(void*, std::size_t, std::size_t),
                         void* arg) {
  if (count == 0) return;
  Job job;
  job.chunk = chunk;
  job.arg = arg;
  job.count = count;
  job.grain = std::max<std::size_t>(grain, 1);
  job.depth = tl_depth;
  job.stop = tl_stop;
  pool().run(job);
  if (job.error) std::rethrow_exception(job.error);
}

StopScope::StopScope(bool (*poll)()) noexcept : outer_(tl_stop), outer_polls_(tl_polls) {
  state_.poll = poll;
  tl_stop = &state_;
  tl_polls = true;
}

StopScope::~StopScope() {
  tl_stop = outer_;
  tl_polls = outer_polls_;
}

bool stop_requested() noexcept {
  StopState* const state = tl_stop;
  if (state == nullptr) return false;
  if (state->stopped.load(std::memory_order_relaxed)) return true;
  if (tl_polls && state->poll != nullptr && state->poll()) {
    state->stopped.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

}  // namespace quorbel::algo

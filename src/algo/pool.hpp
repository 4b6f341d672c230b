#pragma once
// The worker pool and cooperative cancellation.
//
// One pool per process, created on first use with one thread fewer than the
// CPUs this process may use (affinity mask, container CPU quota): the thread
// that starts a loop works on it too. Idle workers sleep. Loops nest: a thread
// waiting for the rest of its loop helps with loops started at the same or a
// deeper level, so an outer loop with fewer items than threads still keeps
// every thread busy, and waits only ever point to deeper loops (no deadlock).
// A child process created by fork() starts a fresh pool on first use.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace quorbel::algo {

// Runs `chunk(arg, begin, end)` over [0, count) in chunks of `grain` indices,
// handed out one at a time to whichever thread asks next. Returns when every
// chunk has finished. The first exception a chunk throws makes the remaining
// chunks be skipped and is rethrown here; so does a stop request (below),
// without an exception.
void parallel_for_chunks(std::size_t count, std::size_t grain, void (*chunk)(void*, std::size_t, std::size_t),
                         void* arg);

template <class Body>
void parallel_for(std::size_t count, std::size_t grain, Body&& body) {
  using B = std::remove_reference_t<Body>;
  parallel_for_chunks(
      count, grain, [](void* b, std::size_t begin, std::size_t end) { (*static_cast<B*>(b))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Threads of the pool, the calling thread included (at least 1). Creates the
// pool on first use.
std::size_t pool_threads();

// The CPUs this process may use: the affinity mask, capped by a cgroup CPU
// quota rounded up. At least 1.
std::size_t available_cpus();

struct StopState {
  std::atomic<bool> stopped{false};
  bool (*poll)() = nullptr;
};

// Cooperative cancellation. A call that may be stopped opens a StopScope on
// its thread; every loop it starts, nested ones included, runs under it.
// Kernels that do more than O(1) work per position ask stop_requested()
// (through StopCheck) and return early when it says so; loops skip their
// remaining chunks. On the scope's own thread the
// question also consults `poll` (e.g. "has Ctrl-C been pressed?"), so the
// answer arrives while that thread computes as well as while it waits.
class StopScope {
 public:
  // `poll` is called on this thread only, and only while the scope is open.
  explicit StopScope(bool (*poll)()) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

  // Whether the work was cut short.
  bool stopped() const noexcept { return state_.stopped.load(std::memory_order_relaxed); }

 private:
  StopState state_;
  StopState* outer_;
  bool outer_polls_;
};

// True when the call this thread works for is to stop. Cheap enough for a
// check every few thousand elements; false outside any StopScope.
bool stop_requested() noexcept;

// For a kernel whose work per position is more than a step (a rescan of the
// window, a walk back): `check(work)` counts the work done and asks for a
// stop once about kStopWork units have passed. Loops of O(1) steps need no
// check of their own: the pool asks between tasks, and a call inside such a
// loop would make the compiler keep floating-point state in memory (measured:
// up to 2x slower). A single slice of 10^8 O(1) steps takes ~0.2 s.
inline constexpr std::size_t kStopWork = std::size_t{1} << 16;

class StopCheck {
 public:
  bool operator()(std::size_t work) {
    if (work < left_) {
      left_ -= work;
      return false;
    }
    left_ = kStopWork;
    return stop_requested();
  }

 private:
  std::size_t left_ = kStopWork;
};

}  // namespace quorbel::algo

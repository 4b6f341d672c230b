#pragma once
// The grid driver: the time-step variant of the group driver, for functions
// that work across the groups at each time step. The arrays hold G groups of
// `steps` time steps back to back, so one cross-section is strided by `steps`.
// A task takes a block of consecutive time steps, reads each group's run of
// them (whole cache lines rather than one element per line), works on the
// block transposed so that every cross-section is contiguous, and writes the
// block back the same way. All scratch belongs to the task, and is reserved
// for every task that can run at once before the call writes anything.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "context.hpp"
#include "driver.hpp"
#include "error.hpp"
#include "scratch.hpp"

namespace quorbel::algo {

struct Grid {
  std::size_t groups;  // G >= 1
  std::size_t steps;   // time steps per group
};

// The exact grid of n elements under `groups` (0 read as 1), checked by
// check_grid. An empty array is never a grid (chunk 1 gives G x 1 != 0).
inline Status grid_of(const Context& ctx, std::size_t n, Grid& grid) {
  if (auto err = check_grid(ctx, n)) return err;
  grid = {std::max<std::size_t>(ctx.groups, 1), chunk_size(ctx, n)};
  return {};
}

// A task's block of time steps, with `tiles` arrays' worth of it held at
// once, is kept to about this many bytes: it stays in a core's cache.
inline constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// Time steps per task block: as many as fit the cache budget (long runs per
// group: fewer lines, pages and memory rows touched per element), at least a
// cache line's worth, but no more than a quarter of the grid so that it
// splits into several tasks.
template <class T>
std::size_t steps_per_block(const Grid& grid, std::size_t tiles) {
  constexpr std::size_t line = 64 / sizeof(T);
  const std::size_t fit = kBlockBytes / (tiles * sizeof(T) * grid.groups);
  std::size_t b = std::min(fit, std::max(line, grid.steps / 4));
  if (b >= line) b -= b % line;
  return std::clamp<std::size_t>(b, 1, grid.steps);
}

// Runs `body(t0, t1)` for consecutive blocks of time steps [t0, t1) covering
// the grid, spread over the worker pool. `tiles` is how many arrays' worth of
// a block the body holds at once; `cost` is the work per element relative to
// a plain pass (a sort costs more than a sum). A block of `width` steps needs
// `task_bytes(width)` of working memory (ScratchArrays the body constructs),
// reserved for every block that can run at once before any block starts.
template <class T, class TaskBytes, class Body>
void for_each_step_block(const Grid& grid, std::size_t tiles, std::size_t cost, TaskBytes&& task_bytes,
                         Body&& body) {
  const std::size_t block = steps_per_block<T>(grid, tiles);
  const std::size_t count = (grid.steps + block - 1) / block;
  const std::size_t n = grid.groups * grid.steps;
  cost = std::clamp<std::size_t>(cost, 1, kTaskWork);
  const std::size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  TaskBlocks blocks(concurrent_tasks(count, work), task_bytes(block));
  for_each_task(count, work, [&](std::size_t k) {
    TaskBlocks::Lease lease(blocks);
    const std::size_t t0 = k * block;
    body(t0, std::min(t0 + block, grid.steps));
  });
}

// Group runs lie a whole series apart, a stride the hardware's prefetchers do
// not follow; the runs this many groups ahead are fetched by hand.
inline constexpr std::size_t kPrefetchRuns = 32;

template <class T>
void prefetch_run(const T* x, const Grid& grid, std::size_t g, std::size_t t0, std::size_t t1) {
#if defined(__GNUC__)
  if (g >= grid.groups) return;
  const T* run = x + g * grid.steps;
  __builtin_prefetch(run + t0);
  __builtin_prefetch(run + t1 - 1);
#else
  (void)x, (void)grid, (void)g, (void)t0, (void)t1;
#endif
}

// Copies time steps [t0, t1) of every group into `tile`, cross-section after
// cross-section: tile[(t - t0) * G + g] = x[g * steps + t].
template <class T>
void gather_steps(const T* x, const Grid& grid, std::size_t t0, std::size_t t1, T* tile) {
  const std::size_t width = t1 - t0;
  for (std::size_t g = 0; g < grid.groups; ++g) {
    const T* run = x + g * grid.steps + t0;
    prefetch_run(x, grid, g + kPrefetchRuns, t0, t1);
    for (std::size_t j = 0; j < width; ++j) tile[j * grid.groups + g] = run[j];
  }
}

// The inverse of gather_steps.
template <class T>
void scatter_steps(const T* tile, const Grid& grid, std::size_t t0, std::size_t t1, T* r) {
  const std::size_t width = t1 - t0;
  for (std::size_t g = 0; g < grid.groups; ++g) {
    T* run = r + g * grid.steps + t0;
    prefetch_run(static_cast<const T*>(r), grid, g + kPrefetchRuns, t0, t1);
    for (std::size_t j = 0; j < width; ++j) run[j] = tile[j * grid.groups + g];
  }
}

// Runs `step(scratch, r_cs, x_cs...)` on every cross-section of the grid, each
// handed over as contiguous spans of G elements; the step writes all G
// positions of r_cs. `make_scratch()` gives each task its own working state,
// whose ScratchArrays take at most `scratch_bytes`.
template <class T, class MakeScratch, class Step, class... In>
void run_cross_sections(const Grid& grid, std::size_t cost, std::size_t scratch_bytes, MakeScratch&& make_scratch,
                        Step&& step, std::span<T> r, std::span<const In>... inputs) {
  const std::size_t G = grid.groups;
  if (grid.steps == 1) {
    // One time step: the cross-section is already contiguous.
    TaskBlocks blocks(1, scratch_bytes);
    TaskBlocks::Lease lease(blocks);
    auto scratch = make_scratch();
    step(scratch, r, inputs...);
    return;
  }
  constexpr std::size_t tiles = 1 + sizeof...(In);
  const auto task_bytes = [&](std::size_t width) { return array_bytes(tiles * width * G, sizeof(T)) + scratch_bytes; };
  for_each_step_block<T>(grid, tiles, cost, task_bytes, [&](std::size_t t0, std::size_t t1) {
    const std::size_t width = t1 - t0;
    ScratchArray<T> buffer(tiles * width * G);
    T* out = buffer.data();
    std::size_t next = 1;
    // Each input's tile follows the result tile (a braced list is evaluated in order).
    const std::array<const T*, sizeof...(In)> in_tiles{[&](std::span<const In> x) {
      T* tile = buffer.data() + (next++) * width * G;
      gather_steps(x.data(), grid, t0, t1, tile);
      return static_cast<const T*>(tile);
    }(inputs)...};
    auto scratch = make_scratch();
    for (std::size_t j = 0; j < width; ++j) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        step(scratch, std::span<T>(out + j * G, G), std::span<const In>(in_tiles[I] + j * G, G)...);
      }(std::index_sequence_for<In...>{});
    }
    scatter_steps(out, grid, t0, t1, r.data());
  });
}

}  // namespace quorbel::algo

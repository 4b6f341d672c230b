#pragma once
// The group driver: cuts the arrays of one call into group slices and runs a
// kernel on each, spread over the worker pool.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <span>

#include "context.hpp"
#include "error.hpp"
#include "pool.hpp"

namespace quorbel::algo {

// Below this much work a call runs on the calling thread: handing it to the
// pool would cost more than it saves.
inline constexpr std::size_t kInlineWork = std::size_t{1} << 15;
// Many short group slices are batched so that each task has about this much.
inline constexpr std::size_t kTaskWork = std::size_t{1} << 14;

// Length of every group slice but possibly the last.
inline std::size_t chunk_size(const Context& ctx, std::size_t n) {
  const std::size_t g = std::max<std::size_t>(ctx.groups, 1);
  return n < g ? 1 : n / g;
}

// Runs `body(k)` for k = 0 .. count-1 on the worker pool, where the tasks
// together cover `work` elements' worth of computation. Small totals run on
// the calling thread; many small tasks are batched into one. Tasks not yet
// started when a stop is requested are skipped.
template <class Body>
void for_each_task(std::size_t count, std::size_t work, Body&& body) {
  if (count <= 1 || work < kInlineWork) {
    for (std::size_t k = 0; k < count; ++k) body(k);
    return;
  }
  const std::size_t per_task = std::max<std::size_t>(1, count / std::max<std::size_t>(1, work / kTaskWork));
  parallel_for(count, per_task, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k != end; ++k) body(k);
  });
}

// The most tasks of for_each_task(count, work) that may run at the same time
// (the calling thread's included).
inline std::size_t concurrent_tasks(std::size_t count, std::size_t work) {
  if (count == 0) return 0;
  if (count <= 1 || work < kInlineWork) return 1;
  return std::min(count, pool_threads());
}

// The most group slices of a call that for_each_group may run at the same
// time (the calling thread's included).
inline std::size_t concurrent_groups(const Context& ctx, std::size_t n, std::size_t cost = 1) {
  if (n == 0) return 0;
  cost = std::clamp<std::size_t>(cost, 1, kTaskWork);
  const std::size_t chunk = chunk_size(ctx, n);
  const std::size_t count = (n + chunk - 1) / chunk;
  const std::size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  return concurrent_tasks(count, work);
}

// The largest `need(length)` over the group slices of a call over n
// positions, for needs that depend on a slice's length only: every slice has
// the same length but the last, which may be shorter.
template <class Need>
std::size_t most_per_slice_length(const Context& ctx, std::size_t n, Need&& need) {
  if (n == 0) return 0;
  const std::size_t chunk = chunk_size(ctx, n);
  const std::size_t last = n - (n - 1) / chunk * chunk;
  return std::max<std::size_t>(need(chunk), need(last));
}

// Runs `body(offset, length)` for every group slice. `cost` is the work per
// element relative to a plain pass, so that expensive kernels split finer.
template <class Body>
void for_each_group(const Context& ctx, std::size_t n, Body&& body, std::size_t cost = 1) {
  if (n == 0) return;
  cost = std::clamp<std::size_t>(cost, 1, kTaskWork);
  const std::size_t chunk = chunk_size(ctx, n);
  const std::size_t count = (n + chunk - 1) / chunk;
  const std::size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  for_each_task(count, work, [&](std::size_t k) {
    const std::size_t offset = k * chunk;
    body(offset, std::min(chunk, n - offset));
  });
}

// Runs `body(offset, length, lanes)` over the group slices of a call like
// for_each_group, but hands over `K` consecutive slices of the same length at
// once where it can (lanes = K: the slices start at offset + k * length), so
// that a kernel can compute them side by side; the remaining slices, the
// shorter last one among them, come one at a time (lanes = 1).
template <std::size_t K, class Body>
void for_each_group_side_by_side(const Context& ctx, std::size_t n, Body&& body) {
  if (n == 0) return;
  const std::size_t chunk = chunk_size(ctx, n);
  const std::size_t count = (n + chunk - 1) / chunk;
  const std::size_t bundles = n / chunk / K;  // n / chunk slices have the full length
  const std::size_t units = bundles + (count - bundles * K);
  for_each_task(units, n, [&](std::size_t u) {
    if (u < bundles) return body(u * K * chunk, chunk, K);
    const std::size_t offset = (bundles * K + (u - bundles)) * chunk;
    body(offset, std::min(chunk, n - offset), std::size_t{1});
  });
}

// The most position blocks (for_each_block, one per thread) of a call over n
// elements that may run at the same time, `cost` being the larger of the
// call's costs per element.
inline std::size_t concurrent_blocks(std::size_t n, std::size_t cost) {
  cost = std::max<std::size_t>(cost, 1);
  const std::size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  return work < kInlineWork ? 1 : pool_threads();
}

// The largest `need(offset, length)` over the group slices of a call, cut as
// for_each_group cuts them: sizes working memory reserved up front.
template <class Need>
std::size_t most_per_group(const Context& ctx, std::size_t n, Need&& need) {
  std::atomic<std::size_t> most{0};
  for_each_group(ctx, n, [&](std::size_t offset, std::size_t length) {
    const std::size_t v = need(offset, length);
    std::size_t seen = most.load(std::memory_order_relaxed);
    while (v > seen && !most.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
  });
  return most.load(std::memory_order_relaxed);
}

// Runs `body(begin, end)` over the positions [s, e) of one group slice cut
// into blocks that the pool shares out, for kernels whose outputs are
// independent of one another (each rescans its own window), so that one long
// group uses every core. `cost` is the work per position.
inline constexpr std::size_t kPositionBlock = 4096;  // positions: a multiple of any vector block

template <class Body>
void for_each_block(std::size_t s, std::size_t e, std::size_t cost, Body&& body) {
  if (s >= e) return;
  constexpr std::size_t kBlock = kPositionBlock;
  const std::size_t n = e - s;
  const std::size_t count = (n + kBlock - 1) / kBlock;
  cost = std::max<std::size_t>(cost, 1);
  const std::size_t work = n > SIZE_MAX / cost ? SIZE_MAX : n * cost;
  for_each_task(count, work, [&](std::size_t k) {
    const std::size_t b = s + k * kBlock;
    body(b, std::min(e, b + kBlock));
  });
}

// The longest group slice of a call over n positions.
inline std::size_t longest_slice(const Context& ctx, std::size_t n) { return std::min(n, chunk_size(ctx, n)); }

// Runs `kernel(slices...)` on the group slices of every array of a call; all
// arrays have the length of the first. `cost` as for for_each_group.
template <class Kernel, class First, class... Rest>
void run_groups_costed(const Context& ctx, std::size_t cost, Kernel&& kernel, First first, Rest... rest) {
  for_each_group(
      ctx, first.size(),
      [&](std::size_t offset, std::size_t length) {
        kernel(first.subspan(offset, length), rest.subspan(offset, length)...);
      },
      cost);
}

template <class Kernel, class First, class... Rest>
void run_groups(const Context& ctx, Kernel&& kernel, First first, Rest... rest) {
  run_groups_costed(ctx, 1, kernel, first, rest...);
}

// Functions that read the arrays as a grid of groups x time steps need every
// group to have the same length: the array length must be an exact multiple of
// the group count. Carries (n, chunk size x group count) otherwise.
inline Status check_grid(const Context& ctx, std::size_t n) {
  const std::size_t g = std::max<std::size_t>(ctx.groups, 1);
  const std::size_t grid = chunk_size(ctx, n) * g;  // at most max(n, g): no overflow
  if (grid != n) return Error::length_mismatch(n, grid);
  return {};
}

}  // namespace quorbel::algo

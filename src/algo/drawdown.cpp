#include "drawdown.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "driver.hpp"
#include "scratch.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// The most negative fractional fall from the running peak over x[lo .. s],
// the peak starting at x[lo]; NaN when any value of the window is NaN.
template <class T>
T drawdown(const T* x, std::size_t lo, std::size_t s) {
  T peak = x[lo];
  if (is_nan(peak)) return kNaN<T>;
  const T first = (peak - peak) / peak;
  T worst = is_nan(first) ? T(0) : first;  // -0 for a negative first value
  for (std::size_t k = lo + 1; k <= s; ++k) {
    const T v = x[k];
    if (is_nan(v)) return kNaN<T>;
    if (v > peak) peak = v;
    const T d = (v - peak) / peak;
    if (d < worst) worst = d;
  }
  return worst;
}

// The same over the non-NaN values of x[lo .. s].
template <class T>
T drawdown_skip_nan(const T* x, std::size_t lo, std::size_t s) {
  while (is_nan(x[lo])) ++lo;  // x[s] is not NaN
  T peak = x[lo];
  T worst = 0;
  for (std::size_t k = lo; k <= s; ++k) {
    const T v = x[k];
    if (is_nan(v)) continue;
    if (v > peak) peak = v;
    const T d = (v - peak) / peak;
    if (d < worst) worst = d;
  }
  return worst;
}

// Windows of p values ending at s .. s+K-1 (s >= p-1), with no NaN in them,
// scanned side by side in vector lanes: each lane does what drawdown() does
// for its window, step by step, with the same selects.
constexpr std::size_t kDrawdownBlock = 16;

template <class T>
[[gnu::always_inline]] inline void drawdown_lanes(const T* x, std::size_t s, std::size_t p,
                                                  T (&out)[kDrawdownBlock]) {
  using V [[gnu::vector_size(32)]] = T;
  constexpr std::size_t L = 32 / sizeof(T);
  constexpr std::size_t M = kDrawdownBlock / L;
  const T* base = x + (s + 1 - p);
  V peak[M], worst[M];
  for (std::size_t m = 0; m < M; ++m) {
    std::memcpy(&peak[m], base + m * L, sizeof(V));
    const V first = (peak[m] - peak[m]) / peak[m];
    worst[m] = first != first ? V{} : first;  // -0 for a negative first value
  }
  for (std::size_t t = 1; t < p; ++t) {
    for (std::size_t m = 0; m < M; ++m) {
      V v;
      std::memcpy(&v, base + t + m * L, sizeof(V));
      peak[m] = v > peak[m] ? v : peak[m];
      const V d = (v - peak[m]) / peak[m];
      worst[m] = d < worst[m] ? d : worst[m];
    }
  }
  std::memcpy(out, worst, sizeof worst);
}

[[gnu::target_clones("avx2", "default")]] void drawdown_block(const double* x, std::size_t s, std::size_t p,
                                                              double (&out)[kDrawdownBlock]) {
  drawdown_lanes(x, s, p, out);
}
[[gnu::target_clones("avx2", "default")]] void drawdown_block(const float* x, std::size_t s, std::size_t p,
                                                              float (&out)[kDrawdownBlock]) {
  drawdown_lanes(x, s, p, out);
}

// Long windows by their record highs. Within a window the running peak
// changes only at a record (a value above every earlier one of the window),
// and between two records the fall (v - peak) / peak is smallest where v is
// lowest: subtraction, then division by a positive peak, round monotonically.
// So a window's worst fall is the smallest of one fall per record segment,
// the segment's lowest value against its record. A record's next one is the
// next strictly higher value, whatever the window's start, so a segment and
// its fall serve every window that contains it: each is computed once per
// block, and only the window's last segment, cut at its end, costs a
// division of its own (its lowest value from a stack of suffix minima).
// Segments whose peak is not positive and finite give NaN, zeros, positive
// falls or the infinity the single steps give (a +0 peak), the steps' own
// values; the smallest value is independent of the order, and a zero never
// replaces the first one, so the bits are those of the step-by-step scan.
//
// Worth it for long windows (a window of a random walk holds about
// sqrt(p) records); short ones use the vector lanes above.
constexpr std::size_t kRecordWindow = 72;

// Working memory per block of up to `span` values (the block and the p - 1
// values before it).
template <class T>
std::size_t record_bytes(std::size_t span) {
  return 3 * array_bytes(span, sizeof(std::size_t)) + 2 * array_bytes(span, sizeof(T));
}

// Outputs of the full windows ending at positions b .. e-1 (b >= p - 1) into
// out[0 .. e-b), NaN windows included (the caller overwrites those). Returns
// how many it wrote: it gives up when the windows hold so many records (a
// steadily rising series) that the vector lanes would be faster, and returns
// kStopped when asked to stop.
constexpr std::size_t kStopped = SIZE_MAX;

template <class T>
std::size_t drawdown_records(const T* x, std::size_t b, std::size_t e, std::size_t p, T* out) {
  const std::size_t lo0 = b + 1 - p;
  const std::size_t span = e - lo0;
  const T* y = x + lo0;
  ScratchArray<std::size_t> next(span);   // the next record: the next strictly higher value
  ScratchArray<std::size_t> stack(span);
  ScratchArray<T> gap(span);   // per stack entry: the lowest value up to the next entry
  ScratchArray<T> fall(span);  // per record with a next one: the fall of its whole segment
  // Records left to right: a value pops every lower one, whose segment ends
  // just before it.
  std::size_t top = 0;
  for (std::size_t j = 0; j < span; ++j) {
    const T v = y[j];
    T low = std::numeric_limits<T>::infinity();
    while (top > 0 && v > y[stack[top - 1]]) {
      --top;
      const std::size_t r = stack[top];
      low = gap[top] < low ? gap[top] : low;
      next[r] = j;
      fall[r] = (low - y[r]) / y[r];
    }
    if (top > 0) gap[top - 1] = low < gap[top - 1] ? low : gap[top - 1];
    stack[top] = j;
    gap[top] = v;
    ++top;
  }
  for (std::size_t k = 0; k < top; ++k) next[stack[k]] = span;
  // The windows, with a stack of suffix minima for their last segment: the
  // lowest value from r on is at the first entry at or after r. The last
  // record r never moves back from one window to the next, so neither does
  // that entry, except where the stack was cut below it.
  std::size_t* lows = stack.data();
  std::size_t count = 0;
  std::size_t at = 0;
  std::size_t walked = 0;  // records stepped over, all windows so far
  StopCheck stop;
  for (std::size_t j = 0; j < span; ++j) {
    const T v = y[j];
    while (count > 0 && y[lows[count - 1]] > v) --count;
    lows[count++] = j;
    if (j + 1 < p) continue;
    const std::size_t lo = j + 1 - p;
    const T first = (y[lo] - y[lo]) / y[lo];
    T worst = is_nan(first) ? T(0) : first;  // -0 for a negative first value
    std::size_t r = lo;
    std::size_t steps = 0;
    for (; next[r] <= j; r = next[r], ++steps) worst = fall[r] < worst ? fall[r] : worst;
    at = std::min(at, count - 1);
    while (lows[at] < r) ++at;
    const T lowest = y[lows[at]];
    const T d = (lowest - y[r]) / y[r];
    out[j + 1 - p] = d < worst ? d : worst;  // the window ending at lo0 + j
    if (stop(steps + 16)) return kStopped;
    walked += steps;
    const std::size_t done = j + 2 - p;
    if (done % 64 == 0 && walked > done * (p / 4)) return done;
  }
  return e - b;
}

}  // namespace

template <class T>
Status ta_max_drawdown(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 0)
    return Error::invalid_period("max_drawdown requires periods >= 1, got " + std::to_string(periods));
  // Every output rescans its window: the work per element is the window length.
  const bool by_records = periods >= kRecordWindow && !ctx.skip_nan();
  const std::size_t span =
      by_records ? static_cast<std::size_t>(std::min<std::uint64_t>(periods, longest_slice(ctx, r.size()))) + kPositionBlock : 0;
  TaskBlocks blocks(by_records ? concurrent_blocks(r.size(), static_cast<std::size_t>(std::min<std::uint64_t>(periods, kTaskWork))) : 0,
                    record_bytes<T>(span) + array_bytes(kPositionBlock, sizeof(T)));
  run_groups_costed(
      ctx, periods,
      [&](std::span<T> rs, std::span<const T> xs) {
        const T* x = xs.data();
        const Range range = prepare_range(ctx, rs);
        StopCheck stop;
        // In strict mode the count of complete windows starts at the range's start.
        const std::size_t warm_end = !ctx.strict()                       ? range.s
                                     : periods - 1 >= range.e - range.s ? range.e
                                                                         : range.s + (periods - 1);
        std::fill(rs.begin() + range.s, rs.begin() + std::max(range.s, warm_end), kNaN<T>);
        std::size_t s = std::max(range.s, warm_end);
        // Windows not yet full and the NaN-skipping mode, one at a time.
        const std::size_t full = ctx.skip_nan() ? range.e
                                                : static_cast<std::size_t>(std::clamp<std::uint64_t>(periods - 1, s, range.e));
        for (; s < full; ++s) {
          if (stop(periods)) return;
          const std::size_t lo = s < periods ? 0 : s - periods + 1;
          if (is_nan(x[s]))
            rs[s] = kNaN<T>;
          else
            rs[s] = ctx.skip_nan() ? drawdown_skip_nan(x, lo, s) : drawdown(x, lo, s);
        }
        if (s == range.e) return;
        // Full windows, a block at a time; a window holding a NaN is NaN,
        // which one past the last NaN seen tells.
        const std::size_t p = static_cast<std::size_t>(periods);  // <= s + 1 here
        // The outputs are independent: blocks of positions go to every core.
        for_each_block(s, range.e, p, [&](std::size_t begin, std::size_t end) {
          std::size_t nan_end = 0;
          for (std::size_t j = begin + 1 - p; j < begin; ++j)
            if (is_nan(x[j])) nan_end = j + 1;
          std::size_t i = begin;
          if (by_records) {
            TaskBlocks::Lease lease(blocks);
            ScratchArray<T> worst(end - begin);
            const std::size_t done = drawdown_records(x, begin, end, p, worst.data());
            if (done == kStopped) return;
            for (; i < begin + done; ++i) {
              if (is_nan(x[i])) nan_end = i + 1;
              rs[i] = nan_end > i + 1 - p ? kNaN<T> : worst[i - begin];
            }
          }
          StopCheck block_stop;
          while (i < end) {
            const std::size_t k_max = std::min(kDrawdownBlock, end - i);
            if (block_stop(k_max * p)) return;
            T worst[kDrawdownBlock];
            if (k_max == kDrawdownBlock) {
              drawdown_block(x, i, p, worst);
            } else {
              for (std::size_t k = 0; k < k_max; ++k) worst[k] = drawdown(x, i + k + 1 - p, i + k);
            }
            for (std::size_t k = 0; k < k_max; ++k, ++i) {
              if (is_nan(x[i])) nan_end = i + 1;
              rs[i] = nan_end > i + 1 - p ? kNaN<T> : worst[k];
            }
          }
        });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T) \
  template Status ta_max_drawdown<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

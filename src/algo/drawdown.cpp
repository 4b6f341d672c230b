#include "drawdown.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "driver.hpp"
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

}  // namespace

template <class T>
Status ta_max_drawdown(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 0)
    return Error::invalid_period("max_drawdown requires periods >= 1, got " + std::to_string(periods));
  // Every output rescans its window: the work per element is the window length.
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
          StopCheck block_stop;
          for (std::size_t i = begin; i < end;) {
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

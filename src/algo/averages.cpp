#include "averages.hpp"

#include <algorithm>
#include <cstring>

#include "driver.hpp"
#include "prefix.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

template <class T>
struct Mean {
  const T* x;
  T sum = 0;

  bool enter(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    sum += v;
    return false;
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    sum -= v;
    return false;
  }
  T value(std::size_t, std::size_t n) const { return sum / static_cast<T>(n); }
};

// The mean's update for groups side by side.
template <class L>
struct MeanLanes {
  using T = typename L::Value;
  using V = typename L::V;
  using M = typename L::M;
  V sum{};

  void enter(V v, M) { sum += v; }
  void leave(V v, M) { sum -= v; }
  V value(std::size_t n) const { return sum / static_cast<T>(n); }
};

template <class T>
void mean_side_by_side(const Context& ctx, T* r, const T* x, std::size_t length, std::uint64_t p) {
  with_lanes<T>([&]<class L>(L) { walk_side_by_side<L>(ctx, r, x, length, p, MeanLanes<L>{}); });
}

template <class T>
void ma_v_default(const Context& ctx, std::span<T> r, std::span<const T> x,
                  std::span<const std::uint64_t> periods, Range range, std::size_t history) {
  const bool strict = ctx.strict();
  walk_prefix<T, false>(r, x, periods, range, history, [&](std::size_t t, std::uint64_t w, const auto& prefix) {
    // a window reaching before the group's start is shortened to what it has
    const std::size_t lo = t < w ? 0 : t - w + 1;
    const bool write = w > 0 && prefix.clean(lo) && !(strict && t + 1 < w);
    return write ? prefix.sum(lo, t + 1) / static_cast<T>(t - lo + 1) : kNaN<T>;
  });
}

template <class T>
void ma_v_skip_nan(const Context& ctx, std::span<T> r, std::span<const T> x,
                   std::span<const std::uint64_t> periods, Range range, std::size_t history) {
  const bool strict = ctx.strict();
  walk_skip_prefix<T, false>(r, x, periods, range, history, [&](std::size_t t, std::uint64_t w, const auto& values) {
    if (w == 0) return kNaN<T>;
    if (!strict) {
      const std::size_t n = std::min<std::uint64_t>(w, values.count());
      return values.sum_last(n) / static_cast<T>(n);
    }
    return values.consecutive(t, w) ? values.sum_last(w) / static_cast<T>(w) : kNaN<T>;
  });
}

}  // namespace

template <class T>
Status ta_ma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 1) {
    std::copy(input.begin(), input.end(), r.begin());
    return {};
  }
  if (periods == 0) {  // an empty window has no mean
    run_groups(ctx, [](std::span<T> rs) { fill_nan(rs); }, r);
    return {};
  }
  run_groups_side_by_side(
      ctx, r, input,
      [&](std::span<T> rs, std::span<const T> xs) {
        Mean<T> state{xs.data()};
        run_window(ctx, rs, xs, periods, state);
      },
      [&](T* rs, const T* xs, std::size_t length) { mean_side_by_side(ctx, rs, xs, length, periods); });
  return {};
}

template <class T>
Status ta_ma_v(const Context& ctx, std::span<T> r, std::span<const T> input,
               std::span<const std::uint64_t> periods) {
  return run_per_position_sized(
      ctx, r, input, periods, [&](auto... a) { ma_v_skip_nan<T>(ctx, a...); },
      [&](auto... a) { ma_v_default<T>(ctx, a...); }, /*rings=*/2);
}

#define INSTANTIATE(T)                                                                             \
  template Status ta_ma<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);       \
  template Status ta_ma_v<T>(const Context&, std::span<T>, std::span<const T>,                     \
                             std::span<const std::uint64_t>);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

namespace {

// Strict mode's warm-up: the first `window` - 1 positions of a group. A window
// length of 0 (sma, dma, or a per-position parameter of 0) has no warm-up.
inline bool warm_up(std::size_t i, std::uint64_t window) { return window > 0 && i + 1 < window; }

// The smoothing recursion over one group slice, from the computation range's
// start to the end of the slice (positions before the start are left as they
// are). The state is seeded with the slice's first value. With `Restart`, a
// NaN state restarts from the current value.
// The usual step: x*alpha + s*(1 - alpha), the products rounded separately.
template <class T>
T blend(T x, T s, T alpha) {
  return x * alpha + s * (T(1) - alpha);
}

template <class T, bool Restart, class Factor, class Window, class Step = decltype(&blend<T>)>
void smooth(const Context& ctx, std::span<T> r, std::span<const T> x, bool strict, Factor&& factor,
            Window&& window, Step step = &blend<T>) {
  const std::size_t n = r.size();
  const bool skip_nan = ctx.skip_nan();
  T s = x[0];
  std::size_t i = ctx.start_at(n);
  while (i < n) {
    for (; i < n; ++i) {
      const T v = x[i];
      if (skip_nan && is_nan(v)) {
        r[i] = kNaN<T>;
        continue;
      }
      if (strict && warm_up(i, window(i))) {
        r[i] = kNaN<T>;
        s = v;
        continue;
      }
      // Leaving the loop, rather than selecting the restart value, keeps the
      // NaN test off the recursion's latency chain.
      if (Restart && is_nan(s)) break;
      s = step(v, s, factor(i));
      r[i] = s;
    }
    if (i == n) break;
    // The state is NaN: restart from the current value.
    const T v = x[i];
    s = step(v, v, factor(i));
    r[i++] = s;
  }
}

// 2 / (periods + 1), periods + 1 formed without wrapping.
template <class T>
T ema_factor(std::uint64_t periods) {
  const T divisor = periods == UINT64_MAX ? static_cast<T>(18446744073709551616.0) : static_cast<T>(periods + 1);
  return T(2) / divisor;
}

template <class T>
struct LinearWeighted {
  const T* x;
  T p;
  T divisor;
  T sum = 0;
  T weighted = 0;  // newest value weighted p, oldest 1; NaN counts as 0

  bool enter(std::size_t j) {
    T v = x[j];
    const bool missing = is_nan(v);
    if (missing) v = 0;
    weighted = weighted + p * v - sum;  // every value ages by one weight
    sum = sum + v;
    return missing;
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    sum -= v;
    return false;
  }
  T value(std::size_t, std::size_t) const { return weighted / divisor; }
};

// The linearly weighted mean's update for groups side by side.
template <class L>
struct LinearWeightedLanes {
  using T = typename L::Value;
  using V = typename L::V;
  using M = typename L::M;
  T p;
  T divisor;
  V sum{};
  V weighted{};

  void enter(V v, M) {
    weighted = weighted + p * v - sum;
    sum = sum + v;
  }
  void leave(V v, M) { sum -= v; }
  V value(std::size_t) const { return weighted / divisor; }
};

template <class T>
void lwma_side_by_side(const Context& ctx, T* r, const T* x, std::size_t length, std::uint64_t periods) {
  with_lanes<T>([&]<class L>(L) {
    walk_side_by_side<L>(ctx, r, x, length, periods,
                         LinearWeightedLanes<L>{static_cast<T>(periods), triangle<T>(periods)}, {.full_only = true});
  });
}

// The smoothing recursion with a constant factor in the positional modes
// (smooth() without Restart's NaN-skipping), for groups side by side: a lane
// whose state is NaN restarts from its current value by a select, which
// gives the same step as the restart.
template <class L, class T>
[[gnu::always_inline]] inline void smooth_lanes(const Context& ctx, T* r, const T* x, std::size_t length,
                                                std::uint64_t periods, T alpha) {
  using V = typename L::V;
  const std::size_t row = L::size * length;
  V s[L::vectors];
  for (std::size_t m = 0; m < L::vectors; ++m) s[m] = L::load(x + m * row, length, 0);
  const V a = L::all(alpha);
  const V b = L::all(T(1) - alpha);
  const V nan = L::all(kNaN<T>);
  std::size_t i = ctx.start_at(length);
  // strict mode's warm-up: the state takes the value, the output is NaN
  const std::size_t warm =
      ctx.strict() && periods > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(length, periods - 1)) : 0;
  for (; i < warm; ++i)
    for (std::size_t m = 0; m < L::vectors; ++m) {
      s[m] = L::load(x + m * row, length, i);
      L::store(r + m * row, length, i, nan);
    }
  for (; i < length; ++i)
    for (std::size_t m = 0; m < L::vectors; ++m) {
      const V v = L::load(x + m * row, length, i);
      const V state = s[m] != s[m] ? v : s[m];
      s[m] = v * a + state * b;
      L::store(r + m * row, length, i, s[m]);
    }
}

template <class T>
void smooth_side_by_side(const Context& ctx, T* r, const T* x, std::size_t length, std::uint64_t periods,
                         T alpha) {
  with_lanes<T>([&]<class L>(L) { smooth_lanes<L>(ctx, r, x, length, periods, alpha); });
}

template <class T>
void lwma_v_default(std::span<T> r, std::span<const T> x, std::span<const std::uint64_t> periods, Range range,
                    std::size_t history) {
  walk_prefix<T, true>(r, x, periods, range, history, [](std::size_t t, std::uint64_t w, const auto& prefix) {
    if (w == 0 || t + 1 < w) return kNaN<T>;  // full windows only
    const std::size_t lo = t - w + 1;
    if (!prefix.clean(lo)) return kNaN<T>;
    // the weighted sum of the window re-based so that its oldest value weighs 1
    return (prefix.weighted(lo, t + 1) - prefix.sum(lo, t + 1) * static_cast<T>(lo)) / triangle<T>(w);
  });
}

template <class T>
void lwma_v_skip_nan(const Context& ctx, std::span<T> r, std::span<const T> x,
                     std::span<const std::uint64_t> periods, Range range, std::size_t history) {
  const bool strict = ctx.strict();
  walk_skip_prefix<T, true>(r, x, periods, range, history, [&](std::size_t t, std::uint64_t w, const auto& values) {
    const std::size_t c = values.count();
    if (w == 0 || c < w || (strict && !values.consecutive(t, w))) return kNaN<T>;
    return (values.weighted_last(w) - values.sum_last(w) * static_cast<T>(c - w)) / triangle<T>(w);
  });
}

}  // namespace

template <class T>
Status ema_impl(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                T factor) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (factor < 0 || factor > 1) return Error::invalid_parameter("alpha must be between 0 and 1");
  run_groups_side_by_side(
      ctx, r, input,
      [&](std::span<T> rs, std::span<const T> xs) {
        smooth<T, true>(
            ctx, rs, xs, ctx.strict(), [&](std::size_t) { return factor; },
            [&](std::size_t) { return periods; });
      },
      [&](T* rs, const T* xs, std::size_t length) { smooth_side_by_side(ctx, rs, xs, length, periods, factor); });
  return {};
}

template <class T>
Status ta_ema(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return ema_impl(ctx, r, input, periods, ema_factor<T>(periods));
}

template <class T>
Status ta_sma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t n, std::uint64_t m) {
  return ema_impl(ctx, r, input, 0, static_cast<T>(m) / static_cast<T>(n));
}

template <class T>
Status ta_dma(const Context& ctx, std::span<T> r, std::span<const T> input, T weight) {
  return ema_impl(ctx, r, input, 0, weight);
}

template <class T>
Status ta_ema_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                std::span<const std::uint64_t> periods) {
  if (auto err = check_lengths(r.size(), input.size(), periods.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps) {
        smooth<T, false>(
            ctx, rs, xs, ctx.strict(), [&](std::size_t i) { return ps[i] == 0 ? T(0) : ema_factor<T>(ps[i]); },
            [&](std::size_t i) { return ps[i]; });
      },
      r, input, periods);
  return {};
}

template <class T>
Status ta_sma_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> ns,
                std::uint64_t m) {
  if (auto err = check_lengths(r.size(), input.size(), ns.size())) return err;
  const T mf = static_cast<T>(m);
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps) {
        smooth<T, false>(
            ctx, rs, xs, ctx.strict(), [&](std::size_t i) { return ps[i] == 0 ? T(0) : mf / static_cast<T>(ps[i]); },
            [&](std::size_t i) { return ps[i]; });
      },
      r, input, ns);
  return {};
}

template <class T>
Status ta_dma_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const T> weight) {
  if (auto err = check_lengths(r.size(), input.size(), weight.size())) return err;
  for (const T w : weight)
    if (w < 0 || w > 1) return Error::invalid_parameter("weight must be between 0 and 1");
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const T> ws) {
        // Written state first: with NaN in both terms the first one's NaN comes through.
        smooth<T, false>(
            ctx, rs, xs, false, [&](std::size_t i) { return ws[i]; }, [](std::size_t) { return 0; },
            [](T v, T state, T w) { return state * (T(1) - w) + w * v; });
      },
      r, input, weight);
  return {};
}

template <class T>
Status ta_lwma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 1) {
    std::copy(input.begin(), input.end(), r.begin());
    return {};
  }
  const T p = static_cast<T>(periods);
  const T divisor = triangle<T>(periods);
  if (periods == 0) {
    run_groups(ctx, [](std::span<T> rs) { fill_nan(rs); }, r);
    return {};
  }
  run_groups_side_by_side(
      ctx, r, input,
      [&](std::span<T> rs, std::span<const T> xs) {
        LinearWeighted<T> state{xs.data(), p, divisor};
        run_window(ctx, rs, xs, periods, state, {.full_only = true});
      },
      [&](T* rs, const T* xs, std::size_t length) { lwma_side_by_side(ctx, rs, xs, length, periods); });
  return {};
}

template <class T>
Status ta_lwma_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                 std::span<const std::uint64_t> periods) {
  return run_per_position_sized(
      ctx, r, input, periods, [&](auto... a) { lwma_v_skip_nan<T>(ctx, a...); },
      [&](auto... a) { lwma_v_default<T>(a...); }, /*rings=*/3);
}

namespace {

// Outputs i .. i+K-1 of weighted_delay (every i >= p), each summed newest
// first exactly as alone, but all K in one pass over the weights: the K
// chains of additions run side by side in vector lanes (a lane does what the
// scalar code does, multiply then add, in the element type).
template <std::size_t K, class T>
[[gnu::always_inline]] inline void weighted_sums(const T* x, std::size_t i, std::uint64_t p, T (&sum)[K]) {
  if constexpr (K * sizeof(T) % 32 == 0) {
    using V [[gnu::vector_size(32)]] = T;
    constexpr std::size_t L = 32 / sizeof(T);
    constexpr std::size_t M = K / L;
    V acc[M];
    for (std::size_t m = 0; m < M; ++m) acc[m] = V{} ;
    for (std::uint64_t j = 1; j <= p; ++j) {
      const T w = static_cast<T>(p + 1 - j);
      const T* v = x + (i - j);
      for (std::size_t m = 0; m < M; ++m) {
        V lane;
        std::memcpy(&lane, v + m * L, sizeof lane);
        acc[m] += lane * w;
      }
    }
    std::memcpy(sum, acc, sizeof acc);
  } else {
    for (std::size_t k = 0; k < K; ++k) sum[k] = 0;
    for (std::uint64_t j = 1; j <= p; ++j) {
      const T w = static_cast<T>(p + 1 - j);
      const T* v = x + (i - j);
      for (std::size_t k = 0; k < K; ++k) sum[k] += v[k] * w;
    }
  }
}

constexpr std::size_t kWeightedBlock = 16;

// The block of outputs, compiled for AVX2 as well where the CPU has it (the
// same operations on wider lanes; contraction to FMA stays off).
[[gnu::target_clones("avx2", "default")]] void weighted_block(const double* x, std::size_t i, std::uint64_t p,
                                                              double (&sum)[kWeightedBlock]) {
  weighted_sums(x, i, p, sum);
}
[[gnu::target_clones("avx2", "default")]] void weighted_block(const float* x, std::size_t i, std::uint64_t p,
                                                              float (&sum)[kWeightedBlock]) {
  weighted_sums(x, i, p, sum);
}

}  // namespace

template <class T>
Status ta_weighted_delay(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 0) {
    fill_nan(r);
    return {};
  }
  const T divisor = triangle<T>(periods);
  // The linearly weighted mean of the `periods` values before each position,
  // summed afresh at every position: p multiplications per output.
  run_groups_costed(
      ctx, periods,
      [&](std::span<T> rs, std::span<const T> xs) {
        const Range range = prepare_range(ctx, rs);
        const std::size_t first = static_cast<std::size_t>(std::clamp<std::uint64_t>(periods, range.s, range.e));
        std::fill(rs.begin() + range.s, rs.begin() + first, kNaN<T>);  // not enough history
        if (first == range.e) return;
        const T* x = xs.data();
        // The outputs are independent: blocks of positions go to every core.
        for_each_block(first, range.e, periods, [&](std::size_t begin, std::size_t end) {
          // One past the last NaN before position i: the window x[i-p .. i-1]
          // holds a NaN exactly when nan_end > i - p.
          std::size_t nan_end = 0;
          for (std::size_t j = begin - periods; j < begin; ++j)
            if (is_nan(x[j])) nan_end = j + 1;
          constexpr std::size_t K = kWeightedBlock;
          StopCheck stop;
          for (std::size_t i = begin; i < end;) {
            const std::size_t k_max = std::min(K, end - i);
            if (stop(k_max * periods)) return;
            T sum[K];
            if (k_max == K) {
              weighted_block(x, i, periods, sum);
            } else {
              for (std::size_t k = 0; k < k_max; ++k) {
                T one[1];
                weighted_sums(x, i + k, periods, one);
                sum[k] = one[0];
              }
            }
            for (std::size_t k = 0; k < k_max; ++k, ++i) {
              if (is_nan(x[i - 1])) nan_end = i;
              rs[i] = nan_end > i - periods ? kNaN<T> : sum[k] / divisor;
            }
          }
        });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                                      \
  template Status ema_impl<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t, T);          \
  template Status ta_ema<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);               \
  template Status ta_sma<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t, std::uint64_t); \
  template Status ta_dma<T>(const Context&, std::span<T>, std::span<const T>, T);                           \
  template Status ta_ema_v<T>(const Context&, std::span<T>, std::span<const T>, std::span<const std::uint64_t>); \
  template Status ta_sma_v<T>(const Context&, std::span<T>, std::span<const T>, std::span<const std::uint64_t>, \
                              std::uint64_t);                                                               \
  template Status ta_dma_v<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>);        \
  template Status ta_lwma<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);              \
  template Status ta_lwma_v<T>(const Context&, std::span<T>, std::span<const T>, std::span<const std::uint64_t>);  \
  template Status ta_weighted_delay<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

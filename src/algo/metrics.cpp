#include "metrics.hpp"

#include <cmath>
#include <cstring>
#include <cstddef>
#include <string>

#include "batch.hpp"
#include "driver.hpp"
#include "scratch.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

enum class Metric { Beta, Alpha };

// Beta or alpha from the sums of a window of n pairs; NaN when the benchmark
// has no variance (D = 0).
template <class T, Metric M>
T against(std::size_t count, T sa, T sb, T sab, T sbb) {
  const T n = static_cast<T>(count);
  const T d = sbb * n - sb * sb;
  if (d == 0) return kNaN<T>;
  const T beta = (sab * n - sb * sa) / d;
  if constexpr (M == Metric::Beta)
    return beta;
  else
    return (sa - sb * beta) / n;
}

// Running sums of the asset's and the benchmark's returns over the window of
// valid pairs. A flat benchmark has no variance, whatever residue the sums
// hold.
template <class T, Metric M>
struct Against {
  const T* a;
  const T* b;
  T sa = 0;
  T sb = 0;
  T sab = 0;
  T sbb = 0;
  FlatRun<T> flat_b{};

  bool enter(std::size_t j) {
    const T u = a[j];
    const T v = b[j];
    if (is_nan(u) || is_nan(v)) return true;
    sa += u;
    sb += v;
    sab += u * v;
    sbb += v * v;
    flat_b.feed(v);
    return false;
  }
  bool leave(std::size_t j) {
    const T u = a[j];
    const T v = b[j];
    if (is_nan(u) || is_nan(v)) return true;
    sa -= u;
    sb -= v;
    sab -= u * v;
    sbb -= v * v;
    return false;
  }
  T value(std::size_t, std::size_t count) const {
    if (count < 2 || flat_b.flat(count)) return kNaN<T>;
    return against<T, M>(count, sa, sb, sab, sbb);
  }
};

// Mean over population standard deviation; NaN when the variance is not
// positive or the returns are flat. The divisions and the square root are
// finished in batches.
template <class T>
struct Sharpe : SquareSums<T> {
  using SquareSums<T>::x, SquareSums<T>::s1, SquareSums<T>::s2, SquareSums<T>::flat;
  enum { N, S, S2, Fields };
  OutputBatch<T, Fields> batch;

  Sharpe(std::span<const T> xs, std::span<T> r) : SquareSums<T>{xs.data()}, batch(r.data()) {}

  T value(std::size_t i, std::size_t count) {
    if (count < 2 || flat.flat(count)) return kNaN<T>;
    return record(i, count, s1, s2);
  }

  T record(std::size_t i, std::size_t count, T sum, T sum2) {
    const std::size_t k = batch.add(i, [&] { finish(); });
    batch.field[N][k] = static_cast<T>(count);
    batch.field[S][k] = sum;
    batch.field[S2][k] = sum2;
    return kNaN<T>;
  }
  void finish() {
    T out[OutputBatch<T, Fields>::kSize];
    T var_of[OutputBatch<T, Fields>::kSize];
    const auto& f = batch.field;
    const std::size_t m = batch.size();
    for (std::size_t k = 0; k < m; ++k) {
      const T n = f[N][k];
      const T mean = f[S][k] / n;
      const T var = f[S2][k] / n - mean * mean;
      out[k] = mean / std::sqrt(var);
      var_of[k] = var;
    }
    // A separate loop: a test in the loop above would keep it from vectorising.
    for (std::size_t k = 0; k < m; ++k) out[k] = var_of[k] <= 0 ? kNaN<T> : out[k];
    batch.write(out);
  }
};

// The NaN-skipping mode (walk_back_valid): fresh sums over each window,
// newest entry first, from the entries a block gathered. kBackLanes windows
// are summed side by side in vector lanes, each lane adding in the order a
// window alone would (a product, then the addition, in the element type);
// windows still filling up are summed one at a time.
constexpr std::size_t kLanes = kBackLanes;

// The sums of the windows of p entries ending at slots c .. c+kLanes-1:
// Σu, Σu·u of one series, or Σu, Σv, Σu·v, Σv·v of a pair.
template <class T, std::size_t Q>
[[gnu::always_inline]] inline void back_lanes(const T* u, const T* v, std::size_t c, std::size_t p,
                                              T (&sum)[Q][kLanes]) {
  using V [[gnu::vector_size(32)]] = T;
  constexpr std::size_t L = 32 / sizeof(T);
  constexpr std::size_t M = kLanes / L;
  V acc[Q][M];
  for (std::size_t q = 0; q < Q; ++q)
    for (std::size_t m = 0; m < M; ++m) acc[q][m] = V{};
  for (std::size_t t = 0; t < p; ++t) {
    const std::size_t at = c - t;
    for (std::size_t m = 0; m < M; ++m) {
      V x;
      std::memcpy(&x, u + at + m * L, sizeof x);
      if constexpr (Q == 4) {
        V y;
        std::memcpy(&y, v + at + m * L, sizeof y);
        acc[0][m] += x;
        acc[1][m] += y;
        acc[2][m] += x * y;
        acc[3][m] += y * y;
      } else {
        acc[0][m] += x;
        acc[1][m] += x * x;
      }
    }
  }
  std::memcpy(sum, acc, sizeof acc);
}

// The same, one window of `count` entries ending at slot c, into column k.
template <class T, std::size_t Q>
void back_one(const T* u, const T* v, std::size_t c, std::size_t count, T (&sum)[Q][kLanes], std::size_t k) {
  T acc[Q] = {};
  for (std::size_t t = 0; t < count; ++t) {
    const T x = u[c - t];
    if constexpr (Q == 4) {
      const T y = v[c - t];
      acc[0] += x;
      acc[1] += y;
      acc[2] += x * y;
      acc[3] += y * y;
    } else {
      acc[0] += x;
      acc[1] += x * x;
    }
  }
  for (std::size_t q = 0; q < Q; ++q) sum[q][k] = acc[q];
}

// Compiled for AVX2 as well where the CPU has it (the same operations on
// wider lanes; contraction to FMA stays off).
[[gnu::target_clones("avx2", "default")]] void back_block(const double* u, const double* v, std::size_t c,
                                                          std::size_t p, double (&sum)[2][kLanes]) {
  back_lanes(u, v, c, p, sum);
}
[[gnu::target_clones("avx2", "default")]] void back_block(const float* u, const float* v, std::size_t c,
                                                          std::size_t p, float (&sum)[2][kLanes]) {
  back_lanes(u, v, c, p, sum);
}
[[gnu::target_clones("avx2", "default")]] void back_block(const double* u, const double* v, std::size_t c,
                                                          std::size_t p, double (&sum)[4][kLanes]) {
  back_lanes(u, v, c, p, sum);
}
[[gnu::target_clones("avx2", "default")]] void back_block(const float* u, const float* v, std::size_t c,
                                                          std::size_t p, float (&sum)[4][kLanes]) {
  back_lanes(u, v, c, p, sum);
}

// The sums of the windows of slots c .. c+m-1, m <= kLanes, the window of
// slot c' holding min(c' + 1, p) entries.
template <class T, std::size_t Q>
void back_sums(const T* u, const T* v, std::size_t c, std::size_t m, std::uint64_t p, T (&sum)[Q][kLanes]) {
  if (m == kLanes && c + 1 >= p) return back_block(u, v, c, static_cast<std::size_t>(p), sum);
  for (std::size_t k = 0; k < m; ++k)
    back_one(u, v, c + k, static_cast<std::size_t>(std::min<std::uint64_t>(c + k + 1, p)), sum, k);
}

inline std::size_t back_count(std::size_t slot, std::uint64_t p) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(slot + 1, p));
}

template <class T, Metric M>
struct AgainstBack {
  const T* a;
  const T* b;
  const T* flat;  // a constant benchmark has no variance

  struct Block {
    const T* a;
    const T* b;
    ScratchArray<T> u;
    ScratchArray<T> v;
    Block(const AgainstBack& st, std::size_t capacity) : a(st.a), b(st.b), u(capacity), v(capacity) {}
    void gather(std::size_t m, std::size_t j) {
      u[m] = a[j];
      v[m] = b[j];
    }
    void values(std::size_t c, std::size_t m, std::uint64_t p, T* out) {
      T sum[4][kLanes];
      back_sums(u.data(), v.data(), c, m, p, sum);
      for (std::size_t k = 0; k < m; ++k)
        out[k] = against<T, M>(back_count(c + k, p), sum[0][k], sum[1][k], sum[2][k], sum[3][k]);
    }
  };
};

template <class T>
struct SharpeBack {
  const T* x;
  const T* flat;  // constant returns have no variance

  struct Block {
    const T* x;
    ScratchArray<T> u;
    Block(const SharpeBack& st, std::size_t capacity) : x(st.x), u(capacity) {}
    void gather(std::size_t m, std::size_t j) { u[m] = x[j]; }
    void values(std::size_t c, std::size_t m, std::uint64_t p, T* out) {
      T sum[2][kLanes];
      back_sums(u.data(), u.data(), c, m, p, sum);
      T var_of[kLanes];
      for (std::size_t k = 0; k < m; ++k) {
        const T n = static_cast<T>(back_count(c + k, p));
        const T mean = sum[0][k] / n;
        const T var = sum[1][k] / n - mean * mean;
        out[k] = mean / std::sqrt(var);
        var_of[k] = var;
      }
      for (std::size_t k = 0; k < m; ++k) out[k] = var_of[k] <= 0 ? kNaN<T> : out[k];
    }
  };
};

// Working memory of the NaN-skipping mode, reserved before anything is
// written: one block per task that can run at once.
template <class T>
TaskBlocks back_window_blocks(const Context& ctx, std::size_t n, std::uint64_t periods, std::size_t series) {
  const std::size_t entries = back_window_entries(ctx, n, periods);
  const std::size_t cost = static_cast<std::size_t>(std::min<std::uint64_t>(periods, kTaskWork));
  return TaskBlocks(concurrent_blocks(n, cost), back_window_bytes(entries) + series * array_bytes(entries, sizeof(T)));
}

Status check_periods(const char* name, std::uint64_t periods) {
  if (periods >= 2) return {};
  return Error::invalid_period(std::string(name) + " requires periods >= 2, got " + std::to_string(periods));
}

// Flattened so that the walker is compiled with the running sums as locals:
// out of line it reaches them through a reference that the stores to r may
// alias, a store and a reload per step on each chain of additions.
template <class T, Metric M>
[[gnu::flatten]] void against_window(const Context& ctx, std::span<T> r, std::span<const T> a, std::span<const T> b,
                                     std::uint64_t periods) {
  Against<T, M> st{a.data(), b.data()};
  walk_positional(ctx, r, periods, st, prepare_range(ctx, r), WindowRule{});
}

// Default mode: running sums, partial windows of two or more at the start of a
// group slice (full windows in strict mode). NaN-skipping mode: rebuilt from
// the last p valid entries, history before the range included.
template <class T, Metric M>
Status metric_against(const char* name, const Context& ctx, std::span<T> r, std::span<const T> input,
                      std::span<const T> benchmark, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size(), benchmark.size())) return err;
  if (auto err = check_periods(name, periods)) return err;
  if (ctx.skip_nan()) {
    TaskBlocks blocks = back_window_blocks<T>(ctx, r.size(), periods, 2);
    run_groups_costed(
        ctx, static_cast<std::size_t>(std::min<std::uint64_t>(periods, kTaskWork)),
        [&](std::span<T> rs, std::span<const T> as, std::span<const T> bs) {
          const Range range = prepare_range(ctx, rs);
          walk_back_valid(ctx, rs, PairNotNan<T>{as, bs}, periods, AgainstBack<T, M>{as.data(), bs.data(), bs.data()},
                          range, 2, blocks);
        },
        r, input, benchmark);
    return {};
  }
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> as, std::span<const T> bs) { against_window<T, M>(ctx, rs, as, bs, periods); },
      r, input, benchmark);
  return {};
}

}  // namespace

template <class T>
Status ta_beta(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const T> benchmark,
               std::uint64_t periods) {
  return metric_against<T, Metric::Beta>("beta", ctx, r, input, benchmark, periods);
}

template <class T>
Status ta_alpha(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const T> benchmark,
                std::uint64_t periods) {
  return metric_against<T, Metric::Alpha>("alpha", ctx, r, input, benchmark, periods);
}

template <class T>
Status ta_sharpe(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (auto err = check_periods("sharpe", periods)) return err;
  if (ctx.skip_nan()) {
    TaskBlocks blocks = back_window_blocks<T>(ctx, r.size(), periods, 1);
    run_groups_costed(
        ctx, static_cast<std::size_t>(std::min<std::uint64_t>(periods, kTaskWork)),
        [&](std::span<T> rs, std::span<const T> xs) {
          const Range range = prepare_range(ctx, rs);
          walk_back_valid(ctx, rs, NotNan<T>{xs}, periods, SharpeBack<T>{xs.data(), xs.data()}, range, 2, blocks);
        },
        r, input);
    return {};
  }
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        Sharpe<T> st(xs, rs);
        walk_positional(ctx, rs, periods, st, prepare_range(ctx, rs), WindowRule{});
        st.finish();
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                                         \
  template Status ta_beta<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>,             \
                             std::uint64_t);                                                                   \
  template Status ta_alpha<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>,            \
                              std::uint64_t);                                                                  \
  template Status ta_sharpe<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

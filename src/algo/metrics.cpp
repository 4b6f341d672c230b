#include "metrics.hpp"

#include <algorithm>
#include <cmath>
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
  // The NaN-skipping mode: fresh sums over the window, newest pair first.
  T value(std::size_t, const RecentEntries& recent) const {
    if (flat_b.flat(recent.count)) return kNaN<T>;
    T fa = 0, fb = 0, fab = 0, fbb = 0;
    recent.newest_first([&](std::size_t j) {
      const T u = a[j];
      const T v = b[j];
      fa += u;
      fb += v;
      fab += u * v;
      fbb += v * v;
    });
    return against<T, M>(recent.count, fa, fb, fab, fbb);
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
  T value(std::size_t i, const RecentEntries& recent) {
    if (flat.flat(recent.count)) return kNaN<T>;
    T fs = 0, fs2 = 0;
    recent.newest_first([&](std::size_t j) {
      const T v = x[j];
      fs += v;
      fs2 += v * v;
    });
    return record(i, recent.count, fs, fs2);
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

Status check_periods(const char* name, std::uint64_t periods) {
  if (periods >= 2) return {};
  return Error::invalid_period(std::string(name) + " requires periods >= 2, got " + std::to_string(periods));
}

// Default mode: running sums, partial windows of two or more at the start of a
// group slice (full windows in strict mode). NaN-skipping mode: rebuilt from
// the last p valid entries, history before the range included.
template <class T, class Valid, class State>
void run_metric(const Context& ctx, std::span<T> r, Valid valid, std::uint64_t p, State& st) {
  const Range range = prepare_range(ctx, r);
  if (ctx.skip_nan())
    walk_back_valid(ctx, r, valid, p, st, range, 2);
  else
    walk_positional(ctx, r, p, st, range, WindowRule{});
}

// Runs `kernel` on every group slice. The NaN-skipping walk keeps a ring of
// up to p positions per slice, whose memory is reserved before anything is
// written.
template <class Kernel, class First, class... Rest>
void run_metric_groups(const Context& ctx, std::uint64_t p, Kernel&& kernel, First first, Rest... rest) {
  const bool skip = ctx.skip_nan();
  const std::size_t cost = skip ? static_cast<std::size_t>(std::min<std::uint64_t>(p, kTaskWork)) : 1;
  const std::size_t n = first.size();
  TaskBlocks blocks(skip ? concurrent_groups(ctx, n, cost) : 0, walk_back_bytes(p, chunk_size(ctx, n)));
  run_groups_costed(
      ctx, cost,
      [&](First f, Rest... more) {
        if (!skip) return kernel(f, more...);
        TaskBlocks::Lease lease(blocks);
        kernel(f, more...);
      },
      first, rest...);
}

template <class T, Metric M>
Status metric_against(const char* name, const Context& ctx, std::span<T> r, std::span<const T> input,
                      std::span<const T> benchmark, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size(), benchmark.size())) return err;
  if (auto err = check_periods(name, periods)) return err;
  run_metric_groups(
      ctx, periods,
      [&](std::span<T> rs, std::span<const T> as, std::span<const T> bs) {
        Against<T, M> st{as.data(), bs.data()};
        run_metric(ctx, rs, PairNotNan<T>{as, bs}, periods, st);
      },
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
  run_metric_groups(
      ctx, periods,
      [&](std::span<T> rs, std::span<const T> xs) {
        Sharpe<T> st(xs, rs);
        run_metric(ctx, rs, NotNan<T>{xs}, periods, st);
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

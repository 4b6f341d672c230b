#include "regression.hpp"

#include <cmath>

#include "driver.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

enum class Line { Slope, Intercept, Corr };

// The sums over the time axis 0 .. n-1 of a window of n values, in closed form.
template <class T>
struct TimeAxis {
  std::size_t n = 0;
  T sx = 0;
  T sxx = 0;
  T d = 0;

  void set(std::size_t count) {
    n = count;
    const T c = count_as<T>(count);
    sx = (c - T(1)) * c * T(0.5);
    sxx = (c - T(1)) * c * (T(2) * c - T(1)) / T(6);
    d = sxx * c - sx * sx;
  }
};

// The regression-on-time engine: the window values y_1 .. y_n (oldest first)
// kept as Sy = sum y_k and Sw = sum k * y_k, so that sum x * y = Sw - Sy with
// x = k - 1. Every value that leaves first shifts all weights down by one
// (Sw -= Sy), so nothing is recomputed. `count` is the number of positions in
// the window (default mode) or of values (NaN-skipping mode, where only
// values enter and leave); a NaN takes a position but adds nothing.
template <class T, Line K>
struct TimeRegression {
  const T* x;
  T sy = 0;
  T sw = 0;
  T syy = 0;
  std::size_t count = 0;
  FlatRun<T> flat{};
  TimeAxis<T> axis{};

  bool enter(std::size_t j) {
    ++count;
    const T v = x[j];
    if (is_nan(v)) return true;
    sw += v * count_as<T>(count);
    sy += v;
    if constexpr (K == Line::Corr) syy += v * v;
    flat.feed(v);
    return false;
  }
  bool leave(std::size_t j) {
    sw -= sy;
    --count;
    const T v = x[j];
    if (is_nan(v)) return true;
    sy -= v;
    if constexpr (K == Line::Corr) syy -= v * v;
    return false;
  }

  T value(std::size_t i, std::size_t n) {
    if (flat.flat(n)) {
      if constexpr (K == Line::Slope) return T(0);
      if constexpr (K == Line::Intercept) return x[i];
      return kNaN<T>;
    }
    if (axis.n != n) axis.set(n);
    const T c = count_as<T>(n);
    const T sxy = sw - sy;
    if constexpr (K == Line::Slope) {
      return axis.d == 0 ? kNaN<T> : (sxy * c - axis.sx * sy) / axis.d;
    } else if constexpr (K == Line::Intercept) {
      return axis.d == 0 ? kNaN<T> : (axis.sxx * sy - axis.sx * sxy) / axis.d;
    } else {
      const T p = axis.d * (syy * c - sy * sy);
      return p > 0 ? (sxy * c - axis.sx * sy) / std::sqrt(p) : kNaN<T>;
    }
  }
};

// The values that leave the NaN-skipping window shift the weights before the
// entering one takes the newest weight; in the positional modes the value
// enters first and the leaving one goes after.
inline constexpr WindowRule kTimeWindow{.full_positional = true, .min_values = 2, .leave_first = true};

// One group slice, kept out of line so that the loop keeps its sums in
// registers (inlined into the dispatcher it did not).
template <class T, Line K>
[[gnu::noinline]] void time_regression_group(const Context& ctx, std::span<T> rs, std::span<const T> xs,
                                             std::uint64_t periods) {
  TimeRegression<T, K> state{xs.data()};
  run_window(ctx, rs, xs, periods, state, kTimeWindow);
}

template <class T, Line K>
Status linear_reg_core(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods <= 1) {
    fill_nan(r);
    return {};
  }
  run_groups(
      ctx, [&](std::span<T> rs, std::span<const T> xs) { time_regression_group<T, K>(ctx, rs, xs, periods); }, r,
      input);
  return {};
}

}  // namespace

template <class T>
Status ta_slope(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return linear_reg_core<T, Line::Slope>(ctx, r, input, periods);
}

template <class T>
Status ta_intercept(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return linear_reg_core<T, Line::Intercept>(ctx, r, input, periods);
}

template <class T>
Status ta_corr(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return linear_reg_core<T, Line::Corr>(ctx, r, input, periods);
}

#define INSTANTIATE(T)                                                                              \
  template Status ta_slope<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);     \
  template Status ta_intercept<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t); \
  template Status ta_corr<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

/*
 * Computes rolling covariance, correlation, regression slope and regression residual of two series
 * over a sample window of pairs where neither value is NaN. Each public function forwards to
 * pair_statistic, which checks the lengths and, through run_groups, calls pair_group on each
 * group's slices. pair_group hands a PairSums state to run_pair_window, which calls enter and
 * leave as pairs join and drop out of the window, and value at each output. The Stat parameter
 * chooses at compile time which sums and flat-run detectors the state keeps.
 */
#include "covariance.hpp"

#include <cmath>
#include <limits>

#include "driver.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

enum class Stat { Cov, Corr2, Regbeta, Regresi };

// Running sums over the valid pairs of the window; each statistic keeps only
// the sums it reads, and a flat-run detector per series it asks about.
template <class T, Stat K>
struct PairSums {
  // sxx is read by every statistic except Cov (Corr2's qx and the regression's beta), and syy only
  // by Corr2. flat_y is fed only for the two statistics that are symmetric in x and y, since the
  // regressions only reject a flat regressor.
  static constexpr bool kXX = K != Stat::Cov;
  static constexpr bool kYY = K == Stat::Corr2;
  static constexpr bool kFlatY = K == Stat::Cov || K == Stat::Corr2;
  static constexpr T kEps = std::numeric_limits<T>::epsilon();

  const T* x;
  const T* y;
  T sx = 0;
  T sy = 0;
  T sxy = 0;
  T sxx = 0;
  T syy = 0;
  FlatRun<T> flat_x{};
  FlatRun<T> flat_y{};

  // Returns true for a pair holding a NaN, which adds nothing to the sums or the detectors.
  bool enter(std::size_t j) {
    const T a = x[j];
    const T b = y[j];
    if (is_nan(a) || is_nan(b)) return true;
    sx += a;
    sy += b;
    sxy += a * b;
    if constexpr (kXX) sxx += a * a;
    if constexpr (kYY) syy += b * b;
    flat_x.feed(a);
    if constexpr (kFlatY) flat_y.feed(b);
    return false;
  }
  // Applies the same NaN test as enter, so a pair skipped on entry is also skipped on exit and the
  // sums stay balanced. The flat detectors are not fed here.
  bool leave(std::size_t j) {
    const T a = x[j];
    const T b = y[j];
    if (is_nan(a) || is_nan(b)) return true;
    sx -= a;
    sy -= b;
    sxy -= a * b;
    if constexpr (kXX) sxx -= a * a;
    if constexpr (kYY) syy -= b * b;
    return false;
  }

  // The slope of y on x, NaN for a (nearly) constant regressor.
  T beta(T count, T cxy) const {
    // qx is the sum of squared deviations of x. For x = 1, 2, 3: 14 - 6 * 6 / 3 = 2.
    const T qx = sxx - sx * sx / count;
    return std::abs(qx) > kEps ? cxy / qx : kNaN<T>;
  }

  T value(std::size_t i, std::size_t n) const {
    const T count = count_as<T>(n);
    const bool flat_x_window = flat_x.flat(n);
    if constexpr (K == Stat::Cov) {
      // A window where either series is flat gives exactly 0, not the rounding residue of the
      // sums.
      if (flat_x_window || flat_y.flat(n)) return T(0);
      return (sxy - sx * sy / count) / count_as<T>(n - 1);
    } else if constexpr (K == Stat::Corr2) {
      if (flat_x_window || flat_y.flat(n)) return kNaN<T>;
      const T cxy = sxy - sx * sy / count;
      T qx = sxx - sx * sx / count;
      T qy = syy - sy * sy / count;
      // Rounding can push a true zero slightly below 0; clamping keeps sqrt off negative input.
      qx = qx < 0 ? T(0) : qx;
      qy = qy < 0 ? T(0) : qy;
      const T d = std::sqrt(qx * qy);
      return d > kEps ? cxy / d : kNaN<T>;
    } else {
      if (flat_x_window) return kNaN<T>;
      const T b = beta(count, sxy - sx * sy / count);
      if constexpr (K == Stat::Regbeta) return b;
      // Residual of the current bar. With means x 2 and y 4, b = 2, x[i] = 3 and y[i] = 7, the
      // result is (7 - 4) - (3 - 2) * 2 = 1.
      return (y[i] - sy / count) - (x[i] - sx / count) * b;
    }
  }
};

// One group slice, kept out of line so that the loop keeps its sums in
// registers (inlined into the dispatcher it did not).
template <class T, Stat K>
[[gnu::noinline]] void pair_group(const Context& ctx, std::span<T> rs, std::span<const T> xs, std::span<const T> ys,
                                  std::uint64_t periods) {
  // The sample statistics need at least two pairs, so smaller windows give NaN throughout.
  if (periods < 2) return fill_nan(rs);
  PairSums<T, K> state{xs.data(), ys.data()};
  run_pair_window(ctx, rs, xs, ys, periods, state, kSampleWindow);
}

// `first`, `second` in the caller's argument order, for the length check.
template <class T, Stat K>
Status pair_statistic(const Context& ctx, std::span<T> r, std::span<const T> first, std::span<const T> second,
                      std::span<const T> x, std::span<const T> y, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), first.size(), second.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const T> ys) {
        pair_group<T, K>(ctx, rs, xs, ys, periods);
      },
      r, x, y);
  return {};
}

}  // namespace

template <class T>
Status ta_cov(const Context& ctx, std::span<T> r, std::span<const T> x, std::span<const T> y,
              std::uint64_t periods) {
  return pair_statistic<T, Stat::Cov>(ctx, r, x, y, x, y, periods);
}

template <class T>
Status ta_corr2(const Context& ctx, std::span<T> r, std::span<const T> x, std::span<const T> y,
                std::uint64_t periods) {
  return pair_statistic<T, Stat::Corr2>(ctx, r, x, y, x, y, periods);
}

template <class T>
Status ta_regbeta(const Context& ctx, std::span<T> r, std::span<const T> y, std::span<const T> x,
                  std::uint64_t periods) {
  // y and x are passed in the caller's order for the length check, and as x, y for the
  // computation.
  return pair_statistic<T, Stat::Regbeta>(ctx, r, y, x, x, y, periods);
}

template <class T>
Status ta_regresi(const Context& ctx, std::span<T> r, std::span<const T> y, std::span<const T> x,
                  std::uint64_t periods) {
  return pair_statistic<T, Stat::Regresi>(ctx, r, y, x, x, y, periods);
}

#define INSTANTIATE(T)                                                                                     \
  template Status ta_cov<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>,          \
                            std::uint64_t);                                                                \
  template Status ta_corr2<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>,        \
                              std::uint64_t);                                                              \
  template Status ta_regbeta<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>,      \
                                std::uint64_t);                                                            \
  template Status ta_regresi<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>,      \
                                std::uint64_t);
// Explicit instantiations for float and double, the only element types the header's templates are
// built for.
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

#include "variance.hpp"

#include <cmath>
#include <limits>

#include "driver.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

enum class Stat { Var, Stddev, Zscore };

// The sample variance comes from the running sums by the sum-of-squares
// formula, never from the values.
template <class T, Stat K>
struct Spread : SquareSums<T> {
  using SquareSums<T>::x, SquareSums<T>::s1, SquareSums<T>::s2, SquareSums<T>::flat;

  T value(std::size_t i, std::size_t n) const {
    // A window of equal values has no spread, whatever residue the sums hold.
    if (flat.flat(n)) return T(0);
    const T count = count_as<T>(n);
    const T var = (s2 - s1 * s1 / count) / count_as<T>(n - 1);
    if constexpr (K == Stat::Var) {
      return var < 0 ? T(0) : var;
    } else if constexpr (K == Stat::Stddev) {
      return var < 0 ? T(0) : std::sqrt(var);
    } else {
      if (var < 0 || std::abs(var) < std::numeric_limits<T>::epsilon()) return T(0);
      return (x[i] - s1 / count) / std::sqrt(var);
    }
  }
};

// One group slice. Kept out of line: inlined into the dispatcher next to the
// pool's entry, the loop was compiled with its sums in memory (2x slower).
template <class T, Stat K>
[[gnu::noinline]] void spread_group(const Context& ctx, std::span<T> rs, std::span<const T> xs,
                                    std::uint64_t periods) {
  // fewer than two values have no sample variance
  if (periods < 2) return fill_nan(rs);
  Spread<T, K> state{{xs.data()}};
  run_window(ctx, rs, xs, periods, state, kSampleWindow);
}

// The variance's update for groups side by side: the running sums and the
// flat-window detector of SquareSums and the value of Spread, lane by lane.
template <class L>
struct VarianceLanes {
  using T = typename L::Value;
  using V = typename L::V;
  using M = typename L::M;
  V s1{};
  V s2{};
  FlatRunLanes<L> flat{};

  void enter(V v, M) {
    s1 += v;
    s2 += v * v;
    flat.feed(v);
  }
  void leave(V v, M) {
    s1 -= v;
    s2 -= v * v;
  }
  V value(std::size_t n) const {
    const T count = count_as<T>(n);
    const V var = (s2 - s1 * s1 / count) / count_as<T>(n - 1);
    return flat.flat(n) ? V{} : (var < 0 ? V{} : var);
  }
};

template <class T>
void variance_side_by_side(const Context& ctx, T* r, const T* x, std::size_t length, std::uint64_t p) {
  with_lanes<T>([&]<class L>(L) { walk_side_by_side<L>(ctx, r, x, length, p, VarianceLanes<L>{}, kSampleWindow); });
}

template <class T, Stat K>
Status spread(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  const auto one = [&](std::span<T> rs, std::span<const T> xs) { spread_group<T, K>(ctx, rs, xs, periods); };
  if (K != Stat::Var || periods < 2) {
    run_groups(ctx, one, r, input);
    return {};
  }
  run_groups_side_by_side(ctx, r, input, one, [&](T* rs, const T* xs, std::size_t length) {
    variance_side_by_side(ctx, rs, xs, length, periods);
  });
  return {};
}

}  // namespace

template <class T>
Status ta_var(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return spread<T, Stat::Var>(ctx, r, input, periods);
}

template <class T>
Status ta_stddev(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return spread<T, Stat::Stddev>(ctx, r, input, periods);
}

template <class T>
Status ta_zscore(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return spread<T, Stat::Zscore>(ctx, r, input, periods);
}

#define INSTANTIATE(T)                                                                             \
  template Status ta_var<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);      \
  template Status ta_stddev<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);   \
  template Status ta_zscore<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

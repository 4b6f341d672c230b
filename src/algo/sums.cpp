#include "sums.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>

#include "driver.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// The value itself when `take`, else +0.0, chosen by a bit mask rather than a
// branch: a random condition would mispredict about every other element.
// Adding or subtracting +0.0 leaves the sum bit-identical, as the sum starts at
// +0.0 and so is never -0.0.
template <class T>
inline T value_or_zero(T v, bool take) {
  using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  return std::bit_cast<T>(std::bit_cast<U>(v) & (U{0} - static_cast<U>(take)));
}

// A running sum of the values whose condition holds (all of them for `sum`).
// In the positional modes a NaN counts as missing only when its condition
// holds; in the NaN-skipping mode the window is formed by NaN alone.
template <class T, bool Conditional>
struct Sum {
  const T* x;
  const Bool* condition;
  T sum = 0;

  // The counted value: x[j] itself, or +0.0 where the condition fails, so
  // that a NaN is missing only when its condition holds. After the select
  // both functions take the same steps, a NaN test that rarely fails and one
  // addition, which keeps the conditional loop as short as the plain one.
  T counted(std::size_t j) const {
    if constexpr (Conditional)
      return value_or_zero(x[j], condition[j].byte != 0);
    else
      return x[j];
  }
  bool enter(std::size_t j) {
    const T v = counted(j);
    if (is_nan(v)) return true;
    sum += v;
    return false;
  }
  bool leave(std::size_t j) {
    const T v = counted(j);
    if (is_nan(v)) return true;
    sum -= v;
    return false;
  }
  T value(std::size_t, std::size_t) const { return sum; }

  // Cumulative window: takes position j if it is a counted non-NaN value.
  bool accumulate(std::size_t j) {
    const T v = x[j];
    const bool take = (!Conditional || condition[j].byte != 0) & !is_nan(v);
    if constexpr (Conditional) {
      sum += value_or_zero(v, take);
    } else if (take) {
      sum += v;
    }
    return take;
  }
};

// The plain sum's update for groups side by side.
template <class L>
struct SumLanes {
  using V = typename L::V;
  using M = typename L::M;
  V sum{};

  void enter(V v, M) { sum += v; }
  void leave(V v, M) { sum -= v; }
  V value(std::size_t) const { return sum; }
};

template <class T>
void sum_side_by_side(const Context& ctx, T* r, const T* x, std::size_t length, std::uint64_t p) {
  with_lanes<T>([&]<class L>(L) { walk_side_by_side<L>(ctx, r, x, length, p, SumLanes<L>{}); });
}

// Flattened so that the walker is compiled with the state as a local: out of
// line it would reach the running sum through a reference that the stores to
// r may alias, and keep it in memory, a store and a reload per step on the
// chain of additions.
template <class T, bool Conditional>
[[gnu::flatten]] void sum_kernel(const Context& ctx, std::span<T> r, std::span<const T> x, const Bool* condition,
                std::uint64_t periods) {
  Sum<T, Conditional> state{x.data(), condition};
  if (periods > 0) return run_window(ctx, r, x, periods, state);
  walk_cumulative(
      r, prepare_range(ctx, r), [&](std::size_t j) { return state.accumulate(j); },
      [&] { return state.sum; });
}

// Zeros are counted rather than multiplied in, so that a zero leaving the
// window does not leave a division by zero behind.
template <class T>
struct Product {
  const T* x;
  T product = 1;
  std::int64_t zeros = 0;

  bool enter(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    if (v == 0)
      ++zeros;
    else
      product *= v;
    return false;
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    if (v == 0)
      --zeros;
    else
      product /= v;
    return false;
  }
  T value(std::size_t, std::size_t) const { return zeros <= 0 ? product : T(0); }
};

// Flattened for the reason sum_kernel is: the running product and the zero
// count stay in registers instead of a store and a reload per step.
template <class T>
[[gnu::flatten]] void product_window(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t periods) {
  Product<T> state{x.data()};
  run_window(ctx, r, x, periods, state);
}

}  // namespace

template <class T>
Status ta_sum(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  const auto one = [&](std::span<T> rs, std::span<const T> xs) { sum_kernel<T, false>(ctx, rs, xs, nullptr, periods); };
  if (periods == 0) {
    run_groups(ctx, one, r, input);
    return {};
  }
  run_groups_side_by_side(ctx, r, input, one, [&](T* rs, const T* xs, std::size_t length) {
    sum_side_by_side(ctx, rs, xs, length, periods);
  });
  return {};
}

template <class T>
Status ta_sumif(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const Bool> condition,
                std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size(), condition.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const Bool> cs) {
        sum_kernel<T, true>(ctx, rs, xs, cs.data(), periods);
      },
      r, input, condition);
  return {};
}

template <class T>
Status ta_sumbars(const Context& ctx, std::span<T> r, std::span<const T> input, T amount) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  const bool skip_nan = ctx.skip_nan();
  // Each position walks back until the running sum reaches the amount, so
  // the work per element can be large: let the driver split finely.
  constexpr std::size_t kWalkCost = 64;
  run_groups_costed(
      ctx, kWalkCost,
      [&](std::span<T> rs, std::span<const T> xs) {
        const Range range = prepare_range(ctx, rs);
        StopCheck stop;
        for (std::size_t t = range.s; t < range.e; ++t) {
          rs[t] = kNaN<T>;
          if (is_nan(amount)) continue;  // no sum is ever >= NaN
          T sum = 0;
          std::int64_t counted = 0;
          std::size_t k = t + 1;
          for (; k-- > 0;) {
            const T v = xs[k];
            if (is_nan(v)) {
              if (!skip_nan) break;  // the sum is NaN from here on
              continue;
            }
            sum += v;
            ++counted;
            if (is_nan(sum)) break;  // infinities of both signs: never reached
            if (sum >= amount) {
              rs[t] = static_cast<T>(skip_nan ? counted : static_cast<std::int64_t>(t - k + 1));
              break;
            }
          }
          if (stop(t - k + 1)) return;  // the positions walked (one more after a full walk)
        }
      },
      r, input);
  return {};
}

template <class T>
Status ta_product(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        if (periods > 0) return product_window(ctx, rs, xs, periods);
        // Cumulative: zeros are multiplied in like any other value.
        T product = 1;
        walk_cumulative(
            rs, prepare_range(ctx, rs),
            [&](std::size_t j) {
              if (is_nan(xs[j])) return false;
              product *= xs[j];
              return true;
            },
            [&] { return product; });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                             \
  template Status ta_sum<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);      \
  template Status ta_sumif<T>(const Context&, std::span<T>, std::span<const T>, std::span<const Bool>, \
                              std::uint64_t);                                                      \
  template Status ta_sumbars<T>(const Context&, std::span<T>, std::span<const T>, T);  \
  template Status ta_product<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

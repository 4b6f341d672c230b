/*
 * Moving mean and moving product over group slices, plus a mean whose window length varies by
 * position. ta_ma and ta_product give each group slice from run_groups to run_window with a Mean
 * or Product state. That state's enter and leave keep a running total as values join and drop out
 * of the window, and value turns the total into the output. ta_ma_v passes run_per_position two
 * callbacks, one on prefix sums and one NaN-skipping, each computing a position from its own
 * window length.
 */
#include "ma.hpp"

#include <algorithm>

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
    // A NaN returns true instead of being added, so sum holds only non-NaN values; leave mirrors
    // this check, so each value that entered is the one subtracted.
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
  // Any zero still counted makes the result 0, while product keeps only the non-zero factors: a
  // window {2, 0, 3} holds product 6 and zeros 1, giving 0, and once the 0 leaves the result is
  // the kept product again.
  T value(std::size_t, std::size_t) const { return zeros <= 0 ? product : T(0); }
};

template <class T>
void ma_v_default(const Context& ctx, std::span<T> r, std::span<const T> x,
                  std::span<const std::uint64_t> periods, Range range) {
  const bool strict = ctx.strict();
  walk_prefix<T, false>(r, x, periods, range, [&](std::size_t t, std::uint64_t w, const auto& prefix) {
    // a window reaching before the group's start is shortened to what it has
    const std::size_t lo = t < w ? 0 : t - w + 1;
    // Example: t = 2 and w = 5 give lo = 0 and a mean over 3 values; strict mode writes NaN there
    // because t + 1 < w, and w = 0 always writes NaN.
    const bool write = w > 0 && prefix.clean(lo) && !(strict && t + 1 < w);
    return write ? prefix.sum(lo, t + 1) / static_cast<T>(t - lo + 1) : kNaN<T>;
  });
}

template <class T>
void ma_v_skip_nan(const Context& ctx, std::span<T> r, std::span<const T> x,
                   std::span<const std::uint64_t> periods, Range range) {
  const bool strict = ctx.strict();
  walk_skip_prefix<T, false>(r, x, periods, range, [&](std::size_t t, std::uint64_t w, const auto& values) {
    if (w == 0) return kNaN<T>;
    if (!strict) {
      // Divides by min(w, count), so with w = 4 and only 2 values counted so far the mean is over
      // those 2.
      const std::size_t n = std::min<std::uint64_t>(w, values.count());
      return values.sum_last(n) / static_cast<T>(n);
    }
    // Strict mode writes only when values.consecutive(t, w) holds, and then divides by w itself.
    return values.consecutive(t, w) ? values.sum_last(w) / static_cast<T>(w) : kNaN<T>;
  });
}

}  // namespace

template <class T>
Status ta_ma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  // A window of one is its input, so it is copied whole without going through run_groups.
  if (periods == 1) {
    std::copy(input.begin(), input.end(), r.begin());
    return {};
  }
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        if (periods == 0) return fill_nan(rs);  // an empty window has no mean
        Mean<T> state{xs.data()};
        run_window(ctx, rs, xs, periods, state);
      },
      r, input);
  return {};
}

template <class T>
Status ta_ma_v(const Context& ctx, std::span<T> r, std::span<const T> input,
               std::span<const std::uint64_t> periods) {
  return run_per_position(
      ctx, r, input, periods, [&](auto... a) { ma_v_skip_nan<T>(ctx, a...); },
      [&](auto... a) { ma_v_default<T>(ctx, a...); }, /*rings=*/2);
}

template <class T>
Status ta_product(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        // periods = 0 here is not an empty window as in ta_ma but a running product from the start
        // of the slice.
        if (periods > 0) {
          Product<T> state{xs.data()};
          return run_window(ctx, rs, xs, periods, state);
        }
        // Cumulative: zeros are multiplied in like any other value.
        T product = 1;
        walk_cumulative(
            rs, prepare_range(ctx, rs),
            [&](std::size_t j) {
              // A NaN returns false and is never multiplied into the running product.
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
  template Status ta_ma<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);       \
  template Status ta_ma_v<T>(const Context&, std::span<T>, std::span<const T>,                     \
                             std::span<const std::uint64_t>);                                      \
  template Status ta_product<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

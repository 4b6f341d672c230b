#include "rank.hpp"

#include <algorithm>
#include <cmath>

#include "driver.hpp"
#include "order_window.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// Up to this window width counting the smaller values directly (a
// branch-free, vectorised pass) beats the order-statistic window.
inline constexpr std::size_t kDirectRankWidth = 128;
// Up to this width a sorted array serves `quantile` faster than the tree.
inline constexpr std::size_t kSortedQuantileWidth = 32;

// A number's rank: 1 + the window values below it, NaN counting as below
// every number.
template <class T>
std::uint64_t rank_direct(const T* x, std::size_t lo, std::size_t i) {
  return 1 + (i - lo) - count_at_least<false>(x + lo, i - lo, x[i]);
}

}  // namespace

// The window starts empty at `start` and holds the last min(periods, i-start+1)
// positions; NaN positions count in the window but are never ranked against.
template <class T>
void rank_slice(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t p) {
  const auto [s, e] = prepare_range(ctx, r);
  if (p == 0) {
    // Every value leaves the window the step it enters.
    for (std::size_t i = s; i < e; ++i) r[i] = is_nan(x[i]) ? T(0) : T(1);
    return;
  }
  const bool strict = ctx.strict();
  const std::size_t width = static_cast<std::size_t>(std::min<std::uint64_t>(p, e - s));
  if (width <= kDirectRankWidth) {
    for (std::size_t i = s; i < e; ++i) {
      const std::size_t count = std::min<std::uint64_t>(i - s + 1, p);
      const std::size_t lo = i + 1 - count;
      if (strict && count < p)
        r[i] = kNaN<T>;
      else
        r[i] = static_cast<T>(is_nan(x[i]) ? count : rank_direct(x.data(), lo, i));
    }
    return;
  }
  with_order_window<T, true>(x, s, e, width, [&](auto& window) {
    for (std::size_t i = s; i < e; ++i) {
      window.push();
      if (window.positions() > p) window.pop();
      const std::uint64_t count = window.positions();
      if (strict && count < p) {
        r[i] = kNaN<T>;
      } else if (is_nan(x[i])) {
        r[i] = static_cast<T>(count);
      } else {
        const std::uint64_t nans = count - window.size();
        r[i] = static_cast<T>(1 + nans + window.below(i));
      }
    }
  });
}

template <class T>
Status ta_rank(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 1) {
    std::fill(r.begin(), r.end(), T(1));
    return {};
  }
  // The window's memory, for the widest window of any slice, is reserved
  // before anything is written.
  const std::size_t bytes = most_per_slice_length(ctx, r.size(), [&](std::size_t length) -> std::size_t {
    const std::size_t s = ctx.start_at(length);
    const std::size_t e = std::max(s, ctx.end_at(length));
    const std::size_t width = static_cast<std::size_t>(std::min<std::uint64_t>(periods, e - s));
    return width <= kDirectRankWidth ? 0 : order_window_bytes<T, true>(width);
  });
  // An element costs a few tree walks rather than a pass.
  run_groups_reserved_costed(
      ctx, 8, bytes, [&](std::span<T> rs, std::span<const T> xs) { rank_slice(ctx, rs, xs, periods); }, r, input);
  return {};
}

namespace {

// The q-quantile of the m values of the window, interpolated linearly between
// the closest ranks. Where the fraction is 0 the result is the ranked value
// itself: the interpolation would add 0 * next, which is NaN when the next
// value is infinite.
template <class T, class Window>
T interpolate(Window& window, std::size_t m, T q) {
  const T pos = q * static_cast<T>(m - 1);
  const T whole = std::floor(pos);
  const T f = pos - whole;
  const auto k = static_cast<std::size_t>(whole);
  const std::size_t lo = std::min(k, m - 1);
  const T a = window.kth(lo);
  if (f == 0) return a;
  const T b = lo + 1 < m ? window.kth_after(lo) : a;
  return (T(1) - f) * a + f * b;
}

// The window at i is the positions max(0, i - p + 1) .. i, reaching before
// `start`; its NaN values are left out. A slice of `length` positions walks
// them from `first` on with windows of at most `width` positions.
struct QuantileWalk {
  std::size_t first;
  std::size_t width;
};

inline QuantileWalk quantile_walk(std::size_t s, std::size_t e, std::uint64_t p) {
  const std::size_t first = s - static_cast<std::size_t>(std::min<std::uint64_t>(s, p - 1));
  return {first, static_cast<std::size_t>(std::min<std::uint64_t>(p, e - first))};
}

template <class T>
std::size_t quantile_bytes(std::size_t width) {
  if (width == 0) return 0;
  return width <= kSortedQuantileWidth ? SortedWindow<T>::bytes(width) : order_window_bytes<T, false>(width);
}

template <class T>
void quantile_slice(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t p, T q) {
  const auto [s, e] = prepare_range(ctx, r);
  if (s == e) return;
  const auto [first, width] = quantile_walk(s, e, p);
  const bool strict = ctx.strict();
  auto walk = [&](auto& window) {
    while (window.hi() < s) window.push();
    for (std::size_t i = s; i < e; ++i) {
      if (window.positions() == p)
        window.slide();
      else
        window.push();
      const std::size_t m = window.size();
      if (is_nan(x[i]) || (strict && (i + 1 < p || m != p)))
        r[i] = kNaN<T>;
      else
        r[i] = interpolate(window, m, q);
    }
  };
  if (width <= kSortedQuantileWidth) {
    SortedWindow<T> window(x, first, e, width);
    walk(window);
  } else {
    with_order_window<T, false>(x, first, e, width, walk);
  }
}

}  // namespace

template <class T>
Status ta_quantile(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods, double q) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  // The range of q is tested on the caller's value, before a 32-bit call
  // narrows it, so both widths accept the same q.
  if (periods == 0 || !(q >= 0 && q <= 1)) {
    fill_nan(r);
    return {};
  }
  const std::size_t bytes = most_per_slice_length(ctx, r.size(), [&](std::size_t length) -> std::size_t {
    const std::size_t s = ctx.start_at(length);
    const std::size_t e = std::max(s, ctx.end_at(length));
    return s == e ? 0 : quantile_bytes<T>(quantile_walk(s, e, periods).width);
  });
  run_groups_reserved_costed(
      ctx, 8, bytes,
      [&](std::span<T> rs, std::span<const T> xs) { quantile_slice(ctx, rs, xs, periods, static_cast<T>(q)); },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                       \
  template Status ta_rank<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t); \
  template Status ta_quantile<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t, double); \
  template void rank_slice<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(double)
INSTANTIATE(float)
#undef INSTANTIATE

}  // namespace quorbel::algo

#include "rank.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "driver.hpp"
#include "order_window.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// Up to this window width counting the smaller values directly (a
// branch-free, vectorised pass) beats the order-statistic window.
inline constexpr std::size_t kDirectRankWidth = 128;

// The window values x[lo .. i) not below x[i]: an ordered compare, false for
// NaN, and -0.0, +0.0 compare equal, so they are one key. Written with vector
// types because the compiler leaves a scalar compare-and-count loop alone
// (the compare might trap).
template <class T>
std::size_t count_not_below(const T* x, std::size_t lo, std::size_t i) {
  using Lanes = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  constexpr std::size_t kLanes = 16 / sizeof(T);
  using V [[gnu::vector_size(16)]] = T;
  using M [[gnu::vector_size(16)]] = Lanes;
  const T v = x[i];
  const V vv = V{} + v;
  M acc{};
  std::size_t j = lo;
  for (; j + 2 * kLanes <= i; j += 2 * kLanes) {
    V a, b;
    std::memcpy(&a, x + j, sizeof a);
    std::memcpy(&b, x + j + kLanes, sizeof b);
    acc += (a >= vv);  // -1 in every lane that holds
    acc += (b >= vv);
  }
  std::size_t ge = 0;
  for (std::size_t k = 0; k < kLanes; ++k) ge += static_cast<std::size_t>(-acc[k]);
  for (; j < i; ++j) ge += x[j] >= v;
  return ge;
}

// A number's rank: 1 + the window values below it, NaN counting as below
// every number.
template <class T>
std::uint64_t rank_direct(const T* x, std::size_t lo, std::size_t i) {
  return 1 + (i - lo) - count_not_below(x, lo, i);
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
  with_order_window(x, s, e, width, [&](auto& window) {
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
  // An element costs a few tree walks rather than a pass.
  run_groups_costed(
      ctx, 8, [&](std::span<T> rs, std::span<const T> xs) { rank_slice(ctx, rs, xs, periods); }, r, input);
  return {};
}

#define INSTANTIATE(T)                                                                       \
  template Status ta_rank<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t); \
  template void rank_slice<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(double)
INSTANTIATE(float)
#undef INSTANTIATE

}  // namespace quorbel::algo

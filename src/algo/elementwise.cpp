#include "elementwise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "driver.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

template <class T, class Op, class... In>
void map_loop(T* out, std::size_t s, std::size_t e, Op op, const In*... xs) {
  for (std::size_t i = s; i < e; ++i) out[i] = op(xs[i]...);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop compiled for AVX2, where the processor has it: 32-byte
// vectors and a one-instruction select, which the NaN tests of `min` and
// `max` need to keep up with memory.
template <class T, class Op, class... In>
__attribute__((target("avx2"))) void map_loop_avx2(T* out, std::size_t s, std::size_t e, Op op, const In*... xs) {
  for (std::size_t i = s; i < e; ++i) out[i] = op(xs[i]...);
}

inline bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// Writes op(inputs at i) to every position i of the computation range, NaN
// elsewhere. One pass that the compiler vectorises: `op` is branch-free.
template <class T, class Op, class... In>
Status map_range(const Context& ctx, std::span<T> r, Op op, std::span<const In>... inputs) {
  if (auto err = check_lengths(r.size(), inputs.size()...)) return err;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = has_avx2();
#endif
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const In>... xs) {
        const auto [s, e] = prepare_range(ctx, rs);
#if defined(__x86_64__) && defined(__GNUC__)
        if (avx2) return map_loop_avx2(rs.data(), s, e, op, xs.data()...);
#endif
        map_loop(rs.data(), s, e, op, xs.data()...);
      },
      r, inputs...);
  return {};
}

template <class T>
using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// The larger (Max) or smaller of two values that are not NaN. A plain
// comparison returns its second operand for equal values; taking it both ways
// round and combining the bits (AND for the larger, OR for the smaller) makes
// -0 rank below +0 whatever the order of the arguments, while every other
// pair gives the same value both ways. Compiles to two max (min) instructions
// and a bitwise operation.
template <bool Max, class T>
T extreme(T x, T y) {
  const auto xy = std::bit_cast<Bits<T>>(Max ? (x > y ? x : y) : (x < y ? x : y));
  const auto yx = std::bit_cast<Bits<T>>(Max ? (y > x ? y : x) : (y < x ? y : x));
  return std::bit_cast<T>(Max ? (xy & yx) : (xy | yx));
}

template <bool Max, class T>
Status extreme_of_two(const Context& ctx, std::span<T> r, std::span<const T> a, std::span<const T> b) {
  if (ctx.skip_nan())
    // A NaN on one side gives the other side; NaN on both stays NaN.
    return map_range(
        ctx, r,
        [](T x, T y) {
          const bool nx = is_nan(x), ny = is_nan(y);
          // Both NaN is tested on the inputs: two NaNs combined bitwise may
          // not be a NaN any more.
          return nx & ny ? kNaN<T> : extreme<Max>(nx ? y : x, ny ? x : y);
        },
        a, b);
  return map_range(
      ctx, r, [](T x, T y) { return is_nan(x) | is_nan(y) ? kNaN<T> : extreme<Max>(x, y); }, a, b);
}

// `yes` where `take`, else `no`, by masking bits: random conditions would
// make a branch mispredict half of the time.
template <class T>
T select(bool take, T yes, T no) {
  const Bits<T> mask = Bits<T>{0} - static_cast<Bits<T>>(take);
  return std::bit_cast<T>((std::bit_cast<Bits<T>>(yes) & mask) | (std::bit_cast<Bits<T>>(no) & ~mask));
}

// Conditional running sum or product over the computation range. A position
// whose condition is false, or whose value is NaN, combines with the identity
// (-0 for the sum: s + -0 == s for every s, the zeros included).
template <class T, class Combine>
Status scan(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const Bool> condition,
            T init, T identity, Combine combine) {
  if (auto err = check_lengths(r.size(), input.size(), condition.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const Bool> cs) {
        const auto [s, e] = prepare_range(ctx, rs);
        T acc = init;
        for (std::size_t i = s; i < e; ++i) {
          const T v = xs[i];
          acc = combine(acc, select((cs[i].byte != 0) & !is_nan(v), v, identity));
          rs[i] = acc;
        }
      },
      r, input, condition);
  return {};
}

}  // namespace

template <class T>
Status ta_where(const Context& ctx, std::span<T> r, std::span<const Bool> condition, std::span<const T> a,
                std::span<const T> b) {
  // Values are copied as they are, NaN payloads included.
  return map_range(
      ctx, r, [](Bool c, T x, T y) { return static_cast<bool>(c) ? x : y; }, condition, a, b);
}

template <class T>
Status ta_abs(const Context& ctx, std::span<T> r, std::span<const T> input) {
  // A NaN input gives the plain NaN of a missing result, not its own bits.
  return map_range(ctx, r, [](T x) { return is_nan(x) ? kNaN<T> : std::fabs(x); }, input);
}

template <class T>
Status ta_min(const Context& ctx, std::span<T> r, std::span<const T> a, std::span<const T> b) {
  return extreme_of_two<false>(ctx, r, a, b);
}

template <class T>
Status ta_max(const Context& ctx, std::span<T> r, std::span<const T> a, std::span<const T> b) {
  return extreme_of_two<true>(ctx, r, a, b);
}

template <class T>
Status ta_scan_add(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const Bool> condition) {
  return scan(ctx, r, input, condition, T(0), T(-0.0), [](T acc, T v) { return acc + v; });
}

template <class T>
Status ta_scan_mul(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const Bool> condition) {
  return scan(ctx, r, input, condition, T(1), T(1), [](T acc, T v) { return acc * v; });
}

template <class T>
Status ta_backfill(const Context& ctx, std::span<T> r, std::span<const T> input) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        const std::size_t n = rs.size();
        const std::size_t s = ctx.start_at(n);
        const std::size_t e = std::max(s, ctx.end_at(n));
        // Positions from the end of the range on keep what the caller had
        // there; only those before the range are cleared.
        std::fill(rs.begin(), rs.begin() + s, kNaN<T>);
        T last = kNaN<T>;
        for (std::size_t i = s; i < e; ++i) {
          const T v = xs[i];
          last = is_nan(v) ? last : v;
          rs[i] = last;
        }
      },
      r, input);
  return {};
}

template <class T>
Status ta_count_nans(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  // The NaN-skipping flag has no meaning here. A window of 0 bars is empty
  // and complete, so it counts 0 in every mode.
  const CountRule rule{.full_only = ctx.strict()};
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        const T* x = xs.data();
        walk_count(rs, prepare_range(ctx, rs), periods, rule, kNaN<T>,
                   [x](std::size_t j) -> std::uint64_t { return is_nan(x[j]); },
                   [](std::uint64_t nans) { return static_cast<T>(nans); });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                                      \
  template Status ta_where<T>(const Context&, std::span<T>, std::span<const Bool>, std::span<const T>,     \
                              std::span<const T>);                                                         \
  template Status ta_abs<T>(const Context&, std::span<T>, std::span<const T>);                              \
  template Status ta_min<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>);          \
  template Status ta_max<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>);          \
  template Status ta_scan_add<T>(const Context&, std::span<T>, std::span<const T>, std::span<const Bool>);  \
  template Status ta_scan_mul<T>(const Context&, std::span<T>, std::span<const T>, std::span<const Bool>);  \
  template Status ta_backfill<T>(const Context&, std::span<T>, std::span<const T>);                         \
  template Status ta_count_nans<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

#include "signals.hpp"

#include <algorithm>
#include <limits>

#include "driver.hpp"
#include "prefix.hpp"
#include "ring.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

constexpr Bool kFalse{0};
constexpr Bool kTrue{1};
// A window longer than any slice: the count runs over everything before.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

inline Bool to_bool(bool b) { return Bool{static_cast<std::uint8_t>(b)}; }

// `all` counts the false bars of the window and `any` the true ones; the
// result is whether that count is zero (all) or not (any). periods = 0 is the
// window from the group's first bar, which strict mode does not restrict.
template <bool All>
Status all_or_any(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), condition.size())) return err;
  const CountRule rule{.full_only = periods > 0 && ctx.strict()};
  const std::uint64_t p = periods > 0 ? periods : kUnbounded;
  run_groups(
      ctx,
      [&](std::span<Bool> rs, std::span<const Bool> cs) {
        const Bool* c = cs.data();
        const Range range = prepare_range(ctx, rs, kFalse);
        if constexpr (All)
          walk_count(rs, range, p, rule, kFalse, ConditionIs<false>{c}, CountIsZero<true>{});
        else
          walk_count(rs, range, p, rule, kFalse, ConditionIs<true>{c}, CountIsZero<false>{});
      },
      r, condition);
  return {};
}

}  // namespace

Status ta_all(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods) {
  return all_or_any<true>(ctx, r, condition, periods);
}

Status ta_any(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods) {
  return all_or_any<false>(ctx, r, condition, periods);
}

// periods = 0 counts from the start of the range on (not from the group's
// first bar) and, being cumulative, ignores strict mode.
template <class T>
Status ta_count(const Context& ctx, std::span<T> r, std::span<const Bool> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  const CountRule rule{.full_only = periods > 0 && ctx.strict(), .from_start = periods == 0};
  const std::uint64_t p = periods > 0 ? periods : kUnbounded;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const Bool> cs) {
        const Bool* c = cs.data();
        walk_count(rs, prepare_range(ctx, rs), p, rule, kNaN<T>, ConditionIs<true>{c},
                   [](std::uint64_t trues) { return count_as<T>(trues); });
      },
      r, input);
  return {};
}

// Counts of true bars from the group's first bar on (prefix counts), of which
// any window is a difference. Only the last `longest` + 1 counts are read, so
// they live in a ring sized to the longest window the periods ask for. A
// window of 0 is the count from the group's first bar.
template <class T>
Status ta_count_v(const Context& ctx, std::span<T> r, std::span<const Bool> input,
                  std::span<const std::uint64_t> periods) {
  if (auto err = check_lengths(r.size(), input.size(), periods.size())) return err;
  const bool strict = ctx.strict();
  // A window reaching bar 0 subtracts nothing; the others read the ring,
  // whose memory is reserved before anything is written.
  const auto lookback = [&](std::span<const std::uint64_t> ps, std::size_t s, std::size_t e) {
    return longest_lookback(ps, s, e, [](std::size_t t) { return t; });
  };
  const std::size_t history = most_per_group(ctx, r.size(), [&](std::size_t offset, std::size_t length) {
    const std::size_t s = ctx.start_at(length);
    return lookback(periods.subspan(offset, length), s, std::max(s, ctx.end_at(length)));
  });
  run_groups_reserved(
      ctx, ring_bytes(history, sizeof(std::uint64_t)),
      [&](std::span<T> rs, std::span<const Bool> cs, std::span<const std::uint64_t> ps) {
        const auto [s, e] = prepare_range(ctx, rs);
        Ring<std::uint64_t> prefix(lookback(ps, s, e));
        std::uint64_t total = 0;  // true bars in 0 .. t
        prefix[0] = 0;
        for (std::size_t t = 0; t < e; ++t) {
          total += cs[t].byte != 0;
          prefix[t + 1] = total;
          if (t < s) continue;
          const std::uint64_t g = ps[t];
          if (g == 0) {
            rs[t] = count_as<T>(total);
          } else if (strict && t + 1 < g) {
            rs[t] = kNaN<T>;
          } else {
            rs[t] = count_as<T>(t + 1 > g ? total - prefix[t + 1 - g] : total);
          }
        }
      },
      r, input, periods);
  return {};
}

// Each true bar marks itself and the p-1 bars before it, within the range:
// walked backwards, a bar is marked when the distance to the nearest true bar
// at or after it is below p.
Status ta_backset(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), condition.size())) return err;
  if (periods == 0) {
    fill_with(r, kFalse);
    return {};
  }
  run_groups(
      ctx,
      [&](std::span<Bool> rs, std::span<const Bool> cs) {
        const auto [s, e] = prepare_range(ctx, rs, kFalse);
        // A window longer than the range marks as much as one just longer,
        // which keeps the distance below, from far + range length, from wrapping.
        const std::uint64_t p = std::min<std::uint64_t>(periods, e - s + 1);
        // Locals and masks: the result's bytes may alias anything, and a
        // random condition would mispredict a branch every other bar.
        const Bool* c = cs.data();
        Bool* out = rs.data();
        std::uint64_t distance = p;  // no true bar yet: as far as unmarked
        for (std::size_t t = e; t-- > s;) {
          distance = (distance + 1) & (std::uint64_t{0} - (c[t].byte == 0));  // 0 on a true bar
          out[t] = to_bool(distance < p);
        }
      },
      r, condition);
  return {};
}

// An accepted signal silences the next p bars; with p = 0 it silences the rest
// of the group. Bars before the range are walked without writing, so a signal
// accepted there still silences bars inside it.
Status ta_filter(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), condition.size())) return err;
  const std::uint64_t quiet_for = periods > 0 ? periods : kUnbounded;
  run_groups(
      ctx,
      [&](std::span<Bool> rs, std::span<const Bool> cs) {
        const auto [s, e] = prepare_range(ctx, rs, kFalse);
        // Locals and no branches, as in backset.
        const std::uint64_t length = quiet_for;
        const Bool* c = cs.data();
        Bool* out = rs.data();
        std::uint64_t quiet = 0;
        const auto step = [&quiet, length, c](std::size_t t) {
          const bool silent = quiet > 0;
          const bool accept = !silent && c[t].byte != 0;
          const std::uint64_t take = std::uint64_t{0} - accept;
          quiet = (length & take) | ((quiet - silent) & ~take);
          return accept;
        };
        for (std::size_t t = 0; t < s; ++t) step(t);
        for (std::size_t t = s; t < e; ++t) out[t] = to_bool(step(t));
      },
      r, condition);
  return {};
}

#define INSTANTIATE(T)                                                                                    \
  template Status ta_count<T>(const Context&, std::span<T>, std::span<const Bool>, std::uint64_t);        \
  template Status ta_count_v<T>(const Context&, std::span<T>, std::span<const Bool>,                      \
                                std::span<const std::uint64_t>);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

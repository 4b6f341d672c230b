#include "series.hpp"

#include <algorithm>

#include "driver.hpp"
#include "prefix.hpp"
#include "ring.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// NaN-skipping shift: value number k of the range (counting non-NaN values
// only) receives value number k - p. A second cursor walks the same values p
// behind, so nothing is stored and nothing is sized by p.
template <class T>
void ref_skip_nan(std::span<T> r, std::span<const T> x, std::uint64_t p, Range range) {
  std::uint64_t seen = 0;        // non-NaN values before position i
  std::size_t behind = range.s;  // where to look for the next value to hand out
  for (std::size_t i = range.s; i < range.e; ++i) {
    const T v = x[i];
    if (is_nan(v)) {
      r[i] = kNaN<T>;
      continue;
    }
    if (seen >= p) {
      while (is_nan(x[behind])) ++behind;
      r[i] = x[behind++];
    } else {
      r[i] = kNaN<T>;
    }
    ++seen;
  }
}

// Default and strict shift: position i reads i - p, whatever it holds; before
// the group's p-th bar the default mode reads the first bar and strict mode
// has no value.
template <class T>
void ref_positional(std::span<T> r, std::span<const T> x, std::uint64_t p, Range range, bool strict) {
  const auto [s, e] = range;
  const T head = strict ? kNaN<T> : x[0];
  const std::size_t shifted = static_cast<std::size_t>(std::clamp<std::uint64_t>(p, s, e));
  std::fill(r.begin() + s, r.begin() + shifted, head);
  if (shifted < e) std::copy(x.begin() + (shifted - p), x.begin() + (e - p), r.begin() + shifted);
}

}  // namespace

template <class T>
Status ta_ref(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        const Range range = prepare_range(ctx, rs);
        if (ctx.skip_nan())
          ref_skip_nan(rs, xs, periods, range);
        else
          ref_positional(rs, xs, periods, range, ctx.strict());
      },
      r, input);
  return {};
}

template <class T>
Status ta_ref_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> periods) {
  const bool strict = ctx.strict();
  return run_per_position(
      ctx, r, input, periods,
      [](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps, Range range) {
        // The non-NaN values of the range, of which only the last `history`
        // + 1 are ever read back: a period beyond the values before t reads
        // nothing.
        Ring<T> values(longest_lookback(ps, range.s, range.e, [&](std::size_t t) { return t - range.s; }));
        std::size_t k = 0;
        for (std::size_t i = range.s; i < range.e; ++i) {
          const T v = xs[i];
          if (is_nan(v)) {
            rs[i] = kNaN<T>;
            continue;
          }
          values[k] = v;
          const std::uint64_t g = ps[i];
          rs[i] = k >= g ? values[k - g] : kNaN<T>;
          ++k;
        }
      },
      [strict](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps, Range range) {
        const T head = strict ? kNaN<T> : xs[0];
        for (std::size_t i = range.s; i < range.e; ++i) {
          const std::uint64_t g = ps[i];
          rs[i] = i >= g ? xs[i - g] : head;
        }
      });
}

// Bars since the latest true bar of the range; none before the first.
template <class T>
Status ta_barslast(const Context& ctx, std::span<T> r, std::span<const Bool> input) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const Bool> cs) {
        const auto [s, e] = prepare_range(ctx, rs);
        std::size_t i = s;
        for (; i < e && cs[i].byte == 0; ++i) rs[i] = kNaN<T>;
        // Branch-free: a random condition would mispredict every other bar.
        std::size_t latest = i;
        for (; i < e; ++i) {
          const std::size_t keep = std::size_t{0} - (cs[i].byte == 0);  // all ones on a false bar
          latest = (latest & keep) | (i & ~keep);
          rs[i] = count_as<T>(i - latest);
        }
      },
      r, input);
  return {};
}

// Bars since the first true bar of the range; none before it.
template <class T>
Status ta_barssince(const Context& ctx, std::span<T> r, std::span<const Bool> input) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const Bool> cs) {
        const auto [s, e] = prepare_range(ctx, rs);
        std::size_t i = s;
        for (; i < e && cs[i].byte == 0; ++i) rs[i] = kNaN<T>;
        for (const std::size_t first = i; i < e; ++i) rs[i] = count_as<T>(i - first);
      },
      r, input);
  return {};
}

// The run of true bars ending at each bar, counted from the group's first bar
// so that a run begun before the range counts in full.
template <class T>
Status ta_last(const Context& ctx, std::span<T> r, std::span<const Bool> condition) {
  if (auto err = check_lengths(r.size(), condition.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const Bool> cs) {
        const auto [s, e] = prepare_range(ctx, rs);
        // The run at s - 1 is the distance back to the latest false bar.
        std::size_t j = s;
        while (j > 0 && cs[j - 1].byte != 0) --j;
        std::uint64_t run = s - j;
        for (std::size_t i = s; i < e; ++i) {
          run = (run + 1) & (std::uint64_t{0} - (cs[i].byte != 0));  // branch-free reset on a false bar
          rs[i] = count_as<T>(run);
        }
      },
      r, condition);
  return {};
}

#define INSTANTIATE(T)                                                                                     \
  template Status ta_ref<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);              \
  template Status ta_ref_v<T>(const Context&, std::span<T>, std::span<const T>, std::span<const std::uint64_t>); \
  template Status ta_barslast<T>(const Context&, std::span<T>, std::span<const Bool>);                     \
  template Status ta_barssince<T>(const Context&, std::span<T>, std::span<const Bool>);                    \
  template Status ta_last<T>(const Context&, std::span<T>, std::span<const Bool>);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

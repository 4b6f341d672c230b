#include "extremes.hpp"

#include <algorithm>
#include <cstdint>

#include "driver.hpp"
#include "extreme_window.hpp"
#include "ring.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// periods = 0: the expanding window from the start of the range. Without
// NaN-skipping a NaN ends the group's output, since every later window holds it.
template <class T, class Better, class Emit>
void cumulative_extremum(const Context& ctx, std::span<T> r, std::span<const T> x, Range range) {
  bool have = false;
  T best = 0;
  std::size_t at = 0;
  for (std::size_t t = range.s; t < range.e; ++t) {
    const T v = x[t];
    if (!is_nan(v)) {
      if (!have || !Better::keeps(v, best)) {
        best = v;
        at = t;
        have = true;
      }
      r[t] = Emit::emit(t, at, best);
    } else if (ctx.skip_nan()) {
      r[t] = have ? Emit::emit(t, at, best) : kNaN<T>;
    } else {
      std::fill(r.begin() + t, r.begin() + range.e, kNaN<T>);
      return;
    }
  }
}

template <class T, class Better, class Emit>
struct BlockTrack : BlockExtreme<T, Better, Emit::kPositions> {
  BlockTrack(const T* x, std::uint64_t p, bool tables)
      : BlockExtreme<T, Better, Emit::kPositions>(x, p, tables), x_(x), p_(p) {}

  T value(std::size_t i, std::size_t lo) const { return out(i, this->best(lo)); }
  void windows(std::size_t a, std::size_t n) { short_.windows(x_, p_, a, n); }
  T short_value(std::size_t i, std::size_t c) const { return Emit::emit(i, short_.at(c), short_.value(c)); }
  T head_value(std::size_t i) const { return out(i, Short::head(x_, i)); }

 private:
  using Short = ShortExtreme<T, Better, Emit::kPositions>;
  static T out(std::size_t i, Candidate<T, Better, Emit::kPositions> best) {
    if constexpr (Emit::kPositions)
      return Emit::emit(i, best.at, best.v);
    else
      return Emit::emit(i, 0, best.v);
  }

  const T* x_;
  std::uint64_t p_;
  Short short_;
};

// NaN-skipping mode: the window is the last p non-NaN values of the range, so
// the block engine runs on their ranks, reading them from a ring that holds
// the latest p + 1 of them.
template <class T, class Better, class Emit>
void block_skip_nan(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t p, Range range) {
  const bool strict = ctx.strict();
  const std::size_t history = std::min<std::uint64_t>(p, range.e - range.s);
  Ring<T> values(history);
  Ring<std::size_t> positions(history);
  BlockExtreme<T, Better, Emit::kPositions, typename Ring<T>::View> extreme(values.view(), p,
                                                                             p < range.e - range.s);
  std::size_t count = 0;       // non-NaN values recorded
  std::size_t next_block = 0;  // the rank where the next block starts
  for (std::size_t i = range.s; i < range.e; ++i) {
    const T v = x[i];
    if (is_nan(v)) {
      r[i] = kNaN<T>;
      continue;
    }
    values[count] = v;
    positions[count] = i;
    if (count == next_block) {
      extreme.begin_after(count, count > 0);
      next_block = p > SIZE_MAX - count ? SIZE_MAX : count + p;
    } else {
      extreme.push(count);
    }
    ++count;
    // strict: p values on the p consecutive positions ending at i
    if (strict && !(count >= p && i + 1 - positions[count - p] == p)) {
      r[i] = kNaN<T>;
      continue;
    }
    const auto best = extreme.best(count > p ? count - p : 0);
    if constexpr (Emit::kPositions)
      r[i] = Emit::emit(i, positions[best.at], best.v);
    else
      r[i] = Emit::emit(i, 0, best.v);
  }
}

// The working memory of a fixed-window extremum on a slice of `length`:
// `extremes` block engines (with tables when p is below the length), and in the
// NaN-skipping mode the rings of the latest values and their positions.
template <class T, bool Positions>
std::size_t fixed_scratch_bytes(const Context& ctx, std::uint64_t p, std::size_t length, std::size_t extremes) {
  if (p == 0 || length == 0) return 0;
  std::size_t bytes = extremes * BlockExtreme<T, Highest, Positions>::scratch_bytes(p, p < length);
  if (ctx.skip_nan()) {
    const std::size_t history = std::min<std::uint64_t>(p, length);
    bytes += ring_bytes(history, sizeof(T)) + ring_bytes(history, sizeof(std::size_t));
  }
  return bytes;
}

template <class T, class Better, class Emit>
Status run_extremum(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  const std::size_t bytes =
      fixed_scratch_bytes<T, Emit::kPositions>(ctx, periods, longest_slice(ctx, r.size()), 1);
  run_groups_reserved(
      ctx, bytes,
      [&](std::span<T> rs, std::span<const T> xs) {
        const Range range = prepare_range(ctx, rs);
        if (periods == 0) return cumulative_extremum<T, Better, Emit>(ctx, rs, xs, range);
        if (ctx.skip_nan()) return block_skip_nan<T, Better, Emit>(ctx, rs, xs, periods, range);
        BlockTrack<T, Better, Emit> track(xs.data(), periods, periods < xs.size());
        walk_blocks(ctx, rs, xs, periods, range, track);
      },
      r, input);
  return {};
}

// Default mode of the variable window: the walk starts at the group's first
// position; each window's start is applied permanently, so a window never
// reaches back past a start already applied (a NaN position applies none).
// NaN values enter the sliding extreme too: a window holding one gives no
// output, and later windows start past it.
template <class T, class Better, class Emit, bool Strict>
void variable_default(std::span<T> r, std::span<const T> x, std::span<const std::uint64_t> periods, Range range,
                      std::size_t longest) {
  if (range.s >= range.e) return;
  using Best = Candidate<T, Better, Emit::kPositions>;
  const T* xs = x.data();
  const auto at = [xs](std::size_t j) { return Best::of(xs[j], j); };
  SlidingExtreme<T, Better, Emit::kPositions, decltype(at)> extreme(at, longest);
  std::size_t nan_end = 0;  // one past the last NaN seen
  extreme.start(0);
  for (std::size_t t = 0; t < range.s; ++t) {
    if (is_nan(xs[t])) nan_end = t + 1;
    extreme.push(t, 0);
  }
  std::size_t floor = 0;  // the latest window start applied
  for (std::size_t t = range.s; t < range.e; ++t) {
    const bool nan = is_nan(xs[t]);
    nan_end = nan ? t + 1 : nan_end;
    const std::uint64_t w = periods[t];
    // the window [lo, t]: w positions, or all of them from the first when w is 0 or more
    const std::size_t lo = w - 1 < t + 1 ? t + 1 - w : 0;
    floor = nan || lo < floor ? floor : lo;
    extreme.push(t, floor);
    // strict mode writes no window shorter than asked (w = 0 asks for none)
    const bool write = nan_end <= lo && (!Strict || w <= t + 1);
    const Best best = extreme.best(floor);
    if constexpr (Emit::kPositions)
      r[t] = write ? Emit::emit(t, best.at, best.v) : kNaN<T>;
    else
      r[t] = write ? best.v : kNaN<T>;
  }
}

// NaN-skipping mode of the variable window: the window is the last w non-NaN
// values of the range, the sliding extreme runs on their ranks, and rings
// hold the values and positions of the latest ones.
template <class T, class Better, class Emit>
void variable_skip_nan(const Context& ctx, std::span<T> r, std::span<const T> x,
                       std::span<const std::uint64_t> periods, Range range, std::size_t longest) {
  const bool strict = ctx.strict();
  using Best = Candidate<T, Better, Emit::kPositions>;
  Ring<T> values(longest);
  Ring<std::size_t> positions(longest);
  const auto at = [v = values.view(), q = positions.view()](std::size_t rank) { return Best::of(v[rank], q[rank]); };
  SlidingExtreme<T, Better, Emit::kPositions, decltype(at)> extreme(at, longest);
  extreme.start(0);
  std::size_t c = 0;      // non-NaN values recorded
  std::size_t floor = 0;  // the latest window start applied (a rank)
  for (std::size_t t = range.s; t < range.e; ++t) {
    const T v = x[t];
    if (is_nan(v)) {
      r[t] = kNaN<T>;
      continue;
    }
    values[c] = v;
    positions[c] = t;
    ++c;
    const std::uint64_t w = periods[t];
    const std::size_t first = c >= w ? c - w : 0;
    floor = w == 0 || first < floor ? floor : first;
    extreme.push(c - 1, floor);
    if (strict && w > 0 && !(c >= w && t + 1 - positions[first] == w)) {
      r[t] = kNaN<T>;
      continue;
    }
    const Best best = extreme.best(floor);
    if constexpr (Emit::kPositions)
      r[t] = Emit::emit(t, best.at, best.v);
    else
      r[t] = best.v;
  }
}

// Working memory, in 8-byte rings: the table of the sliding extreme (entries
// of up to 16 bytes), and in the NaN-skipping mode the values and positions.
template <class T, class Better, class Emit>
Status run_extremum_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                      std::span<const std::uint64_t> periods) {
  return run_per_position_sized(
      ctx, r, input, periods, [&](auto... a) { variable_skip_nan<T, Better, Emit>(ctx, a...); },
      [&](auto... a) {
        if (ctx.strict())
          variable_default<T, Better, Emit, true>(a...);
        else
          variable_default<T, Better, Emit, false>(a...);
      },
      /*rings=*/ctx.skip_nan() ? 4 : 2);
}

}  // namespace

template <class T>
Status ta_hhv(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return run_extremum<T, Highest, EmitValue>(ctx, r, input, periods);
}
template <class T>
Status ta_llv(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return run_extremum<T, Lowest, EmitValue>(ctx, r, input, periods);
}
template <class T>
Status ta_hhvbars(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return run_extremum<T, Highest, EmitBars>(ctx, r, input, periods);
}
template <class T>
Status ta_llvbars(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return run_extremum<T, Lowest, EmitBars>(ctx, r, input, periods);
}

template <class T>
Status ta_hhv_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> periods) {
  return run_extremum_v<T, Highest, EmitValue>(ctx, r, input, periods);
}
template <class T>
Status ta_llv_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> periods) {
  return run_extremum_v<T, Lowest, EmitValue>(ctx, r, input, periods);
}
template <class T>
Status ta_hhvbars_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                    std::span<const std::uint64_t> periods) {
  return run_extremum_v<T, Highest, EmitBars>(ctx, r, input, periods);
}
template <class T>
Status ta_llvbars_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                    std::span<const std::uint64_t> periods) {
  return run_extremum_v<T, Lowest, EmitBars>(ctx, r, input, periods);
}

namespace {

// The window's highest minus its lowest value.
template <class T>
struct Spread {
  BlockExtreme<T, Highest, false> highest;
  BlockExtreme<T, Lowest, false> lowest;

  void begin(std::size_t block, bool build) {
    highest.begin(block, build);
    lowest.begin(block, build);
  }
  void push(std::size_t i) {
    highest.push(i);
    lowest.push(i);
  }
  void build(std::size_t i) {
    highest.build(i);
    lowest.build(i);
  }
  const T* x;
  std::uint64_t p;
  ShortExtreme<T, Highest, false> short_highest;
  ShortExtreme<T, Lowest, false> short_lowest;

  T value(std::size_t, std::size_t lo) const { return highest.best(lo).v - lowest.best(lo).v; }
  void windows(std::size_t a, std::size_t n) {
    short_highest.windows(x, p, a, n);
    short_lowest.windows(x, p, a, n);
  }
  T short_value(std::size_t, std::size_t c) const { return short_highest.value(c) - short_lowest.value(c); }
  T head_value(std::size_t i) const {
    return ShortExtreme<T, Highest, false>::head(x, i).v - ShortExtreme<T, Lowest, false>::head(x, i).v;
  }
};

}  // namespace

template <class T>
Status ta_min_max_diff(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  // Positional windows in every mode: NaN-skipping does not apply here.
  const Context positional{ctx.start, ctx.end, ctx.groups, ctx.flags & ~FLAG_SKIP_NAN};
  const std::size_t bytes = fixed_scratch_bytes<T, false>(positional, periods, longest_slice(ctx, r.size()), 2);
  run_groups_reserved(
      ctx, bytes,
      [&](std::span<T> rs, std::span<const T> xs) {
        if (periods == 0) return fill_nan(rs);
        const bool tables = periods < xs.size();
        Spread<T> spread{{xs.data(), periods, tables}, {xs.data(), periods, tables}, xs.data(), periods, {}, {}};
        walk_blocks(ctx, rs, xs, periods, prepare_range(ctx, rs), spread);
      },
      r, input);
  return {};
}

#define INSTANTIATE_FIXED(T, name) \
  template Status name<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
#define INSTANTIATE_VARIABLE(T, name) \
  template Status name<T>(const Context&, std::span<T>, std::span<const T>, std::span<const std::uint64_t>);
#define INSTANTIATE(T)                                                                            \
  INSTANTIATE_FIXED(T, ta_hhv) INSTANTIATE_FIXED(T, ta_llv) INSTANTIATE_FIXED(T, ta_hhvbars)      \
  INSTANTIATE_FIXED(T, ta_llvbars) INSTANTIATE_VARIABLE(T, ta_hhv_v) INSTANTIATE_VARIABLE(T, ta_llv_v) \
  INSTANTIATE_VARIABLE(T, ta_hhvbars_v) INSTANTIATE_VARIABLE(T, ta_llvbars_v)
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE
#undef INSTANTIATE_VARIABLE
#undef INSTANTIATE_FIXED

template Status ta_min_max_diff<float>(const Context&, std::span<float>, std::span<const float>, std::uint64_t);
template Status ta_min_max_diff<double>(const Context&, std::span<double>, std::span<const double>, std::uint64_t);

}  // namespace quorbel::algo

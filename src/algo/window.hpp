#pragma once
// The window modes, written once for every rolling kernel.
//
// A kernel describes its running statistic as a small state type:
//   bool enter(j)   position j joins the window; true when it counts as missing
//                   (the state ignores a missing value, or treats it its own way)
//   bool leave(j)   position j leaves; true when it was counted as missing
//   T value(i, n)   the output at position i for a window of n values
//   static constexpr bool kScansWindow = true;   (optional) when a step costs
//                   O(window), e.g. value() rescans it: the walkers then ask
//                   for a stop (Ctrl-C) at a coarse grain. O(1) states must
//                   not: a call in their loop costs up to 2x.
// and the walkers below decide which positions form the window, keep the count
// of missing positions and write the output or NaN.
//
// Default mode: the positional window i-p+1 .. i, pre-loaded with the values
// just before the computation range; any missing value suppresses the output.
// Strict mode adds that the window must be complete. NaN-skipping mode: the
// window is the last p valid entries from the start of the range on, where an
// entry is valid when its value is not NaN (`NotNan`) or, for statistics of
// two series, when neither value of the pair is NaN (`PairNotNan`).
//
// In every mode the state sees the entries of its window enter in order, so a
// state can keep a `FlatRun` (below) to recognise windows of equal values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "context.hpp"
#include "driver.hpp"
#include "error.hpp"
#include "lanes.hpp"
#include "ring.hpp"
#include "scratch.hpp"
#include "types.hpp"

namespace quorbel::algo {

struct WindowRule {
  // Only complete windows produce output, whatever the flags say.
  bool full_only = false;
  // Default mode writes complete windows only, as strict mode does; the
  // NaN-skipping modes are unaffected.
  bool full_positional = false;
  // NaN-skipping mode: the fewest values a window needs to produce output.
  std::size_t min_values = 1;
  // NaN-skipping mode: the values the left edge passes leave before the
  // entering value enters (the default is enter first, then leave).
  bool leave_first = false;
};

// Statistics of a sample (variance, covariance, regression): the default mode
// writes complete windows only, the NaN-skipping mode windows of two or more.
inline constexpr WindowRule kSampleWindow{.full_positional = true, .min_values = 2};

// Validity of an entry: its value is not NaN.
template <class T>
struct NotNan {
  std::span<const T> x;
  bool operator()(std::size_t j) const { return !is_nan(x[j]); }
};

// Validity of a pair: neither value is NaN; a pair with one NaN is missing in
// both series.
template <class T>
struct PairNotNan {
  std::span<const T> x;
  std::span<const T> y;
  bool operator()(std::size_t j) const { return !is_nan(x[j]) && !is_nan(y[j]); }
};

// The flat-window detector: the run length of exactly equal values among the
// values fed so far. Feed it every value that enters the window, in order
// (never a missing one); then the latest n >= 2 values are all equal, and
// finite, exactly when flat(n). O(1) per value: one comparison and a
// conditional move.
//
// Running sums keep rounding residue after varied values have passed through
// them, so a window of equal values does not reliably give a zero spread from
// the sums; statistics ask the detector and answer flat windows exactly.
// A run of infinities is not flat: their spread is undefined, not 0 (all the
// run's values equal the last one, so finiteness is asked of that one only).
template <class T>
struct FlatRun {
  T last = kNaN<T>;
  std::size_t run = 0;

  void feed(T v) {
    // equal neighbours are rare: keep the common path straight
    run = __builtin_expect(v == last, 0) ? run + 1 : 1;
    last = v;
  }
  bool flat(std::size_t n) const { return run >= n && last - last == T(0); }
};

// The flat-window detector of a vector of lanes, for groups side by side in
// the positional modes (lanes.hpp): FlatRun's test from the number of the
// feed that started each lane's run, so that the loop-carried step is one
// select rather than an addition and a select. Counts are kept in the
// element type, exact for the groups the lanes take. A NaN is fed as the +0
// the lanes carry in its place: a window holding a NaN is never written in
// these modes, and for a window without one, its run still covers the window
// exactly when the window's values are all equal.
template <class L>
struct FlatRunLanes {
  using T = typename L::Value;
  using V = typename L::V;
  using M = typename L::M;
  V last = L::all(kNaN<T>);
  V since{};  // the number of the feed that started the run
  T fed = 0;  // feeds so far

  void feed(V v) {
    fed += 1;
    since = v == last ? since : L::all(fed);
    last = v;
  }
  M flat(std::size_t n) const { return (fed - since + T(1) >= static_cast<T>(n)) & (last - last == T(0)); }
};

// Running sum and sum of squares of the window's values (a missing value is
// skipped), with the flat-window detector fed: the state the variance family
// and the Sharpe ratio share; each adds how it turns the sums into a value.
template <class T>
struct SquareSums {
  const T* x;
  T s1 = 0;
  T s2 = 0;
  FlatRun<T> flat{};

  bool enter(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    s1 += v;
    s2 += v * v;
    flat.feed(v);
    return false;
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    s1 -= v;
    s2 -= v * v;
    return false;
  }
};

// The left edge of the NaN-skipping window and the number of valid entries in
// it, validity being `Valid` (NotNan, PairNotNan). The edge only moves
// forward, so a whole walk costs O(n).
template <class Valid>
struct ValidEdge {
  Valid valid;
  std::size_t left;
  std::size_t count = 0;

  // Moves the window to end at position i. `on_leave(j)` is called, in
  // increasing order, for every valid position the left edge passes.
  template <class OnLeave>
  void advance(std::size_t i, std::uint64_t p, OnLeave&& on_leave) {
    if (valid(i)) ++count;
    while (count > p) {
      if (valid(left)) {
        --count;
        on_leave(left);
      }
      ++left;
    }
    while (left <= i && !valid(left)) ++left;
  }

  // The window ends at i and holds exactly p values on p consecutive positions.
  bool complete(std::size_t i, std::uint64_t p) const { return count == p && i + 1 - left == p; }
};

template <class T>
using SkipNanEdge = ValidEdge<NotNan<T>>;

// The positions [s, e) a kernel computes, with everything outside already NaN.
struct Range {
  std::size_t s;
  std::size_t e;
};

template <class T>
Range prepare_range(const Context& ctx, std::span<T> r) {
  const std::size_t n = r.size();
  const std::size_t s = ctx.start_at(n);
  const std::size_t e = std::max(s, ctx.end_at(n));
  std::fill(r.begin(), r.begin() + s, kNaN<T>);
  std::fill(r.begin() + e, r.end(), kNaN<T>);
  return {s, e};
}

// Fills with one value; a one-byte value (a bool) as a memset, which the
// compiler does not make of a loop over a struct.
template <class R>
void fill_with(std::span<R> r, R value) {
  if constexpr (sizeof(R) == 1 && std::is_trivially_copyable_v<R>) {
    unsigned char byte;
    std::memcpy(&byte, &value, 1);
    std::memset(r.data(), byte, r.size());
  } else {
    std::fill(r.begin(), r.end(), value);
  }
}

// The same for any result type, with `outside` written around the range (a
// boolean result is false there).
template <class R>
Range prepare_range(const Context& ctx, std::span<R> r, R outside) {
  const std::size_t n = r.size();
  const std::size_t s = ctx.start_at(n);
  const std::size_t e = std::max(s, ctx.end_at(n));
  fill_with(r.first(s), outside);
  fill_with(r.subspan(e), outside);
  return {s, e};
}

template <class State>
inline constexpr bool scans_window = requires { requires State::kScansWindow; };

// A state that runs several groups side by side (SideBySide below) counts
// the missing values per lane and writes its rows itself.
template <class State>
inline constexpr bool side_by_side = requires { requires State::kSideBySide; };

template <class State>
struct MissingCount {
  using type = std::int64_t;
};
template <class State>
  requires side_by_side<State>
struct MissingCount<State> {
  using type = typename State::Count;
};

// Writes the output at position i: the state's value when no value of the
// window is missing and `write` holds, NaN otherwise.
template <class T, class State, class Count>
[[gnu::always_inline]] inline void put_value(std::span<T> r, std::size_t i, State& st, const Count& missing, bool write,
                                             std::size_t n) {
  if constexpr (side_by_side<State>)
    st.put(i, missing, write, n);
  else
    r[i] = missing == 0 && write ? st.value(i, n) : kNaN<T>;
}

// Default and strict mode.
template <class T, class State>
void walk_positional(const Context& ctx, std::span<T> r, std::uint64_t p, State& st, Range range,
                     WindowRule rule) {
  const auto [s, e] = range;
  const bool partial = !rule.full_only && !rule.full_positional && !ctx.strict();
  typename MissingCount<State>::type missing{};
  [[maybe_unused]] StopCheck stop;
  for (std::size_t j = s - std::min<std::uint64_t>(s, p); j < s; ++j) missing += st.enter(j);
  // Until the window is full nothing leaves; from then on one value leaves
  // per step. Two loops keep both free of the test.
  const auto filling = static_cast<std::size_t>(std::clamp<std::uint64_t>(p, s, e));
  std::size_t i = s;
  for (; i < filling; ++i) {
    if constexpr (scans_window<State>)
      if (stop(p < kStopWork ? p + 1 : kStopWork)) return;  // p + 1 wraps for the largest p
    missing += st.enter(i);
    put_value(r, i, st, missing, partial || i + 1 >= p, i + 1);
  }
  for (; i < e; ++i) {
    if constexpr (scans_window<State>)
      if (stop(p + 1)) return;
    missing += st.enter(i);
    missing -= st.leave(i - p);
    put_value(r, i, st, missing, true, p);
  }
}

// Groups side by side in the positional modes: the window state of kBundle<T>
// group slices of `stride` elements each (rows of r and x), a vector of lanes
// at a time. The family's lane update `U` states only the arithmetic of one
// vector of lanes:
//   void enter(V v, M nan)  v joins the window: its value, +0 where NaN
//   void leave(V v, M nan)  v leaves, the same way
//   V value(std::size_t n)  the output for a window of n values
// The update must give each lane exactly the result of its group's own
// state: a NaN counts as missing, and adding +0 in its place must leave the
// state as skipping the NaN would.
template <class L, class U>
struct SideBySide {
  static constexpr bool kSideBySide = true;
  using T = typename L::Value;
  using V = typename L::V;
  using Count = LaneCounts<L>;
  T* r;
  const T* x;
  std::size_t stride;
  U u[L::vectors];

  template <bool Enter>
  [[gnu::always_inline]] Count take(std::size_t j) {
    Count missing;
    for (std::size_t m = 0; m < L::vectors; ++m) {
      const V v = L::load(x + m * L::size * stride, stride, j);
      const auto nan = v != v;
      if constexpr (Enter)
        u[m].enter(nan ? V{} : v, nan);
      else
        u[m].leave(nan ? V{} : v, nan);
      missing.c[m] = nan ? L::all(1) : V{};
    }
    return missing;
  }
  Count enter(std::size_t j) { return take<true>(j); }
  Count leave(std::size_t j) { return take<false>(j); }
  void put(std::size_t i, const Count& missing, bool write, std::size_t n) {
    const V nan = L::all(kNaN<T>);
    for (std::size_t m = 0; m < L::vectors; ++m) {
      const V v = write ? (missing.c[m] == 0 ? u[m].value(n) : nan) : nan;
      L::store(r + m * L::size * stride, stride, i, v);
    }
  }
};

// The default or strict mode over kBundle<T> group slices of `length`
// elements each, laid out back to back from r and x, side by side in lanes L,
// every vector of lanes starting from the update `start`.
template <class L, class T, class U>
[[gnu::always_inline]] inline void walk_side_by_side(const Context& ctx, T* r, const T* x, std::size_t length,
                                                     std::uint64_t p, const U& start, WindowRule rule = {}) {
  Range range{};
  for (std::size_t k = 0; k < kBundle<T>; ++k) range = prepare_range(ctx, std::span<T>(r + k * length, length));
  SideBySide<L, U> st{r, x, length, {}};
  for (U& u : st.u) u = start;
  walk_positional(ctx, std::span<T>(r, length), p, st, range, rule);
}

// NaN-skipping and strict NaN-skipping mode over the entries `valid` accepts.
// The entering value is added before the values passed by the left edge are
// removed, unless the rule says otherwise.
template <class T, class Valid, class State>
void walk_skip_missing(const Context& ctx, std::span<T> r, Valid valid, std::uint64_t p, State& st,
                       Range range, WindowRule rule) {
  const auto [s, e] = range;
  const bool strict = ctx.strict();
  const bool need_full = strict || rule.full_only;
  ValidEdge<Valid> edge{valid, s};
  [[maybe_unused]] StopCheck stop;
  for (std::size_t i = s; i < e; ++i) {
    if constexpr (scans_window<State>)
      if (stop(p < kStopWork ? p + 1 : kStopWork)) return;  // p + 1 wraps for the largest p
    const bool present = valid(i);
    if (present && !rule.leave_first) st.enter(i);
    edge.advance(i, p, [&](std::size_t j) { st.leave(j); });
    if (present && rule.leave_first) st.enter(i);
    const bool write = present && edge.count >= rule.min_values && (!need_full || edge.count == p) &&
                       (!strict || edge.complete(i, p));
    r[i] = write ? st.value(i, edge.count) : kNaN<T>;
  }
}

template <class T, class State>
void walk_skip_nan(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t p,
                   State& st, Range range, WindowRule rule) {
  walk_skip_missing(ctx, r, NotNan<T>{x}, p, st, range, rule);
}

// The cumulative window of the running aggregates (periods = 0): `add(j)`
// takes position j into the aggregate and says whether it took it; from the
// first position taken on, every position gets the aggregate.
template <class T, class Add, class Value>
void walk_cumulative(std::span<T> r, Range range, Add&& add, Value&& value) {
  bool any = false;
  for (std::size_t i = range.s; i < range.e; ++i) {
    any = add(i) || any;
    r[i] = any ? value() : kNaN<T>;
  }
}

// Counting windows: the number of bars of a window where a predicate holds
// (a true condition, a false one, a NaN value). The window of length p at bar
// i is max(origin, i-p+1) .. i; it reaches before the range, pre-loaded from
// max(origin, s-p), and `origin` is the group's first bar unless the rule
// says the range's start. A huge p is a cumulative count: nothing is sized by
// it and nothing overflows. Counts are 64-bit, exact for any slice length.
struct CountRule {
  // Partial windows (i < p-1) get `none` instead of a result.
  bool full_only = false;
  // The window never reaches before the start of the range.
  bool from_start = false;
};

// A count of bars as a float. Counts stay below 2^63 (they count array
// elements), where the signed conversion, one instruction, is exact; the
// unsigned one costs a test and a branch.
template <class T>
T count_as(std::uint64_t count) {
  return static_cast<T>(static_cast<std::int64_t>(count));
}

// The predicate "the condition byte at j is non-zero" (Set) or "is zero", and
// the output "the count is zero" (Zero) or "is not", as a boolean result.
// Together they are the windows of `all` and `any`, which the counting walker
// runs 16 bars at a time.
template <bool Set>
struct ConditionIs {
  const Bool* c;
  std::uint64_t operator()(std::size_t j) const { return (c[j].byte != 0) == Set; }
};
template <bool Zero>
struct CountIsZero {
  Bool operator()(std::uint64_t count) const { return Bool{static_cast<std::uint8_t>((count == 0) == Zero)}; }
};

namespace detail {

template <class F>
inline constexpr int kConditionKind = 0;  // 0: any predicate; 1: a set byte; 2: a zero byte
template <>
inline constexpr int kConditionKind<ConditionIs<true>> = 1;
template <>
inline constexpr int kConditionKind<ConditionIs<false>> = 2;
template <class F>
inline constexpr int kZeroTestKind = 0;  // 0: any output; 1: count is zero; 2: count is not zero
template <>
inline constexpr int kZeroTestKind<CountIsZero<true>> = 1;
template <>
inline constexpr int kZeroTestKind<CountIsZero<false>> = 2;

// Full windows of p <= 64 bars (i >= p), 64 bars at a time, over condition
// bytes: the bars where some bar of the window is set (Set) or zero, inverted
// when Zero asks for "no bar". Returns the first bar not done (i when the
// processor or p does not allow it). window.cpp.
std::size_t short_window_blocks(Bool* r, const Bool* c, std::size_t i, std::size_t e, std::uint64_t p, bool set,
                                bool zero);

#if defined(__SSE2__)
// Full windows of bars i .. e-1 (all with i >= p), 16 at a time: the count's
// changes (entering minus leaving bar) are summed within the block by four
// shifted adds, and each bar's count is zero where that running change equals
// -count. Returns the first bar not done; `count` is the count before it.
template <bool Set, bool Zero>
std::size_t count_zero_blocks(Bool* r, const Bool* c, std::size_t i, std::size_t e, std::uint64_t p,
                              std::uint64_t& count) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  for (; e - i >= 16; i += 16) {
    const __m128i in = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), zero);
    const __m128i out = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i - p)), zero);
    // -1 marks a zero byte: a set byte holds 1 + mark, a zero byte -mark
    __m128i d = Set ? _mm_sub_epi8(in, out) : _mm_sub_epi8(out, in);
    d = _mm_add_epi8(d, _mm_slli_si128(d, 1));
    d = _mm_add_epi8(d, _mm_slli_si128(d, 2));
    d = _mm_add_epi8(d, _mm_slli_si128(d, 4));
    d = _mm_add_epi8(d, _mm_slli_si128(d, 8));  // within -16 .. 16
    // A count above 16 cannot reach zero in the block; -127 matches no change.
    const auto target = static_cast<std::int8_t>(-static_cast<int>(std::min<std::uint64_t>(count, 127)));
    const __m128i is_zero = _mm_cmpeq_epi8(d, _mm_set1_epi8(target));
    const __m128i res = Zero ? _mm_and_si128(is_zero, one) : _mm_andnot_si128(is_zero, one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + i), res);
    count += static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(_mm_extract_epi16(d, 7) >> 8)));
  }
  return i;
}
#endif

}  // namespace detail

// Writes `out(count)` or `none` at every bar of the range. `holds(j)` is 0 or 1.
template <class R, class Holds, class Out>
void walk_count(std::span<R> r, Range range, std::uint64_t p, CountRule rule, R none, Holds&& holds,
                Out&& out) {
  const auto [s, e] = range;
  const std::size_t origin = rule.from_start ? s : 0;
  std::uint64_t count = 0;
  for (std::size_t j = s - std::min<std::uint64_t>(s - origin, p); j < s; ++j) count += holds(j);
  // Bars whose window has not yet reached its full length: nothing leaves.
  const std::size_t growing = static_cast<std::size_t>(std::min<std::uint64_t>(e - origin, p)) + origin;
  std::size_t i = s;
  for (; i < growing; ++i) {
    count += holds(i);
    r[i] = !rule.full_only || i + 1 - origin >= p ? out(count) : none;
  }
#if defined(__SSE2__)
  constexpr int kCondition = detail::kConditionKind<std::remove_cvref_t<Holds>>;
  constexpr int kZeroTest = detail::kZeroTestKind<std::remove_cvref_t<Out>>;
  if constexpr (kCondition != 0 && kZeroTest != 0) {
    const std::size_t done = detail::short_window_blocks(r.data(), holds.c, i, e, p, kCondition == 1, kZeroTest == 1);
    if (done > i) {
      // the count of the (full) window ending at done - 1, for the rest
      count = 0;
      for (std::size_t j = done - p; j < done; ++j) count += holds(j);
      i = done;
    }
    i = detail::count_zero_blocks<kCondition == 1, kZeroTest == 1>(r.data(), holds.c, i, e, p, count);
  }
#endif
  for (; i < e; ++i) {
    count += holds(i);
    count -= holds(i - p);
    r[i] = out(count);
  }
}

// Runs a rolling statistic over one group slice in the mode the flags select,
// for a window length p >= 1.
template <class T, class State>
void run_window(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t p, State& st,
                WindowRule rule = {}) {
  const Range range = prepare_range(ctx, r);
  if (ctx.skip_nan())
    walk_skip_nan(ctx, r, x, p, st, range, rule);
  else
    walk_positional(ctx, r, p, st, range, rule);
}

// Runs a kernel over every group slice of a call: `one(rs, xs)` computes one
// slice in any mode; in the positional modes `lanes(r, x, length)` computes
// kBundle<T> slices of equal length, back to back from r and x, side by side
// (all group slices but possibly the last have the same length).
template <class T, class One, class Side>
void run_groups_side_by_side(const Context& ctx, std::span<T> r, std::span<const T> x, One&& one, Side&& lanes) {
  constexpr std::size_t K = kBundle<T>;
  if (ctx.skip_nan() || chunk_size(ctx, r.size()) >= kLaneCountMax<T>) return run_groups(ctx, one, r, x);
  for_each_group_side_by_side<K>(ctx, r.size(), [&](std::size_t offset, std::size_t length, std::size_t count) {
    if (count == K)
      lanes(r.data() + offset, x.data() + offset, length);
    else
      one(r.subspan(offset, length), x.subspan(offset, length));
  });
}

// The same for a statistic of the pairs (x[j], y[j]): in the NaN-skipping
// modes the window is the last p pairs with neither value NaN. The state's
// enter/leave report a pair with a NaN as missing.
template <class T, class State>
void run_pair_window(const Context& ctx, std::span<T> r, std::span<const T> x, std::span<const T> y,
                     std::uint64_t p, State& st, WindowRule rule = {}) {
  const Range range = prepare_range(ctx, r);
  if (ctx.skip_nan())
    walk_skip_missing(ctx, r, PairNotNan<T>{x, y}, p, st, range, rule);
  else
    walk_positional(ctx, r, p, st, range, rule);
}

// The NaN-skipping window that looks back past the start of the range and is
// summed afresh at every position (the benchmark metrics): at a valid
// position i, the last p valid entries of the group slice up to i, history
// before the range included. Strict mode needs p entries on the p positions
// i-p+1 .. i. A window whose `flat` series holds p >= 2 equal finite values
// (a constant benchmark, constant returns) writes nothing.
//
// The outputs are independent, so the positions are cut into blocks that the
// pool shares out. A block gathers the valid entries, from the p-th before it
// on, into contiguous arrays: the window of the c-th gathered entry is then
// the min(c + 1, p) entries ending at c, and consecutive entries have
// consecutive windows, which the state sums several at a time. The state
// provides
//   const T* flat                          the series whose flat windows are skipped
//   State::Block(st, capacity)             per-task arrays (ScratchArray)
//   void gather(m, j)                      slot m holds entry j (j may be invalid:
//                                          the slot is then overwritten)
//   void values(c, m, p, T* out)           out[k] for the windows of slots c+k,
//                                          k < m <= kBackLanes
// Working memory: back_window_bytes() per task that can run at once, reserved
// by the caller (TaskBlocks) before anything is written.
inline constexpr std::size_t kBackLanes = 16;

// Gathered entries a block can hold.
inline std::size_t back_window_entries(const Context& ctx, std::size_t n, std::uint64_t p) {
  const std::size_t longest = longest_slice(ctx, n);
  return static_cast<std::size_t>(std::min<std::uint64_t>(p, longest)) + std::min(longest, kPositionBlock) + 1;
}
// Bytes a block needs beside the state's arrays: positions and flat runs.
inline std::size_t back_window_bytes(std::size_t entries) { return 2 * array_bytes(entries, sizeof(std::size_t)); }

template <class T, class Valid, class State>
void walk_back_valid(const Context& ctx, std::span<T> r, Valid valid, std::uint64_t p, const State& st, Range range,
                     std::size_t min_values, TaskBlocks& blocks) {
  const bool strict = ctx.strict();
  const std::size_t cost = static_cast<std::size_t>(std::min<std::uint64_t>(p, kTaskWork));
  for_each_block(range.s, range.e, cost, [&](std::size_t b, std::size_t e) {
    TaskBlocks::Lease lease(blocks);
    // History: the last p valid entries before the block.
    std::size_t first = b;
    for (std::uint64_t found = 0; first > 0 && found < p;) found += valid(--first);
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(p, b)) + (e - b) + 1;
    ScratchArray<std::size_t> pos(capacity);
    ScratchArray<std::size_t> run(capacity);  // equal flat values ending at each slot
    typename State::Block block(st, capacity);
    const T* flat = st.flat;
    // Every entry is written to the next slot, which only a valid one keeps:
    // no branch on the pattern of NaNs.
    std::size_t m = 0;
    const auto gather = [&](std::size_t j) {
      pos[m] = j;
      block.gather(m, j);
      run[m] = m > 0 && flat[j] == flat[pos[m - 1]] ? run[m - 1] + 1 : 1;
      m += valid(j);
    };
    for (std::size_t j = first; j < b; ++j) gather(j);
    const std::size_t history = m;
    for (std::size_t j = b; j < e; ++j) {
      r[j] = kNaN<T>;
      gather(j);
    }
    StopCheck stop;
    for (std::size_t c = history; c < m; c += kBackLanes) {
      const std::size_t k_max = std::min(kBackLanes, m - c);
      if (stop(k_max * cost)) return;
      T out[kBackLanes];
      block.values(c, k_max, p, out);
      for (std::size_t k = 0; k < k_max; ++k) {
        const std::size_t slot = c + k;
        const std::size_t i = pos[slot];
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(slot + 1, p));
        const T last = flat[i];
        const bool is_flat = count >= 2 && run[slot] >= count && last - last == T(0);
        const bool write = count >= min_values && !is_flat &&
                           (!strict || (count == p && pos[slot + 1 - count] + p == i + 1));
        r[i] = write ? out[k] : kNaN<T>;
      }
    }
  });
}

// The longest history a per-position window can use over positions [s, e):
// at most periods[t], and no more than the `available(t)` values before it,
// which must not shrink as t grows. So where the longest period of a stretch
// is no more than what its first position has available, the periods are the
// windows and the stretch takes a plain maximum; only the others (the first
// positions of a group, mostly) apply the cap position by position.
template <class Available>
std::size_t longest_window(std::span<const std::uint64_t> periods, std::size_t s, std::size_t e,
                           Available&& available) {
  constexpr std::size_t kStretch = 1024;
  std::size_t most = 0;
  for (std::size_t a = s; a < e;) {
    const std::size_t b = a + std::min(kStretch, e - a);
    // four running maxima: one would be a chain of dependent selects
    std::uint64_t m[4] = {0, 0, 0, 0};
    std::size_t t = a;
    for (; b - t >= 4; t += 4)
      for (std::size_t k = 0; k < 4; ++k) m[k] = std::max(m[k], periods[t + k]);
    for (; t < b; ++t) m[0] = std::max(m[0], periods[t]);
    std::uint64_t longest = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    if (longest > available(a)) {
      longest = 0;
      for (t = a; t < b; ++t) longest = std::max<std::uint64_t>(longest, std::min<std::uint64_t>(periods[t], available(t)));
    }
    most = std::max<std::size_t>(most, longest);
    a = b;
  }
  return most;
}

// run_groups for kernels that allocate working memory: `bytes` per slice (the
// need of the longest one) is reserved before anything is written, one block
// per slice that may run at once, so that a failed allocation leaves the
// result untouched. Rings and ScratchArrays a slice constructs are carved
// from its block.
template <class Kernel, class First, class... Rest>
void run_groups_reserved_costed(const Context& ctx, std::size_t cost, std::size_t bytes, Kernel&& kernel, First first,
                                Rest... rest) {
  TaskBlocks blocks(bytes ? concurrent_groups(ctx, first.size(), cost) : 0, bytes);
  run_groups_costed(
      ctx, cost,
      [&](First f, Rest... more) {
        TaskBlocks::Lease lease(blocks);
        kernel(f, more...);
      },
      first, rest...);
}

template <class Kernel, class First, class... Rest>
void run_groups_reserved(const Context& ctx, std::size_t bytes, Kernel&& kernel, First first, Rest... rest) {
  run_groups_reserved_costed(ctx, 1, bytes, kernel, first, rest...);
}

// A window whose length is read per position from `periods`: checks the
// lengths, then runs `skip_nan(r, x, periods, range, longest)` or
// `positional(...)` on every group slice, as the flags select, with the
// slice's range prepared; `longest` bounds the history any window of the call
// uses, for sizing buffers.
//
// The kernels keep up to `rings` rings (8-byte entries) as long as `longest`.
// Their memory is reserved before anything is written, one block per slice
// that may run at once, so that a failed allocation leaves the result
// untouched.
template <class T, class SkipNan, class Positional>
Status run_per_position_sized(const Context& ctx, std::span<T> r, std::span<const T> input,
                              std::span<const std::uint64_t> periods, SkipNan&& skip_nan, Positional&& positional,
                              std::size_t rings) {
  if (auto err = check_lengths(r.size(), input.size(), periods.size())) return err;
  const bool skip = ctx.skip_nan();
  const std::size_t history = most_per_group(ctx, r.size(), [&](std::size_t offset, std::size_t length) {
    const std::size_t s = ctx.start_at(length);
    const std::size_t e = std::max(s, ctx.end_at(length));
    // the default mode reaches back to the slice's start, the NaN-skipping one to the range's
    const std::size_t before = skip ? s : 0;
    return longest_window(periods.subspan(offset, length), s, e, [&](std::size_t t) { return t + 1 - before; });
  });
  run_groups_reserved(
      ctx, rings * ring_bytes(history, 8),
      [&](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps) {
        const Range range = prepare_range(ctx, rs);
        if (skip)
          skip_nan(rs, xs, ps, range, history);
        else
          positional(rs, xs, ps, range, history);
      },
      r, input, periods);
  return {};
}

// The same for kernels that size their rings themselves.
template <class T, class SkipNan, class Positional>
Status run_per_position(const Context& ctx, std::span<T> r, std::span<const T> input,
                        std::span<const std::uint64_t> periods, SkipNan&& skip_nan, Positional&& positional,
                        std::size_t rings = 3) {
  return run_per_position_sized(
      ctx, r, input, periods,
      [&](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps, Range range, std::size_t) {
        skip_nan(rs, xs, ps, range);
      },
      [&](std::span<T> rs, std::span<const T> xs, std::span<const std::uint64_t> ps, Range range, std::size_t) {
        positional(rs, xs, ps, range);
      },
      rings);
}

}  // namespace quorbel::algo

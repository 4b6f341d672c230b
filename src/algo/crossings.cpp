#include "crossings.hpp"

#include <algorithm>

#include "driver.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// The relation that must hold before the crossing and the one at it. Both are
// ordered comparisons, false for a pair with a NaN, so neither needs a
// separate validity test.
struct Upwards {
  static bool before(double a, double b) { return a < b; }
  static bool at(double a, double b) { return a >= b; }
};
struct Downwards {
  static bool before(double a, double b) { return a > b; }
  static bool at(double a, double b) { return a <= b; }
};

inline Bool to_bool(bool v) { return Bool{static_cast<std::uint8_t>(v)}; }

template <class Dir>
void cross_kernel(const Context& ctx, std::span<Bool> r, std::span<const double> as, std::span<const double> bs) {
  const auto [s, e] = prepare_range(ctx, r, Bool{0});
  const double* a = as.data();
  const double* b = bs.data();
  if (!ctx.skip_nan()) {
    // The previous bar may lie before the range; a group's first bar has none.
    if (s == 0 && e > 0) r[0] = Bool{0};
    for (std::size_t i = std::max<std::size_t>(s, 1); i < e; ++i)
      r[i] = to_bool(Dir::at(a[i], b[i]) & Dir::before(a[i - 1], b[i - 1]));
    return;
  }
  // The previous bar is the previous valid pair inside the range: the left end
  // of the window of the last two valid pairs.
  ValidEdge<PairNotNan<double>> edge{{as, bs}, s};
  for (std::size_t i = s; i < e; ++i) {
    edge.advance(i, 2, [](std::size_t) {});
    // An empty window has its edge one past i; never read there.
    const std::size_t prev = std::min(edge.left, i);
    r[i] = to_bool(Dir::at(a[i], b[i]) & (edge.count == 2) & Dir::before(a[prev], b[prev]));
  }
}

// A crossing preceded by at least n bars on the other side. `run` counts the
// consecutive bars where `before` held; it never exceeds the slice length, so
// any n is safe.
template <class Dir>
void long_cross_kernel(const Context& ctx, std::span<Bool> r, std::span<const double> as,
                       std::span<const double> bs, std::uint64_t n) {
  const auto [s, e] = prepare_range(ctx, r, Bool{0});
  const double* a = as.data();
  const double* b = bs.data();
  std::uint64_t run = 0;
  if (!ctx.skip_nan()) {
    // Any bar that is not `before` (a NaN included) breaks the run, and only
    // the last n bars before the range can matter.
    for (std::size_t j = s - std::min<std::uint64_t>(s, n); j < s; ++j)
      run = Dir::before(a[j], b[j]) ? run + 1 : 0;
    for (std::size_t i = s; i < e; ++i) {
      r[i] = to_bool(Dir::at(a[i], b[i]) & (run >= n));
      run = Dir::before(a[i], b[i]) ? run + 1 : 0;
    }
    return;
  }
  // Pairs with a NaN are invisible: they neither extend nor break the run.
  const PairNotNan<double> valid{as, bs};
  for (std::size_t i = s; i < e; ++i) {
    r[i] = to_bool(Dir::at(a[i], b[i]) & (run >= n));
    const std::uint64_t kept = valid(i) ? 0 : run;
    run = Dir::before(a[i], b[i]) ? run + 1 : kept;
  }
}

template <class Dir>
Status cross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b) {
  if (auto err = check_lengths(r.size(), a.size(), b.size())) return err;
  run_groups(ctx, [&](std::span<Bool> rs, std::span<const double> as, std::span<const double> bs) {
    cross_kernel<Dir>(ctx, rs, as, bs);
  }, r, a, b);
  return {};
}

template <class Dir>
Status long_cross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b,
                  std::uint64_t n) {
  if (auto err = check_lengths(r.size(), a.size(), b.size())) return err;
  run_groups(ctx, [&](std::span<Bool> rs, std::span<const double> as, std::span<const double> bs) {
    long_cross_kernel<Dir>(ctx, rs, as, bs, n);
  }, r, a, b);
  return {};
}

}  // namespace

Status ta_cross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b) {
  return cross<Upwards>(ctx, r, a, b);
}

Status ta_rcross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b) {
  return cross<Downwards>(ctx, r, a, b);
}

Status ta_longcross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b,
                    std::uint64_t n) {
  return long_cross<Upwards>(ctx, r, a, b, n);
}

Status ta_rlongcross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b,
                     std::uint64_t n) {
  return long_cross<Downwards>(ctx, r, a, b, n);
}

}  // namespace quorbel::algo

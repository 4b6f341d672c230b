#include "cross_section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "grid.hpp"
#include "ordered.hpp"
#include "rank.hpp"
#include "types.hpp"
#include "variance.hpp"

namespace quorbel::algo {

namespace {

// A cross-section's sort costs about this many plain passes.
constexpr std::size_t kSortCost = 16;

template <class T>
using Entry = Placed<typename OrderedFloat<T>::Key>;

// A task's room for sorting cross-sections of G groups.
template <class T>
struct Sorting {
  std::size_t groups;
  ScratchArray<Entry<T>> entries;
  ScratchArray<Entry<T>> spare;
  explicit Sorting(std::size_t G) : groups(G), entries(G), spare(G) {}
  static std::size_t bytes(std::size_t G) { return 2 * array_bytes(G, sizeof(Entry<T>)); }
  std::span<Entry<T>> sorted() const { return {entries.data(), groups}; }
};

// Sorts the cross-section `x` into `work.sorted()` in NaN-first order, equal
// values in group order; returns the number of leading NaN entries.
template <class T>
std::size_t sort_cross_section(std::span<const T> x, Sorting<T>& work) {
  const auto sorted = work.sorted();
  std::size_t nans = 0;
  for (std::size_t g = 0; g < x.size(); ++g) {
    const OrderedFloat<T> v(x[g]);
    nans += v.is_nan();
    sorted[g] = {v.key, static_cast<std::uint32_t>(g)};
  }
  sort_by_key(sorted, work.spare.data(), [](const Entry<T>& e) { return e.key; });
  return nans;
}

template <class T>
auto same_key(std::span<const Entry<T>> sorted) {
  return [sorted](std::size_t i, std::size_t j) { return sorted[i].key == sorted[j].key; };
}

// floor(m * b / d) for m < d, exactly: in 64 bits while the product fits,
// else by doubling along the bits of m, keeping the remainder below d.
std::uint64_t scale_floor(std::uint64_t m, std::uint64_t b, std::uint64_t d) {
  if (m == 0 || b <= std::numeric_limits<std::uint64_t>::max() / m) return m * b / d;
  const std::uint64_t q_b = b / d, rem = b % d;
  // m * b / d = m * q_b + m * rem / d, where m * q_b <= b fits.
  std::uint64_t q = 0, y = 0;  // (high bits of m) * rem = q * d + y, y < d
  for (int i = 63; i >= 0; --i) {
    q <<= 1;
    if (y >= d - y) {
      y -= d - y;
      ++q;
    } else {
      y += y;
    }
    if ((m >> i) & 1) {
      if (y >= d - rem) {
        y -= d - rem;
        ++q;
      } else {
        y += rem;
      }
    }
  }
  return m * q_b + q;
}


}  // namespace

template <class T>
Status ta_cc_rank(const Context& ctx, std::span<T> r, std::span<const T> input) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  // One group: the rolling rank with periods 0 (1 at numbers, 0 at NaN in the
  // computation range, NaN elsewhere).
  if (ctx.groups <= 1) return ta_rank(ctx, r, input, 0);
  Grid grid;
  if (auto err = grid_of(ctx, r.size(), grid)) return err;
  run_cross_sections<T>(
      grid, kSortCost, Sorting<T>::bytes(grid.groups), [&] { return Sorting<T>(grid.groups); },
      [](Sorting<T>& work, std::span<T> rs, std::span<const T> xs) {
        const std::size_t k = sort_cross_section(xs, work);
        const std::span<const Entry<T>> sorted = work.sorted();
        for (std::size_t i = 0; i < k; ++i) rs[sorted[i].at] = kNaN<T>;
        const T h = static_cast<T>(xs.size() - k);
        // Average 1-based rank of the tie among the numbers, over their count.
        for_each_tie_run(k, sorted.size(), same_key<T>(sorted), [&](std::size_t a, std::size_t b) {
          const T v = static_cast<T>(a + b + 2 - 2 * k) * T(0.5) / h;
          for (std::size_t i = a; i <= b; ++i) rs[sorted[i].at] = v;
        });
      },
      r, input);
  return {};
}

template <class T>
Status ta_cc_zscore(const Context& ctx, std::span<T> r, std::span<const T> input) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  // One group: the rolling z-score with periods 0, which is NaN throughout.
  if (ctx.groups <= 1) return ta_zscore(ctx, r, input, 0);
  Grid grid;
  if (auto err = grid_of(ctx, r.size(), grid)) return err;
  const T* x = input.data();
  T* out = r.data();
  // Each block sums its time steps side by side, reading every group's run of
  // them in order, so every cross-section is still summed in group order.
  const auto task_bytes = [](std::size_t width) { return array_bytes(4 * width, sizeof(T)); };
  for_each_step_block<T>(grid, 1, 1, task_bytes, [&](std::size_t t0, std::size_t t1) {
    const std::size_t width = t1 - t0;
    ScratchArray<T> lanes(4 * width);
    T* count = lanes.data();
    std::fill_n(count, 3 * width, T(0));
    T* s1 = count + width;
    T* s2 = s1 + width;
    for (std::size_t g = 0; g < grid.groups; ++g) {
      const T* run = x + g * grid.steps + t0;
      prefetch_run(x, grid, g + kPrefetchRuns, t0, t1);
      for (std::size_t j = 0; j < width; ++j) {
        // A NaN adds +0, which leaves the sums as they are (they start at +0
        // and so never hold -0); selects rather than branches, so the loop
        // runs in vectors.
        const T v = run[j];
        const T sq = v * v;
        const bool nan = std::isnan(v);
        count[j] += nan ? T(0) : T(1);
        s1[j] += nan ? T(0) : v;
        s2[j] += nan ? T(0) : sq;
      }
    }
    // Per time step: the mean and the divisor; where no z-score exists, a
    // harmless 0 and 1 and the value every number gets instead (NaN below
    // two numbers, 0 when the cross-section is flat).
    T* mean = s1;
    T* sd = s2;
    T* fill = s2 + width;
    bool all_valid = true;
    for (std::size_t j = 0; j < width; ++j) {
      const T n = count[j];
      const T S1 = s1[j], S2 = s2[j];
      mean[j] = T(0);
      sd[j] = T(1);
      if (n < T(2)) {
        fill[j] = kNaN<T>;
        all_valid = false;
        continue;
      }
      const T var = (S2 - S1 * S1 / n) / (n - T(1));
      if (var < T(0) || std::abs(var) < std::numeric_limits<T>::epsilon()) {
        fill[j] = T(0);
        all_valid = false;
        continue;
      }
      mean[j] = S1 / n;
      sd[j] = std::sqrt(var);
      fill[j] = T(1);  // marks a time step with z-scores
    }
    for (std::size_t g = 0; g < grid.groups; ++g) {
      const T* run = x + g * grid.steps + t0;
      T* dst = out + g * grid.steps + t0;
      prefetch_run(x, grid, g + kPrefetchRuns, t0, t1);
      prefetch_run(static_cast<const T*>(out), grid, g + kPrefetchRuns, t0, t1);
      for (std::size_t j = 0; j < width; ++j) {
        const T v = run[j];
        const T z = (v - mean[j]) / sd[j];
        dst[j] = std::isnan(v) ? kNaN<T> : z;
      }
      if (all_valid) continue;
      for (std::size_t j = 0; j < width; ++j) {
        if (fill[j] != T(1)) dst[j] = run[j] == run[j] ? fill[j] : kNaN<T>;
      }
    }
  });
  return {};
}

template <class T>
Status ta_bins(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t bins) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  Grid grid;
  if (auto err = grid_of(ctx, r.size(), grid)) return err;
  if (bins == 0) {
    std::fill(r.begin(), r.end(), T(0));
    return {};
  }
  run_cross_sections<T>(
      grid, kSortCost, Sorting<T>::bytes(grid.groups), [&] { return Sorting<T>(grid.groups); },
      [bins](Sorting<T>& work, std::span<T> rs, std::span<const T> xs) {
        const std::size_t k = sort_cross_section(xs, work);
        const std::span<const Entry<T>> sorted = work.sorted();
        for (std::size_t i = 0; i < k; ++i) rs[sorted[i].at] = kNaN<T>;
        // Positions count the NaN entries too: bucket floor(((a + b) / 2) * B / n),
        // formed exactly as floor((a + b) * B / (2 n)).
        const std::uint64_t twice_n = 2 * static_cast<std::uint64_t>(xs.size());
        for_each_tie_run(k, sorted.size(), same_key<T>(sorted), [&](std::size_t a, std::size_t b) {
          const std::uint64_t v = std::min(scale_floor(a + b, bins, twice_n), bins - 1);
          for (std::size_t i = a; i <= b; ++i) rs[sorted[i].at] = static_cast<T>(v);
        });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                   \
  template Status ta_cc_rank<T>(const Context&, std::span<T>, std::span<const T>);       \
  template Status ta_cc_zscore<T>(const Context&, std::span<T>, std::span<const T>);     \
  template Status ta_bins<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

#include "categories.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "grid.hpp"
#include "ordered.hpp"
#include "types.hpp"

namespace quorbel::algo {

namespace {

// A cross-section's sort costs about this many plain passes.
constexpr std::size_t kSortCost = 16;

template <class T>
using Key = typename OrderedFloat<T>::Key;

// A valid member of a time step, by category and then by value.
template <class T>
struct Ranked {
  Key<T> category;
  Key<T> value;
  std::uint32_t at;
};

template <class T>
using Member = Placed<Key<T>>;

// A task's room: the members of a time step, their residuals, sorting space.
template <class T>
struct Members {
  std::vector<Member<T>> members;
  std::vector<Member<T>> residuals;
  std::vector<Member<T>> spare;
};

constexpr auto by_key = [](const auto& m) { return m.key; };

// The valid members of a cross-section (neither category nor value NaN),
// sorted by category with ascending group order inside each category.
template <class T>
void sort_by_category(std::span<const T> cs, std::span<const T> xs, Members<T>& work) {
  auto& members = work.members;
  members.clear();
  members.reserve(xs.size());
  for (std::size_t g = 0; g < xs.size(); ++g) {
    if (is_nan(cs[g]) || is_nan(xs[g])) continue;
    members.push_back({OrderedFloat<T>(cs[g]).key, static_cast<std::uint32_t>(g)});
  }
  sort_by_key(members, work.spare, by_key);
}

template <class V>
auto same_category(const std::vector<V>& sorted) {
  return [&sorted](std::size_t i, std::size_t j) { return sorted[i].category == sorted[j].category; };
}

template <class V>
auto same_key(const std::vector<V>& sorted) {
  return [&sorted](std::size_t i, std::size_t j) { return sorted[i].key == sorted[j].key; };
}

// The grid of a category function, or the error that stops it.
template <class T>
Status category_grid(const Context& ctx, std::span<T> r, std::span<const T> category, std::span<const T> input,
                     Grid& grid) {
  if (auto err = check_lengths(r.size(), category.size(), input.size())) return err;
  return grid_of(ctx, r.size(), grid);
}

}  // namespace

template <class T>
Status ta_group_rank(const Context& ctx, std::span<T> r, std::span<const T> category, std::span<const T> input) {
  Grid grid;
  if (auto err = category_grid(ctx, r, category, input, grid)) return err;
  run_cross_sections<T>(
      grid, kSortCost, [] { return std::array<std::vector<Ranked<T>>, 2>(); },
      [](std::array<std::vector<Ranked<T>>, 2>& work, std::span<T> rs, std::span<const T> cs,
         std::span<const T> xs) {
        fill_nan(rs);
        auto& sorted = work[0];
        sorted.clear();
        sorted.reserve(xs.size());
        for (std::size_t g = 0; g < xs.size(); ++g) {
          if (is_nan(cs[g]) || is_nan(xs[g])) continue;
          sorted.push_back({OrderedFloat<T>(cs[g]).key, OrderedFloat<T>(xs[g]).key, static_cast<std::uint32_t>(g)});
        }
        // By value, then stably by category: by category, value, group.
        sort_by_key(sorted, work[1], [](const Ranked<T>& m) { return m.value; });
        sort_by_key(sorted, work[1], [](const Ranked<T>& m) { return m.category; });
        const auto same_value = [&](std::size_t i, std::size_t j) { return sorted[i].value == sorted[j].value; };
        for_each_tie_run(0, sorted.size(), same_category(sorted), [&](std::size_t s, std::size_t e) {
          if (s == e) {
            rs[sorted[s].at] = T(0.5);
            return;
          }
          const T l = static_cast<T>(e - s + 1);
          // Average 1-based rank of the tie within its category, over the category's size.
          for_each_tie_run(s, e + 1, same_value, [&](std::size_t a, std::size_t b) {
            const T v = static_cast<T>(a + b + 2 - 2 * s) * T(0.5) / l;
            for (std::size_t i = a; i <= b; ++i) rs[sorted[i].at] = v;
          });
        });
      },
      r, category, input);
  return {};
}

template <class T>
Status ta_group_zscore(const Context& ctx, std::span<T> r, std::span<const T> category,
                       std::span<const T> input) {
  Grid grid;
  if (auto err = category_grid(ctx, r, category, input, grid)) return err;
  run_cross_sections<T>(
      grid, kSortCost, [] { return Members<T>(); },
      [](Members<T>& work, std::span<T> rs, std::span<const T> cs, std::span<const T> xs) {
        fill_nan(rs);
        sort_by_category(cs, xs, work);
        const auto& sorted = work.members;
        for_each_tie_run(0, sorted.size(), same_key(sorted), [&](std::size_t s, std::size_t e) {
          if (s == e) return;  // a lone member has no deviation
          T S1 = 0, S2 = 0;
          for (std::size_t i = s; i <= e; ++i) {
            const T v = xs[sorted[i].at];
            S1 += v;
            S2 += v * v;
          }
          const T l = static_cast<T>(e - s + 1);
          const T var = (S2 - S1 * S1 / l) / (l - T(1));
          const T mean = S1 / l;
          if (std::abs(var) < std::numeric_limits<T>::epsilon()) {
            for (std::size_t i = s; i <= e; ++i) rs[sorted[i].at] = T(0);
            return;
          }
          const T sd = std::sqrt(var);
          for (std::size_t i = s; i <= e; ++i) rs[sorted[i].at] = (xs[sorted[i].at] - mean) / sd;
        });
      },
      r, category, input);
  return {};
}

template <class T>
Status ta_neutralize(const Context& ctx, std::span<T> r, std::span<const T> category, std::span<const T> input) {
  if (auto err = check_lengths(r.size(), category.size(), input.size())) return err;
  if (ctx.groups <= 1) {
    if (r.empty()) return Error::length_mismatch(0, 1);
    // One member per time step: 0.5 wherever it is valid, up to the end of
    // the range only; the rest of r is left as it is.
    const std::size_t e = ctx.end_at(r.size());
    for (std::size_t i = 0; i < e; ++i) r[i] = is_nan(input[i]) || is_nan(category[i]) ? kNaN<T> : T(0.5);
    return {};
  }
  Grid grid;
  if (auto err = grid_of(ctx, r.size(), grid)) return err;
  run_cross_sections<T>(
      grid, 2 * kSortCost, [] { return Members<T>(); },
      [](Members<T>& work, std::span<T> rs, std::span<const T> cs, std::span<const T> xs) {
        fill_nan(rs);
        sort_by_category(cs, xs, work);
        const auto& sorted = work.members;
        auto& residuals = work.residuals;
        if (sorted.empty()) return;
        residuals.clear();
        residuals.reserve(sorted.size());
        for_each_tie_run(0, sorted.size(), same_key(sorted), [&](std::size_t s, std::size_t e) {
          T sum = 0;
          for (std::size_t i = s; i <= e; ++i) sum += xs[sorted[i].at];
          const T mean = sum / static_cast<T>(e - s + 1);
          for (std::size_t i = s; i <= e; ++i) {
            const std::uint32_t at = sorted[i].at;
            residuals.push_back({OrderedFloat<T>(xs[at] - mean).key, at});
          }
        });
        const std::size_t t = residuals.size();
        if (t == 1) {
          rs[residuals[0].at] = T(0.5);
          return;
        }
        sort_by_key(residuals, work.spare, by_key);
        const T last = static_cast<T>(t - 1);
        // Average 0-based position of the tie, over the last position.
        for_each_tie_run(0, t, same_key(residuals), [&](std::size_t a, std::size_t b) {
          const T v = (static_cast<T>(a + b + 2) * T(0.5) - T(1)) / last;
          for (std::size_t i = a; i <= b; ++i) rs[residuals[i].at] = v;
        });
      },
      r, category, input);
  return {};
}

#define INSTANTIATE(T)                                                                                   \
  template Status ta_group_rank<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>);   \
  template Status ta_group_zscore<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>); \
  template Status ta_neutralize<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

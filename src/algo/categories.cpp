#include "categories.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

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

// A task's room: the members of a time step of G groups, their residuals,
// sorting space.
template <class T>
struct Members {
  ScratchArray<Member<T>> members;
  ScratchArray<Member<T>> residuals;
  ScratchArray<Member<T>> spare;
  explicit Members(std::size_t G) : members(G), residuals(G), spare(G) {}
  static std::size_t bytes(std::size_t G) { return 3 * array_bytes(G, sizeof(Member<T>)); }
};

// The same for group_rank: members with their values, sorting space.
template <class T>
struct RankedMembers {
  ScratchArray<Ranked<T>> sorted;
  ScratchArray<Ranked<T>> spare;
  explicit RankedMembers(std::size_t G) : sorted(G), spare(G) {}
  static std::size_t bytes(std::size_t G) { return 2 * array_bytes(G, sizeof(Ranked<T>)); }
};

constexpr auto by_key = [](const auto& m) { return m.key; };

// Dense ids 0, 1, ... for the categories of one cross-section, in order of
// first appearance: an open-addressing table whose slots are marked with the
// cross-section they were filled in, so that starting the next one clears
// nothing. A probe run longer than kMaxProbe (keys built to collide) reports
// failure, and the caller sorts instead.
template <class T>
class CategoryIds {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // A table for cross-sections of up to n groups.
  explicit CategoryIds(std::size_t n) : size_(table_size(n)), slots_(size_) {
    std::fill_n(slots_.data(), size_, Slot{});
    for (std::size_t s = size_; s > 1; s /= 2) --shift_;
  }
  static std::size_t bytes(std::size_t n) { return array_bytes(table_size(n), sizeof(Slot)); }

  // Starts a cross-section.
  void begin() {
    if (++mark_ == 0) {  // marks wrapped: clear once
      for (std::size_t i = 0; i < size_; ++i) slots_[i].mark = 0;
      mark_ = 1;
    }
    count_ = 0;
  }

  // The id of category key k, or kNone when the table gives up.
  std::uint32_t id(Key<T> k) {
    const std::size_t mask = size_ - 1;
    std::size_t i = static_cast<std::size_t>((std::uint64_t{k} * 0x9E3779B97F4A7C15ull) >> shift_);
    for (unsigned probe = 0; probe < kMaxProbe; ++probe, i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.mark != mark_) {
        slot = {k, count_, mark_};
        return count_++;
      }
      if (slot.key == k) return slot.id;
    }
    return kNone;
  }

  std::size_t size() const { return count_; }

 private:
  static constexpr unsigned kMaxProbe = 32;
  struct Slot {
    Key<T> key = 0;
    std::uint32_t id = 0;
    std::uint32_t mark = 0;
  };
  // At most half full.
  static std::size_t table_size(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, 2 * n)); }

  std::size_t size_;
  ScratchArray<Slot> slots_;
  unsigned shift_ = 64;
  std::uint32_t mark_ = 0;
  std::uint32_t count_ = 0;
};

// Per category of a cross-section of up to G groups: count, sum and sum of
// squares of its members' values, added in group order.
template <class T>
struct CategorySums {
  CategoryIds<T> ids;
  ScratchArray<std::uint32_t> id_of;  // per group: its category's id, or kNone when invalid
  ScratchArray<std::uint32_t> count;  // per category from here on
  ScratchArray<T> s1, s2;
  ScratchArray<std::uint8_t> kind;  // what its members get
  Members<T> sorting;  // for cross-sections the table gives up on
  explicit CategorySums(std::size_t G) : ids(G), id_of(G), count(G), s1(G), s2(G), kind(G), sorting(G) {}
  static std::size_t bytes(std::size_t G) {
    return CategoryIds<T>::bytes(G) + 2 * array_bytes(G, sizeof(std::uint32_t)) + 2 * array_bytes(G, sizeof(T)) +
           array_bytes(G, 1) + Members<T>::bytes(G);
  }
};

// The valid members of a cross-section (neither category nor value NaN),
// sorted by category with ascending group order inside each category.
template <class T>
std::span<const Member<T>> sort_by_category(std::span<const T> cs, std::span<const T> xs, Members<T>& work) {
  Member<T>* members = work.members.data();
  std::size_t m = 0;
  for (std::size_t g = 0; g < xs.size(); ++g) {
    if (is_nan(cs[g]) || is_nan(xs[g])) continue;
    members[m++] = {OrderedFloat<T>(cs[g]).key, static_cast<std::uint32_t>(g)};
  }
  sort_by_key(std::span(members, m), work.spare.data(), by_key);
  return {members, m};
}

template <class V>
auto same_category(std::span<const V> sorted) {
  return [sorted](std::size_t i, std::size_t j) { return sorted[i].category == sorted[j].category; };
}

template <class V>
auto same_key(std::span<const V> sorted) {
  return [sorted](std::size_t i, std::size_t j) { return sorted[i].key == sorted[j].key; };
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
      grid, kSortCost, RankedMembers<T>::bytes(grid.groups), [&] { return RankedMembers<T>(grid.groups); },
      [](RankedMembers<T>& work, std::span<T> rs, std::span<const T> cs, std::span<const T> xs) {
        fill_nan(rs);
        Ranked<T>* valid = work.sorted.data();
        std::size_t m = 0;
        for (std::size_t g = 0; g < xs.size(); ++g) {
          if (is_nan(cs[g]) || is_nan(xs[g])) continue;
          valid[m++] = {OrderedFloat<T>(cs[g]).key, OrderedFloat<T>(xs[g]).key, static_cast<std::uint32_t>(g)};
        }
        const std::span<Ranked<T>> sorted(valid, m);
        // By value, then stably by category: by category, value, group.
        sort_by_key(sorted, work.spare.data(), [](const Ranked<T>& m) { return m.value; });
        sort_by_key(sorted, work.spare.data(), [](const Ranked<T>& m) { return m.category; });
        const auto same_value = [&](std::size_t i, std::size_t j) { return sorted[i].value == sorted[j].value; };
        for_each_tie_run(0, m, same_category<Ranked<T>>(sorted), [&](std::size_t s, std::size_t e) {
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

// The z-score of every member of a category of l members whose values sum to
// S1 and their squares to S2: `emit(mean, sd)`, or `flat()` when the category's
// variance is below epsilon. Lone members have none.
template <class T, class Emit, class Flat>
void category_zscore(T l, T S1, T S2, Emit&& emit, Flat&& flat) {
  const T var = (S2 - S1 * S1 / l) / (l - T(1));
  const T mean = S1 / l;
  if (std::abs(var) < std::numeric_limits<T>::epsilon()) return flat();
  emit(mean, std::sqrt(var));
}

// group_zscore of one cross-section by sorting its members by category.
template <class T>
void group_zscore_sorted(Members<T>& work, std::span<T> rs, std::span<const T> cs, std::span<const T> xs) {
  fill_nan(rs);
  const auto sorted = sort_by_category(cs, xs, work);
  for_each_tie_run(0, sorted.size(), same_key(sorted), [&](std::size_t s, std::size_t e) {
    if (s == e) return;  // a lone member has no deviation
    T S1 = 0, S2 = 0;
    for (std::size_t i = s; i <= e; ++i) {
      const T v = xs[sorted[i].at];
      S1 += v;
      S2 += v * v;
    }
    category_zscore(
        static_cast<T>(e - s + 1), S1, S2,
        [&](T mean, T sd) {
          for (std::size_t i = s; i <= e; ++i) rs[sorted[i].at] = (xs[sorted[i].at] - mean) / sd;
        },
        [&] {
          for (std::size_t i = s; i <= e; ++i) rs[sorted[i].at] = T(0);
        });
  });
}

template <class T>
Status ta_group_zscore(const Context& ctx, std::span<T> r, std::span<const T> category,
                       std::span<const T> input) {
  Grid grid;
  if (auto err = category_grid(ctx, r, category, input, grid)) return err;
  run_cross_sections<T>(
      grid, 4, CategorySums<T>::bytes(grid.groups), [&] { return CategorySums<T>(grid.groups); },
      [](CategorySums<T>& work, std::span<T> rs, std::span<const T> cs, std::span<const T> xs) {
        constexpr std::uint32_t kNone = CategoryIds<T>::kNone;
        const std::size_t G = xs.size();
        // Categories by id in group order: each category's sums run over its
        // members in group order, as a stable sort by category would.
        work.ids.begin();
        bool gave_up = false;
        for (std::size_t g = 0; g < G && !gave_up; ++g) {
          const bool valid = !is_nan(cs[g]) && !is_nan(xs[g]);
          const std::uint32_t id = valid ? work.ids.id(OrderedFloat<T>(cs[g]).key) : kNone;
          gave_up = valid && id == kNone;
          work.id_of[g] = id;
        }
        if (gave_up) return group_zscore_sorted(work.sorting, rs, cs, xs);
        const std::size_t m = work.ids.size();
        std::fill_n(work.count.data(), m, std::uint32_t{0});
        std::fill_n(work.s1.data(), m, T(0));
        std::fill_n(work.s2.data(), m, T(0));
        for (std::size_t g = 0; g < G; ++g) {
          const std::uint32_t id = work.id_of[g];
          if (id == kNone) continue;
          const T v = xs[g];
          ++work.count[id];
          work.s1[id] += v;
          work.s2[id] += v * v;
        }
        // Per category: the mean replaces the sum, the divisor the sum of squares.
        constexpr std::uint8_t kLone = 0, kFlat = 1, kScored = 2;
        for (std::size_t c = 0; c < m; ++c) {
          work.kind[c] = kLone;
          if (work.count[c] < 2) continue;
          T& mean = work.s1[c];
          T& sd = work.s2[c];
          category_zscore(
              static_cast<T>(work.count[c]), mean, sd,
              [&](T mu, T sigma) { mean = mu, sd = sigma, work.kind[c] = kScored; },
              [&] { work.kind[c] = kFlat; });
        }
        for (std::size_t g = 0; g < G; ++g) {
          const std::uint32_t id = work.id_of[g];
          const std::uint8_t kind = id == kNone ? kLone : work.kind[id];
          rs[g] = kind == kScored ? (xs[g] - work.s1[id]) / work.s2[id] : kind == kFlat ? T(0) : kNaN<T>;
        }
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
      grid, 2 * kSortCost, Members<T>::bytes(grid.groups), [&] { return Members<T>(grid.groups); },
      [](Members<T>& work, std::span<T> rs, std::span<const T> cs, std::span<const T> xs) {
        fill_nan(rs);
        const auto sorted = sort_by_category(cs, xs, work);
        if (sorted.empty()) return;
        const std::span<Member<T>> residuals(work.residuals.data(), sorted.size());
        std::size_t t = 0;
        for_each_tie_run(0, sorted.size(), same_key(sorted), [&](std::size_t s, std::size_t e) {
          T sum = 0;
          for (std::size_t i = s; i <= e; ++i) sum += xs[sorted[i].at];
          const T mean = sum / static_cast<T>(e - s + 1);
          for (std::size_t i = s; i <= e; ++i) {
            const std::uint32_t at = sorted[i].at;
            residuals[t++] = {OrderedFloat<T>(xs[at] - mean).key, at};
          }
        });
        if (t == 1) {
          rs[residuals[0].at] = T(0.5);
          return;
        }
        sort_by_key(residuals, work.spare.data(), by_key);
        const T last = static_cast<T>(t - 1);
        // Average 0-based position of the tie, over the last position.
        for_each_tie_run(0, t, same_key<Member<T>>(residuals), [&](std::size_t a, std::size_t b) {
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

#pragma once
// A total order on floats for sorting, and the walk over runs of equal values
// that every rank formula shares.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quorbel::algo {

// NaN-first order: every NaN is below every number and all NaNs are equal;
// numbers compare by value, so -0.0 equals +0.0. The value is held as an
// unsigned key in that order, so sorting compares integers and no comparison
// ever sees a NaN.
template <class T>
struct OrderedFloat {
  using Key = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  static_assert(sizeof(Key) == sizeof(T));

  Key key;

  OrderedFloat() = default;
  explicit OrderedFloat(T v) : key(key_of(v)) {}

  bool is_nan() const { return key == 0; }
  friend auto operator<=>(OrderedFloat, OrderedFloat) = default;

  static Key key_of(T v) {
    constexpr Key sign = Key{1} << (sizeof(Key) * 8 - 1);
    if (v == T(0)) v = T(0);  // one zero
    const Key bits = std::bit_cast<Key>(v);
    // Negative numbers: all bits flipped, so larger magnitudes come first;
    // non-negative ones: above every negative one. Only a NaN's bits would
    // flip to 0, which is kept for NaN.
    const Key mask = static_cast<Key>(Key{0} - (bits >> (sizeof(Key) * 8 - 1))) | sign;
    return v != v ? Key{0} : static_cast<Key>(bits ^ mask);
  }
};

// Calls `run(a, b)` for every maximal run a..b (inclusive) of positions in
// [lo, hi) whose `same(i - 1, i)` holds between neighbours, in order.
template <class Same, class Run>
void for_each_tie_run(std::size_t lo, std::size_t hi, Same&& same, Run&& run) {
  std::size_t a = lo;
  while (a < hi) {
    std::size_t b = a;
    while (b + 1 < hi && same(b, b + 1)) ++b;
    run(a, b);
    a = b + 1;
  }
}

}  // namespace quorbel::algo

namespace quorbel::algo {

// A value's place in a cross-section: its key and its position there. Sorted
// by key, then by position, so equal keys keep ascending group order (a
// stable sort) whatever sort algorithm runs.
template <class Key>
struct Placed {
  Key key;
  std::uint32_t at;

  friend bool operator<(const Placed& a, const Placed& b) {
    return a.key < b.key || (a.key == b.key && a.at < b.at);
  }
};

}  // namespace quorbel::algo

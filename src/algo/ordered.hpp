#pragma once
// A total order on floats for sorting, and the walk over runs of equal values
// that every rank formula shares.

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <span>
#include <utility>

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

// A value's place in a cross-section: its key and its position there.
template <class Key>
struct Placed {
  Key key;
  std::uint32_t at;
};

// Sorts `a` by the unsigned key `key_of(element)`, ascending and stable, with
// `scratch` (room for a.size() elements) as working room. Cross-sections are long and their keys uniform
// bit patterns, so a least-significant-digit radix sort (one pass per key
// byte, skipping bytes all keys share: categories differ in few) beats comparison sorts, whose
// comparisons of random values mispredict; short ones are sorted by insertion.
template <class V, class KeyOf>
void sort_by_key(std::span<V> a, V* scratch, KeyOf key_of) {
  using Key = decltype(key_of(a[0]));
  const std::size_t n = a.size();
  if (n < 64) {
    for (std::size_t i = 1; i < n; ++i) {
      V v = a[i];
      const Key k = key_of(v);
      std::size_t j = i;
      for (; j > 0 && k < key_of(a[j - 1]); --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  // Only the bytes in which some keys differ need a pass.
  const Key first = key_of(a[0]);
  Key differ = 0;
  for (const V& v : a) differ |= key_of(v) ^ first;
  std::array<unsigned, sizeof(Key)> shifts;
  std::size_t passes = 0;
  for (unsigned d = 0; d < sizeof(Key); ++d) {
    if ((differ >> (8 * d)) & 0xFF) shifts[passes++] = 8 * d;
  }
  V* src = a.data();
  V* dst = scratch;
  std::array<std::size_t, 256> count;
  for (std::size_t p = 0; p < passes; ++p) {
    const unsigned shift = shifts[p];
    count.fill(0);
    for (std::size_t i = 0; i < n; ++i) ++count[(key_of(src[i]) >> shift) & 0xFF];
    std::size_t sum = 0;
    for (std::size_t& x : count) sum += std::exchange(x, sum);
    for (std::size_t i = 0; i < n; ++i) dst[count[(key_of(src[i]) >> shift) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  if (src != a.data()) std::copy(src, src + n, a.data());
}

}  // namespace quorbel::algo

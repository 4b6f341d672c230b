#pragma once
// Order statistics over a sliding window of positions: how many window values
// lie below a given one (O(log w)), and the k-th smallest (O(1) per unit the
// asked k moves from the previous answer).
//
// Values are ordered by key (NaN is never held; -0.0 and +0.0 are one key) and,
// among equal keys, by arrival (position), so the k-th smallest is the value a
// stable sort of the window would put at index k.
//
// How: the positions are cut into chunks of the window width L, so a window
// always lies within two consecutive chunks, the current "pair". When the
// window enters a new chunk, that chunk's values are sorted once (a stable
// radix sort of their keys) and merged with the previous chunk, already
// sorted, which gives every value of the pair its slot in the pair's order.
// A bitmap over the slots marks the values in the window. Counting below a
// key is a prefix count of the bitmap: a Fenwick tree over the counts of its
// 64-slot words plus one word. The k-th smallest is found from a cursor that
// stays on one value and follows inserts and removals; moving it by one rank
// is a scan to the next set bit. Sorting costs O(1) per position for wide
// windows (O(log L) for short ones); memory is O(L), never more than the
// positions walked. The arrays are ScratchArrays: a caller that reserved
// bytes(width) for the window beforehand has them carved from its block.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "scratch.hpp"
#include "types.hpp"

namespace quorbel::algo {

// The values of a[0 .. n) at least v (above v when `Above`): ordered
// compares, false for NaN, and -0.0, +0.0 compare equal. Written with vector
// types because the compiler leaves a scalar compare-and-count loop alone
// (the compare might trap).
template <bool Above, class T>
std::size_t count_at_least(const T* a, std::size_t n, T v) {
  using Lane = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
  constexpr std::size_t kLanes = 16 / sizeof(T);
  using V [[gnu::vector_size(16)]] = T;
  using M [[gnu::vector_size(16)]] = Lane;
  const V vv = V{} + v;
  M acc{};
  std::size_t j = 0;
  for (; j + 2 * kLanes <= n; j += 2 * kLanes) {
    V x, y;
    std::memcpy(&x, a + j, sizeof x);
    std::memcpy(&y, a + j + kLanes, sizeof y);
    // -1 in every lane where the compare holds
    if constexpr (Above) {
      acc += (x > vv);
      acc += (y > vv);
    } else {
      acc += (x >= vv);
      acc += (y >= vv);
    }
  }
  std::size_t count = 0;
  for (std::size_t k = 0; k < kLanes; ++k) count += static_cast<std::size_t>(-acc[k]);
  for (; j < n; ++j) count += Above ? a[j] > v : a[j] >= v;
  return count;
}

// The interface of OrderWindow over a sorted array of the window's values,
// for short windows: finding a place is a vectorised count, moving the
// values after it a short loop (cheaper than a memmove call at this size), and the k-th smallest an index. O(w) a
// step, faster than the tree while w is small.
template <class T>
class SortedWindow {
 public:
  SortedWindow(std::span<const T> x, std::size_t first, std::size_t, std::size_t width)
      : x_(x.data()), lo_(first), hi_(first), sorted_(width + 1) {}

  // The working memory of a window of `width` positions.
  static std::size_t bytes(std::size_t width) { return array_bytes(width + 1, sizeof(T)); }

  void push() {
    const T v = x_[hi_++];
    if (is_nan(v)) return;
    // After the equal keys already held: they arrived earlier.
    T* a = sorted_.data();
    const std::size_t at = count_ - count_at_least<true>(a, count_, v);
    for (std::size_t k = count_; k > at; --k) a[k] = a[k - 1];
    a[at] = v;
    ++count_;
  }

  void pop() {
    const T v = x_[lo_++];
    if (is_nan(v)) return;
    // The oldest value is the first of its key.
    T* a = sorted_.data();
    const std::size_t at = count_ - count_at_least<false>(a, count_, v);
    for (std::size_t k = at + 1; k < count_; ++k) a[k - 1] = a[k];
    --count_;
  }

  // push() then pop() in one move of the values between the two places.
  void slide() {
    const T in = x_[hi_];
    const T out = x_[lo_];
    if (is_nan(in) || is_nan(out)) {
      push();
      pop();
      return;
    }
    ++hi_;
    ++lo_;
    T* a = sorted_.data();
    const std::size_t from = count_ - count_at_least<false>(a, count_, out);
    const std::size_t to = count_ - count_at_least<true>(a, count_, in);
    if (from < to) {
      for (std::size_t k = from; k + 1 < to; ++k) a[k] = a[k + 1];
      a[to - 1] = in;
    } else {
      for (std::size_t k = from; k > to; --k) a[k] = a[k - 1];
      a[to] = in;
    }
  }

  std::size_t lo() const { return lo_; }
  std::size_t hi() const { return hi_; }
  std::size_t positions() const { return hi_ - lo_; }
  std::size_t size() const { return count_; }
  std::size_t below(std::size_t j) const { return count_ - count_at_least<false>(sorted_.data(), count_, x_[j]); }
  T kth(std::size_t k) const { return sorted_[k]; }
  T kth_after(std::size_t k) const { return sorted_[k + 1]; }

 private:
  const T* x_;
  std::size_t lo_;
  std::size_t hi_;
  std::size_t count_ = 0;
  ScratchArray<T> sorted_;
};

// `Index` holds slots and counts: 32 bits while twice the width fits, which
// keeps the arrays small and in cache. A window either counts (below(), with
// the word counts) or selects (kth(), with the cursor), as `Counting` says.
template <class T, class Index = std::uint32_t, bool Counting = true>
class OrderWindow {
  using Key = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  using Word = std::uint64_t;
  static constexpr std::size_t kShortChunk = 96;  // sorted by insertion up to here
  static constexpr std::size_t kShortRun = 16;

 public:
  // Windows of at most `width` positions (>= 1) over the positions
  // [first, last) of x, entered in increasing order from `first` on. Before
  // each push the window holds at most `width` positions.
  OrderWindow(std::span<const T> x, std::size_t first, std::size_t last, std::size_t width)
      : x_(x.data()),
        first_(first),
        last_(last),
        width_(std::max<std::size_t>(width, 1)),
        words_(words_of(width_)),
        counts_n_(Counting ? std::bit_ceil(words_) : 0),
        bits_(words_ + 1),  // one spare word: scans may look one past the last slot
        counts_(Counting ? counts_n_ + 1 : 0),
        value_(Counting ? 0 : 2 * width_),
        rel_of_slot_(Counting ? 0 : 2 * width_),
        slot_of_(2 * width_),
        group_of_(Counting ? 2 * width_ : 0),
        prev_(width_),
        next_(width_),
        scratch_(width_),
        merged_(2 * width_) {
    std::fill_n(bits_.data(), words_ + 1, Word{0});
    if constexpr (Counting) std::fill_n(counts_.data(), counts_n_ + 1, Index{0});
    lo_ = hi_ = first;
    chunk_end_ = first;
  }

  // The working memory of a window of `width` positions, as the constructor
  // takes it.
  static std::size_t bytes(std::size_t width) {
    width = std::max<std::size_t>(width, 1);
    const std::size_t pair = 2 * width;
    const std::size_t words = words_of(width);
    std::size_t b = array_bytes(words + 1, sizeof(Word)) + array_bytes(pair, sizeof(Index)) +
                    array_bytes(pair, sizeof(Entry)) + 3 * array_bytes(width, sizeof(Entry));
    if constexpr (Counting)
      b += array_bytes(std::bit_ceil(words) + 1, sizeof(Index)) + array_bytes(pair, sizeof(Index));
    else
      b += array_bytes(pair, sizeof(T)) + array_bytes(pair, sizeof(Index));
    return b;
  }

  // Position hi() joins the window (a NaN there only widens it).
  void push() {
    const std::size_t j = hi_;
    if (j == chunk_end_) next_chunk();
    ++hi_;
    if (is_nan(x_[j])) return;
    const std::size_t s = slot_of_[j - pair_base_];
    set(s);
    if constexpr (!Counting) {
      if (count_ == 0) {
        cursor_ = s;
        rank_ = 0;
      }
      rank_ += s < cursor_;  // no branch: random values go either way
    }
    ++count_;
  }

  // The oldest position leaves the window.
  void pop() {
    const std::size_t j = lo_++;
    if (is_nan(x_[j])) return;
    const std::size_t s = slot_of_[j - pair_base_];
    clear(s);
    --count_;
    if constexpr (!Counting) {
      rank_ -= s < cursor_;
      if (s == cursor_ && count_ > 0) {
        // The cursor's value left: stay at its rank if a larger value is held.
        if (rank_ < count_)
          cursor_ = next_set(s);
        else {
          cursor_ = prev_set(s);
          --rank_;
        }
      }
    }
  }

  void slide() {
    push();
    pop();
  }

  std::size_t lo() const { return lo_; }
  std::size_t hi() const { return hi_; }
  // Positions in the window, NaN included.
  std::size_t positions() const { return hi_ - lo_; }
  // Values in the window (its non-NaN positions).
  std::size_t size() const { return count_; }

  // Window values whose key is below that of x[j]; j is a non-NaN position
  // in the window.
  std::size_t below(std::size_t j) const
    requires Counting
  {
    const std::size_t g = group_of_[j - pair_base_];
    const std::size_t w = g >> 6;
    std::size_t sum = 0;
    for (std::size_t i = w; i > 0; i &= i - 1) sum += counts_[i];
    const Word mask = (Word{1} << (g & 63)) - 1;
    return sum + static_cast<std::size_t>(std::popcount(bits_[w] & mask));
  }

  // The k-th smallest window value, k < size(), ties in arrival order.
  T kth(std::size_t k)
    requires(!Counting)
  {
    while (rank_ < k) {
      cursor_ = next_set(cursor_);
      ++rank_;
    }
    while (rank_ > k) {
      cursor_ = prev_set(cursor_);
      --rank_;
    }
    return value_[cursor_];
  }

  // The (k+1)-th smallest right after kth(k), k + 1 < size().
  T kth_after(std::size_t) const
    requires(!Counting)
  {
    return value_[next_set(cursor_)];
  }

 private:
  struct Entry {
    Key key;
    Index off;  // position within its chunk
  };

  static std::size_t words_of(std::size_t width) { return (2 * width + 63) / 64; }

  // Unsigned keys in the order of the values, -0.0 and +0.0 equal.
  static Key key_of(T v) {
    if (v == 0) v = 0;
    const Key bits = std::bit_cast<Key>(v);
    constexpr Key sign = Key{1} << (8 * sizeof(Key) - 1);
    return (bits & sign) ? ~bits : (bits | sign);
  }

  void set(std::size_t s) {
    bits_[s >> 6] |= Word{1} << (s & 63);
    if constexpr (Counting) add_count(s >> 6, 1);
  }
  void clear(std::size_t s) {
    bits_[s >> 6] &= ~(Word{1} << (s & 63));
    if constexpr (Counting) add_count(s >> 6, Index(-1));
  }
  void add_count(std::size_t w, Index delta) {
    const std::size_t n = counts_n_;
    for (std::size_t i = w + 1; i <= n; i += i & (0 - i)) counts_[i] += delta;
  }

  // The nearest set slot after / before s; one must exist.
  std::size_t next_set(std::size_t s) const {
    std::size_t w = (s + 1) >> 6;
    Word word = bits_[w] & (~Word{0} << ((s + 1) & 63));
    while (word == 0) word = bits_[++w];
    return (w << 6) + static_cast<std::size_t>(std::countr_zero(word));
  }
  std::size_t prev_set(std::size_t s) const {
    std::size_t w = s >> 6;
    Word word = bits_[w] & ((Word{1} << (s & 63)) - 1);
    while (word == 0) word = bits_[--w];
    return (w << 6) + 63 - static_cast<std::size_t>(std::countl_zero(word));
  }

  static void insertion_sort(Entry* v, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
      const Entry e = v[i];
      std::size_t j = i;
      for (; j > 0 && e.key < v[j - 1].key; --j) v[j] = v[j - 1];
      v[j] = e;
    }
  }

  // Stable radix sort of v[0 .. n) by the key bytes [from, to), least
  // significant first; passes whose byte is the same in every key are
  // skipped.
  void radix_sort(Entry* v, std::size_t n, unsigned from, unsigned to) {
    Index hist[sizeof(Key)][256] = {};
    for (std::size_t i = 0; i < n; ++i)
      for (unsigned p = from; p < to; ++p) ++hist[p][(v[i].key >> (8 * p)) & 0xFF];
    Entry* src = v;
    Entry* dst = scratch_.data();
    for (unsigned p = from; p < to; ++p) {
      Index* h = hist[p];
      if (h[(src[0].key >> (8 * p)) & 0xFF] == n) continue;
      Index sum = 0;
      for (std::size_t d = 0; d < 256; ++d) {
        const Index c = h[d];
        h[d] = sum;
        sum += c;
      }
      for (std::size_t i = 0; i < n; ++i) dst[h[(src[i].key >> (8 * p)) & 0xFF]++] = src[i];
      std::swap(src, dst);
    }
    if (src != v) std::copy(src, src + n, v);
  }

  // Stable sort of a chunk's entries by key. 64-bit keys are sorted by their
  // upper half first; the runs that share it (rare unless values repeat) are
  // then sorted by the lower half, which halves the passes over the data.
  void sort_chunk(Entry* v, std::size_t n) {
    if (n <= kShortChunk) return insertion_sort(v, n);
    if constexpr (sizeof(Key) == 4) {
      radix_sort(v, n, 0, 4);
    } else {
      radix_sort(v, n, 4, 8);
      for (std::size_t i = 0; i < n;) {
        const Key upper = v[i].key >> 32;
        std::size_t j = i + 1;
        while (j < n && (v[j].key >> 32) == upper) ++j;
        if (j - i <= kShortRun)
          insertion_sort(v + i, j - i);
        else
          radix_sort(v + i, j - i, 0, 4);
        i = j;
      }
    }
  }

  // The window reaches the chunk starting at chunk_end_: the pair becomes
  // (current chunk, new chunk). Every position in the window lies in the
  // current chunk, since the window is at most one chunk wide.
  void next_chunk() {
    const std::size_t begin = chunk_end_;
    const std::size_t end = begin + std::min(width_, last_ - begin);
    std::size_t nb = 0;
    for (std::size_t j = begin; j < end; ++j)
      if (!is_nan(x_[j])) next_[nb++] = {key_of(x_[j]), static_cast<Index>(j - begin)};
    sort_chunk(next_.data(), nb);

    const bool at_first = begin == first_;
    const std::size_t old_base = pair_base_;
    std::size_t cursor_pos = 0;
    if constexpr (!Counting) cursor_pos = count_ > 0 ? old_base + rel_of_slot_[cursor_] : 0;
    pair_base_ = begin - (at_first ? 0 : width_);
    const std::size_t new_rel = begin - pair_base_;  // offset of the new chunk in the pair

    // Branch-free merge, the previous chunk's entry first on equal keys; the
    // offsets become positions from the pair's start.
    const Entry* a = prev_.data();
    const Entry* b = next_.data();
    const std::size_t na = prev_n_;
    Entry* out = merged_.data();
    std::size_t i = 0, k = 0, n = 0;
    while (i < na && k < nb) {
      const Entry ea = a[i];
      const Entry eb{b[k].key, static_cast<Index>(b[k].off + new_rel)};
      const bool take_b = eb.key < ea.key;
      out[n++] = take_b ? eb : ea;
      i += !take_b;
      k += take_b;
    }
    for (; i < na; ++i) out[n++] = a[i];
    for (; k < nb; ++k) out[n++] = {b[k].key, static_cast<Index>(b[k].off + new_rel)};

    // The values already in the window (positions lo_ .. hi_ - 1, all in
    // the current chunk) are marked as they are placed.
    const T* base = x_ + pair_base_;
    const std::size_t live_lo = lo_ - pair_base_;
    const std::size_t live_hi = hi_ - pair_base_;
    std::fill_n(bits_.data(), words_ + 1, Word{0});
    std::size_t group = 0;
    for (std::size_t s = 0; s < n; ++s) {
      const std::size_t rel = out[s].off;
      group = (s > 0 && out[s].key == out[s - 1].key) ? group : s;
      slot_of_[rel] = static_cast<Index>(s);
      bits_[s >> 6] |= static_cast<Word>(rel >= live_lo && rel < live_hi) << (s & 63);
      if constexpr (Counting) {
        group_of_[rel] = static_cast<Index>(group);
      } else {
        value_[s] = base[rel];
        rel_of_slot_[s] = static_cast<Index>(rel);
      }
    }

    if constexpr (Counting) {
      const std::size_t n = counts_n_;
      std::fill_n(counts_.data(), n + 1, Index{0});
      for (std::size_t w = 0; w < words_; ++w) counts_[w + 1] = static_cast<Index>(std::popcount(bits_[w]));
      for (std::size_t w = 1; w <= n; ++w) {
        const std::size_t parent = w + (w & (0 - w));
        if (parent <= n) counts_[parent] += counts_[w];
      }
    }
    if constexpr (!Counting)
      if (count_ > 0) cursor_ = slot_of_[cursor_pos - pair_base_];
    std::swap(prev_, next_);
    prev_n_ = nb;
    chunk_end_ = end;
  }

  const T* x_;
  std::size_t first_;
  std::size_t last_;
  std::size_t width_;
  std::size_t words_;
  std::size_t counts_n_;  // nodes of the Fenwick tree
  std::size_t prev_n_ = 0;  // entries of the current chunk
  std::size_t lo_;
  std::size_t hi_;
  std::size_t count_ = 0;
  std::size_t pair_base_ = 0;
  std::size_t chunk_end_;
  std::size_t cursor_ = 0;  // slot of the value of rank rank_, while count_ > 0
  std::size_t rank_ = 0;
  ScratchArray<Word> bits_;          // the slots in the window
  ScratchArray<Index> counts_;       // Fenwick tree over the words' set bits, 1-based
  ScratchArray<T> value_;            // value at each slot
  ScratchArray<Index> rel_of_slot_;  // position (from the pair's start) at each slot
  ScratchArray<Index> slot_of_;      // slot of each position of the pair
  ScratchArray<Index> group_of_;     // first slot of the position's key
  ScratchArray<Entry> prev_;         // the current chunk, sorted
  ScratchArray<Entry> next_;
  ScratchArray<Entry> scratch_;
  ScratchArray<Entry> merged_;
};

// Slots and counts fit 32 bits while they can count twice the width.
inline constexpr std::size_t kNarrowOrderWidth = std::size_t{1} << 30;

// Runs `body(window)` with an OrderWindow over [first, last) whose index type
// fits the width.
template <class T, bool Counting, class Body>
void with_order_window(std::span<const T> x, std::size_t first, std::size_t last, std::size_t width, Body&& body) {
  if (width <= kNarrowOrderWidth) {
    OrderWindow<T, std::uint32_t, Counting> window(x, first, last, width);
    body(window);
  } else {
    OrderWindow<T, std::uint64_t, Counting> window(x, first, last, width);
    body(window);
  }
}

// The working memory of the window with_order_window builds.
template <class T, bool Counting>
std::size_t order_window_bytes(std::size_t width) {
  return width <= kNarrowOrderWidth ? OrderWindow<T, std::uint32_t, Counting>::bytes(width)
                                    : OrderWindow<T, std::uint64_t, Counting>::bytes(width);
}

}  // namespace quorbel::algo

#pragma once
// Order statistics over a sliding window of positions: how many window values
// lie below a given one, and the k-th smallest, each in O(log w).
//
// Values are ordered by key (NaN is never held; -0.0 and +0.0 are one key) and,
// among equal keys, by arrival (position), so the k-th smallest is the value a
// stable sort of the window would put at index k.
//
// How: the positions are cut into chunks of the window width L, so a window
// always lies within two consecutive chunks, the current "pair". When the
// window enters a new chunk, that chunk's values are sorted once and merged
// with the (already sorted) previous chunk, which gives every value of the
// pair its slot in the pair's order. A Fenwick tree over the slots marks the
// values in the window: counting below a key is a prefix sum, the k-th
// smallest a descent. Sorting costs O(log L) per position amortised; each
// step is O(log L) with a tree of 2L slots that stays in cache for the usual
// window widths. Memory is O(L), never more than the positions walked.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quorbel::algo {

// `Index` holds slots and counts: 32 bits while twice the width fits, which
// keeps the tree small and in cache.
template <class T, class Index = std::uint32_t>
class OrderWindow {
 public:
  // Windows of at most `width` positions (>= 1) over the positions
  // [first, last) of x, entered in increasing order from `first` on.
  OrderWindow(std::span<const T> x, std::size_t first, std::size_t last, std::size_t width)
      : x_(x.data()), first_(first), last_(last), width_(std::max<std::size_t>(width, 1)) {
    const std::size_t pair = 2 * width_;
    slots_ = std::bit_ceil(pair);
    tree_.assign(slots_ + 1, 0);
    value_.resize(pair);
    slot_of_.resize(pair);
    group_of_.resize(pair);
    merged_.reserve(pair);
    prev_.reserve(width_);
    next_.reserve(width_);
    lo_ = hi_ = first;
    pair_base_ = first;  // the pair is (empty chunk, chunk 0) until chunk 0 is entered
    chunk_end_ = first;
  }

  // Position hi() joins the window (a NaN there only widens it).
  void push() {
    const std::size_t j = hi_;
    if (j == chunk_end_) next_chunk();
    ++hi_;
    if (is_nan(x_[j])) return;
    add(slot_of_[j - pair_base_], 1);
    ++count_;
  }

  // The oldest position leaves the window.
  void pop() {
    const std::size_t j = lo_++;
    if (is_nan(x_[j])) return;
    add(slot_of_[j - pair_base_], Index(-1));
    --count_;
  }

  std::size_t lo() const { return lo_; }
  std::size_t hi() const { return hi_; }
  // Positions in the window, NaN included.
  std::size_t positions() const { return hi_ - lo_; }
  // Values in the window (its non-NaN positions).
  std::size_t size() const { return count_; }

  // Window values whose key is below that of x[j]; j is a non-NaN position in
  // the window.
  std::size_t below(std::size_t j) const {
    std::size_t sum = 0;
    for (std::size_t i = group_of_[j - pair_base_]; i > 0; i &= i - 1) sum += tree_[i];
    return sum;
  }

  // The k-th smallest window value, k < size(), ties in arrival order.
  T kth(std::size_t k) const {
    std::size_t at = 0;
    std::size_t rest = k;
    for (std::size_t step = slots_ >> 1; step > 0; step >>= 1) {
      const std::size_t c = tree_[at + step];
      const bool right = c <= rest;
      at += right ? step : 0;
      rest -= right ? c : 0;
    }
    return value_[at];
  }

 private:
  struct Entry {
    T v;
    std::size_t pos;
  };
  // Key order, then arrival order.
  struct Before {
    bool operator()(const Entry& a, const Entry& b) const { return a.v < b.v || (a.v == b.v && a.pos < b.pos); }
  };

  void add(std::size_t slot, Index delta) {
    for (std::size_t i = slot + 1; i <= slots_; i += i & (0 - i)) tree_[i] += delta;
  }

  // The window reaches the chunk starting at chunk_end_: the pair becomes
  // (current chunk, new chunk). Every position in the window lies in the
  // current chunk, since the window is at most one chunk wide.
  void next_chunk() {
    const std::size_t begin = chunk_end_;
    const std::size_t end = begin + std::min(width_, last_ - begin);
    next_.clear();
    for (std::size_t j = begin; j < end; ++j)
      if (!is_nan(x_[j])) next_.push_back({x_[j], j});
    std::sort(next_.begin(), next_.end(), Before{});

    merged_.clear();
    std::merge(prev_.begin(), prev_.end(), next_.begin(), next_.end(), std::back_inserter(merged_), Before{});
    pair_base_ = begin - (begin == first_ ? 0 : width_);
    std::fill(tree_.begin(), tree_.end(), 0);
    std::size_t group = 0;
    for (std::size_t s = 0; s < merged_.size(); ++s) {
      const Entry& e = merged_[s];
      if (s == 0 || !(merged_[s - 1].v == e.v)) group = s;
      value_[s] = e.v;
      slot_of_[e.pos - pair_base_] = static_cast<Index>(s);
      group_of_[e.pos - pair_base_] = static_cast<Index>(group);
      // The values already in the window (all of the current chunk from lo_).
      if (e.pos >= lo_ && e.pos < hi_) tree_[s + 1] = 1;
    }
    // Linear-time tree construction from the point counts.
    for (std::size_t i = 1; i <= slots_; ++i) {
      const std::size_t parent = i + (i & (0 - i));
      if (parent <= slots_) tree_[parent] += tree_[i];
    }
    std::swap(prev_, next_);
    chunk_end_ = end;
  }

  const T* x_;
  std::size_t first_;
  std::size_t last_;
  std::size_t width_;
  std::size_t slots_;
  std::size_t lo_;
  std::size_t hi_;
  std::size_t count_ = 0;
  std::size_t pair_base_;
  std::size_t chunk_end_;
  std::vector<Index> tree_;      // Fenwick tree over the pair's slots, 1-based
  std::vector<T> value_;         // value at each slot
  std::vector<Index> slot_of_;   // slot of each position of the pair
  std::vector<Index> group_of_;  // first slot of the position's key
  std::vector<Entry> prev_;      // the current chunk, sorted
  std::vector<Entry> next_;
  std::vector<Entry> merged_;
};

// Runs `body(window)` with an OrderWindow over [first, last) whose index type
// fits the width: 32-bit slots while they can count twice the width.
template <class T, class Body>
void with_order_window(std::span<const T> x, std::size_t first, std::size_t last, std::size_t width, Body&& body) {
  if (width <= (std::size_t{1} << 30)) {
    OrderWindow<T, std::uint32_t> window(x, first, last, width);
    body(window);
  } else {
    OrderWindow<T, std::uint64_t> window(x, first, last, width);
    body(window);
  }
}

}  // namespace quorbel::algo

#pragma once
// Groups side by side: several group slices of equal length computed
// together, one per vector lane.
//
// On one thread, a call over many short groups runs one dependent chain of
// arithmetic per group (a running sum, a smoothing recursion), so the
// processor mostly waits on the latency of the previous step. With groups in
// the lanes of vectors, that many chains are in flight at once. Each lane
// performs exactly the operations its group performs alone, in the same order
// and in the element type, so the results are bit-identical. The lanes'
// values are gathered from and scattered to rows of `stride` elements.
//
// The vectors are one SSE2 register wide, which every x86-64 processor runs
// natively (wider generic vectors are split by the compiler, poorly); a
// bundle is kVectors of them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "types.hpp"

namespace quorbel::algo {

template <class T>
struct Lanes {
  using Value = T;
  // Lanes per vector.
  static constexpr std::size_t size = 16 / sizeof(T);
  using V [[gnu::vector_size(16)]] = T;
  // A mask per lane: all bits set where true.
  using M = decltype(V{} != V{});

  // Every lane v; v - (+0) is v exactly, -0 and NaN included.
  static V all(T v) { return v - V{}; }

  template <std::size_t... k>
  static V load(const T* x, std::size_t stride, std::size_t j, std::index_sequence<k...>) {
    return V{x[k * stride + j]...};
  }
  // The values at position j of the `size` rows from x on.
  static V load(const T* x, std::size_t stride, std::size_t j) {
    return load(x, stride, j, std::make_index_sequence<size>{});
  }
  template <std::size_t... k>
  static void store(T* r, std::size_t stride, std::size_t j, V v, std::index_sequence<k...>) {
    ((r[k * stride + j] = v[k]), ...);
  }
  static void store(T* r, std::size_t stride, std::size_t j, V v) {
    store(r, stride, j, v, std::make_index_sequence<size>{});
  }
};

// Vectors per bundle of groups: enough independent chains to cover a step's
// latency, few enough to stay in registers.
inline constexpr std::size_t kVectors = 2;
// Groups per bundle.
template <class T>
inline constexpr std::size_t kLanes = Lanes<T>::size * kVectors;

// Counts per lane kept in the element type (a mask is a select away), exact
// up to the longest group the lanes take.
template <class T>
inline constexpr std::size_t kLaneCountMax = std::size_t{1} << std::numeric_limits<T>::digits;

template <class T>
struct LaneCounts {
  using V = typename Lanes<T>::V;
  V c[kVectors]{};

  LaneCounts& operator+=(const LaneCounts& o) {
    for (std::size_t m = 0; m < kVectors; ++m) c[m] += o.c[m];
    return *this;
  }
  LaneCounts& operator-=(const LaneCounts& o) {
    for (std::size_t m = 0; m < kVectors; ++m) c[m] -= o.c[m];
    return *this;
  }
};

}  // namespace quorbel::algo

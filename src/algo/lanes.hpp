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
// A bundle of groups is kBundleBytes of lanes: four SSE2 vectors, which every
// x86-64 processor runs natively, or two AVX2 vectors where the processor has
// AVX2 (chosen at run time by with_lanes). Generic vectors wider than the
// target's registers are split by the compiler into scalar code, so each
// width is compiled for its own instruction set.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "types.hpp"

namespace quorbel::algo {

inline constexpr std::size_t kBundleBytes = 64;

// Groups per bundle.
template <class T>
inline constexpr std::size_t kBundle = kBundleBytes / sizeof(T);

template <class T, std::size_t Width = 16>
struct Lanes {
  using Value = T;
  // Lanes per vector, vectors per bundle.
  static constexpr std::size_t size = Width / sizeof(T);
  static constexpr std::size_t vectors = kBundleBytes / Width;
  using V [[gnu::vector_size(Width)]] = T;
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

// Counts per lane kept in the element type (a mask is a select away), exact
// up to the longest group the lanes take.
template <class T>
inline constexpr std::size_t kLaneCountMax = std::size_t{1} << std::numeric_limits<T>::digits;

template <class L>
struct LaneCounts {
  using V = typename L::V;
  V c[L::vectors]{};

  LaneCounts& operator+=(const LaneCounts& o) {
    for (std::size_t m = 0; m < L::vectors; ++m) c[m] += o.c[m];
    return *this;
  }
  LaneCounts& operator-=(const LaneCounts& o) {
    for (std::size_t m = 0; m < L::vectors; ++m) c[m] -= o.c[m];
    return *this;
  }
};

// Whether the processor runs AVX2.
inline bool wide_lanes() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
#else
  return false;
#endif
}

template <class T, class F>
[[gnu::noinline, gnu::flatten]] void with_narrow_lanes(F& f) {
  f(Lanes<T, 16>{});
}
#if defined(__x86_64__) && defined(__GNUC__)
// The same code on 32-byte vectors, compiled for AVX2 (contraction to FMA
// stays off).
template <class T, class F>
[[gnu::noinline, gnu::flatten, gnu::target("avx2")]] void with_wide_lanes(F& f) {
  f(Lanes<T, 32>{});
}
#endif

// Calls f(L{}) with the widest lanes the processor runs, L being a Lanes<T, W>.
template <class T, class F>
void with_lanes(F&& f) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (wide_lanes()) return with_wide_lanes<T>(f);
#endif
  with_narrow_lanes<T>(f);
}

}  // namespace quorbel::algo

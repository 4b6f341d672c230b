#include "misc.hpp"

#include <algorithm>
#include <cstring>

#include "driver.hpp"
#include "extreme.hpp"
#include "prefix.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// The window's highest minus its lowest value.
template <class T>
struct Spread {
  BlockExtreme<T, Highest, false> highest;
  BlockExtreme<T, Lowest, false> lowest;

  void begin(std::size_t block, bool previous) {
    highest.begin(block, previous);
    lowest.begin(block, previous);
  }
  void push(std::size_t i) {
    highest.push(i);
    lowest.push(i);
  }
  T value(std::size_t, std::size_t lo) const { return highest.best(lo).v - lowest.best(lo).v; }
};

}  // namespace

template <class T>
Status ta_min_max_diff(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        if (periods == 0) return fill_nan(rs);
        Spread<T> spread{{xs.data(), periods}, {xs.data(), periods}};
        // Positional windows in every mode: NaN-skipping does not apply here.
        walk_blocks(ctx, rs, xs, periods, prepare_range(ctx, rs), spread);
      },
      r, input);
  return {};
}

namespace {

// Outputs i .. i+K-1 of weighted_delay (every i >= p), each summed newest
// first exactly as alone, but all K in one pass over the weights: the K
// chains of additions run side by side in vector lanes (a lane does what the
// scalar code does, multiply then add, in the element type).
template <std::size_t K, class T>
[[gnu::always_inline]] inline void weighted_sums(const T* x, std::size_t i, std::uint64_t p, T (&sum)[K]) {
  if constexpr (K * sizeof(T) % 32 == 0) {
    using V [[gnu::vector_size(32)]] = T;
    constexpr std::size_t L = 32 / sizeof(T);
    constexpr std::size_t M = K / L;
    V acc[M];
    for (std::size_t m = 0; m < M; ++m) acc[m] = V{} ;
    for (std::uint64_t j = 1; j <= p; ++j) {
      const T w = static_cast<T>(p + 1 - j);
      const T* v = x + (i - j);
      for (std::size_t m = 0; m < M; ++m) {
        V lane;
        std::memcpy(&lane, v + m * L, sizeof lane);
        acc[m] += lane * w;
      }
    }
    std::memcpy(sum, acc, sizeof acc);
  } else {
    for (std::size_t k = 0; k < K; ++k) sum[k] = 0;
    for (std::uint64_t j = 1; j <= p; ++j) {
      const T w = static_cast<T>(p + 1 - j);
      const T* v = x + (i - j);
      for (std::size_t k = 0; k < K; ++k) sum[k] += v[k] * w;
    }
  }
}

constexpr std::size_t kWeightedBlock = 16;

// The block of outputs, compiled for AVX2 as well where the CPU has it (the
// same operations on wider lanes; contraction to FMA stays off).
[[gnu::target_clones("avx2", "default")]] void weighted_block(const double* x, std::size_t i, std::uint64_t p,
                                                              double (&sum)[kWeightedBlock]) {
  weighted_sums(x, i, p, sum);
}
[[gnu::target_clones("avx2", "default")]] void weighted_block(const float* x, std::size_t i, std::uint64_t p,
                                                              float (&sum)[kWeightedBlock]) {
  weighted_sums(x, i, p, sum);
}

}  // namespace

template <class T>
Status ta_weighted_delay(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (periods == 0) {
    fill_nan(r);
    return {};
  }
  const T divisor = triangle<T>(periods);
  // The linearly weighted mean of the `periods` values before each position,
  // summed afresh at every position: p multiplications per output.
  run_groups_costed(
      ctx, periods,
      [&](std::span<T> rs, std::span<const T> xs) {
        const Range range = prepare_range(ctx, rs);
        const std::size_t first = static_cast<std::size_t>(std::clamp<std::uint64_t>(periods, range.s, range.e));
        std::fill(rs.begin() + range.s, rs.begin() + first, kNaN<T>);  // not enough history
        if (first == range.e) return;
        const T* x = xs.data();
        // The outputs are independent: blocks of positions go to every core.
        for_each_block(first, range.e, periods, [&](std::size_t begin, std::size_t end) {
          // One past the last NaN before position i: the window x[i-p .. i-1]
          // holds a NaN exactly when nan_end > i - p.
          std::size_t nan_end = 0;
          for (std::size_t j = begin - periods; j < begin; ++j)
            if (is_nan(x[j])) nan_end = j + 1;
          constexpr std::size_t K = kWeightedBlock;
          StopCheck stop;
          for (std::size_t i = begin; i < end;) {
            const std::size_t k_max = std::min(K, end - i);
            if (stop(k_max * periods)) return;
            T sum[K];
            if (k_max == K) {
              weighted_block(x, i, periods, sum);
            } else {
              for (std::size_t k = 0; k < k_max; ++k) {
                T one[1];
                weighted_sums(x, i + k, periods, one);
                sum[k] = one[0];
              }
            }
            for (std::size_t k = 0; k < k_max; ++k, ++i) {
              if (is_nan(x[i - 1])) nan_end = i;
              rs[i] = nan_end > i - periods ? kNaN<T> : sum[k] / divisor;
            }
          }
        });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                                  \
  template Status ta_min_max_diff<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t); \
  template Status ta_weighted_delay<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

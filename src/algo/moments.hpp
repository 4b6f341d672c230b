#pragma once
// The shape of a window: skewness, excess kurtosis, central moments and the
// Shannon entropy of a histogram of the window values.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

// The highest order `moment` accepts. Each window value costs up to k - 1
// multiplications; past this order every deviation outside (1/2, 2) has
// already over- or underflowed, so the limit refuses nothing meaningful while
// keeping the work of a call bounded.
inline constexpr std::uint64_t kMaxMomentOrder = 4096;

template <class T>
Status ta_skewness(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_kurtosis(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_moment(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                 std::uint64_t k);

template <class T>
Status ta_entropy(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                  std::uint64_t bins);

}  // namespace quorbel::algo

#pragma once

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_var(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_stddev(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

// Also the single-group case of the cross-sectional z-score (called there with
// periods 0, which leaves r all NaN).
template <class T>
Status ta_zscore(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

}  // namespace quorbel::algo

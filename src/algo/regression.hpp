#pragma once
// Least-squares regression of one series on time inside a rolling window.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_slope(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

// The fitted value at the oldest point of the window.
template <class T>
Status ta_intercept(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_corr(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

}  // namespace quorbel::algo

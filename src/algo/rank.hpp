#pragma once

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_rank(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

// `q` is the caller's float; a 32-bit call computes with it narrowed to float.
template <class T>
Status ta_quantile(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods, double q);

// The rank kernel on one group slice (periods != 1), for callers that run
// their own slices.
template <class T>
void rank_slice(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t periods);

}  // namespace quorbel::algo

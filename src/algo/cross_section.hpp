#pragma once
// Functions across the groups at each time step: percentage rank, z-score and
// equal-count bins of every cross-section.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_cc_rank(const Context& ctx, std::span<T> r, std::span<const T> input);

template <class T>
Status ta_cc_zscore(const Context& ctx, std::span<T> r, std::span<const T> input);

template <class T>
Status ta_bins(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t bins);

}  // namespace quorbel::algo

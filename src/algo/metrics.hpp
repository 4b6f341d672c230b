#pragma once
// Per-period performance metrics of a return series: beta and Jensen's alpha
// against a benchmark, and the Sharpe ratio (no annualisation, no risk-free
// rate).

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_beta(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const T> benchmark,
               std::uint64_t periods);

template <class T>
Status ta_alpha(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const T> benchmark,
                std::uint64_t periods);

template <class T>
Status ta_sharpe(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

}  // namespace quorbel::algo

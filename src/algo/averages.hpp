/*
 * Declares the moving averages (the plain mean, the smoothing recursion and the linearly weighted
 * mean) for float and double. Each one writes one output per input position into r and returns a
 * Status error on mismatched lengths or bad parameters. Each _v form takes one period or weight
 * per position.
 */
#pragma once

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

// A periods of 1 copies the input, and 0 fills every group with NaN.
template <class T>
Status ta_ma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_ma_v(const Context& ctx, std::span<T> r, std::span<const T> input,
               std::span<const std::uint64_t> periods);

// The recursion shared by ema, sma and dma: s = x*alpha + s*(1 - alpha).
// `periods` is the window length strict mode warms up over.
template <class T>
Status ema_impl(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                T factor);

// The factor is 2 / (periods + 1), so a periods of 9 gives 0.2.
template <class T>
Status ta_ema(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

// The factor is m / n, with no strict warm-up.
template <class T>
Status ta_sma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t n, std::uint64_t m);

template <class T>
Status ta_dma(const Context& ctx, std::span<T> r, std::span<const T> input, T weight);

template <class T>
Status ta_ema_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                std::span<const std::uint64_t> periods);

template <class T>
Status ta_sma_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> ns,
                std::uint64_t m);

// Any weight outside [0, 1] returns invalid_parameter before anything is written.
template <class T>
Status ta_dma_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const T> weight);

template <class T>
Status ta_lwma(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_lwma_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                 std::span<const std::uint64_t> periods);

// A position's output is the weighted mean of the periods values before it, not counting the
// position itself; any NaN among them gives NaN.
template <class T>
Status ta_weighted_delay(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

}  // namespace quorbel::algo

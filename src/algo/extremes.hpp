/*
 * Declares rolling highest and lowest value functions over a span, in fixed-period and
 * per-position-period (_v) forms, with bars variants emitting through EmitBars. ta_min_max_diff
 * gives highest minus lowest. Each checks that r and input lengths match and returns a Status.
 * Only float and double are instantiated.
 */
#pragma once

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

// Periods 0 takes the expanding window from the range start. When NaN is skipped, the window is
// the last periods non-NaN values.
template <class T>
Status ta_hhv(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);
template <class T>
Status ta_llv(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);
template <class T>
Status ta_hhvbars(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);
template <class T>
Status ta_llvbars(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

template <class T>
Status ta_hhv_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> periods);
template <class T>
Status ta_llv_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> periods);
template <class T>
Status ta_hhvbars_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                    std::span<const std::uint64_t> periods);
template <class T>
Status ta_llvbars_v(const Context& ctx, std::span<T> r, std::span<const T> input,
                    std::span<const std::uint64_t> periods);

// Windows stay positional even when the context skips NaN. Periods 0 fills the output with NaN.
template <class T>
Status ta_min_max_diff(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

}  // namespace quorbel::algo

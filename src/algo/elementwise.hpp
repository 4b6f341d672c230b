/*
 * Declares the element-wise kernels, instantiated for float and double; each returns an error
 * Status when an input's length differs from r, and otherwise writes r one group slice at a time
 * over the context's computation range.
 */
#pragma once
// Element-wise selection, minimum, maximum and absolute value, conditional
// running sums and products, gap filling, and the rolling count of NaN values.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"
#include "types.hpp"

namespace quorbel::algo {

template <class T>
Status ta_where(const Context& ctx, std::span<T> r, std::span<const Bool> condition, std::span<const T> a,
                std::span<const T> b);

template <class T>
Status ta_abs(const Context& ctx, std::span<T> r, std::span<const T> input);

// A NaN on either side gives NaN, unless the context skips NaN, where the other side wins; -0
// ranks below +0.
template <class T>
Status ta_min(const Context& ctx, std::span<T> r, std::span<const T> a, std::span<const T> b);

template <class T>
Status ta_max(const Context& ctx, std::span<T> r, std::span<const T> a, std::span<const T> b);

// Positions whose condition is false or whose value is NaN leave the running sum unchanged; it
// starts from 0.
template <class T>
Status ta_scan_add(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const Bool> condition);

template <class T>
Status ta_scan_mul(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const Bool> condition);

// Carries the last non-NaN value forward; positions before the range become NaN, and those after
// it keep their contents.
template <class T>
Status ta_backfill(const Context& ctx, std::span<T> r, std::span<const T> input);

template <class T>
Status ta_count_nans(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

}  // namespace quorbel::algo

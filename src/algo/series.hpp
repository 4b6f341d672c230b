/*
 * Declares kernels that, per group, shift a series back by a fixed or per-position number of bars,
 * or count bars since, or along a run of, true conditions.
 */
#pragma once

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"
#include "types.hpp"

namespace quorbel::algo {

template <class T>
Status ta_ref(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods);

// Each position takes its own shift from periods.
template <class T>
Status ta_ref_v(const Context& ctx, std::span<T> r, std::span<const T> input, std::span<const std::uint64_t> periods);

template <class T>
Status ta_barslast(const Context& ctx, std::span<T> r, std::span<const Bool> input);

template <class T>
Status ta_barssince(const Context& ctx, std::span<T> r, std::span<const Bool> input);

template <class T>
Status ta_last(const Context& ctx, std::span<T> r, std::span<const Bool> condition);

}  // namespace quorbel::algo

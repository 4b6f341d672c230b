/*
 * Declares kernels over a condition series: all and any test a trailing window, backset marks each
 * true bar and the bars before it, filter silences bars after an accepted signal, and the counts
 * give true bars as float or double.
 */
#pragma once

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"
#include "types.hpp"

namespace quorbel::algo {

// With periods = 0 the window runs from the group's first bar.
Status ta_all(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods);
Status ta_any(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods);
Status ta_backset(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods);
Status ta_filter(const Context& ctx, std::span<Bool> r, std::span<const Bool> condition, std::uint64_t periods);

template <class T>
Status ta_count(const Context& ctx, std::span<T> r, std::span<const Bool> input, std::uint64_t periods);

template <class T>
Status ta_count_v(const Context& ctx, std::span<T> r, std::span<const Bool> input,
                  std::span<const std::uint64_t> periods);

}  // namespace quorbel::algo

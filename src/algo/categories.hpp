#pragma once
// Functions within the categories of each time step: rank and z-score among
// the members of a category, and the cross-section's rank after removing the
// category means.

#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_group_rank(const Context& ctx, std::span<T> r, std::span<const T> category, std::span<const T> input);

template <class T>
Status ta_group_zscore(const Context& ctx, std::span<T> r, std::span<const T> category,
                       std::span<const T> input);

template <class T>
Status ta_neutralize(const Context& ctx, std::span<T> r, std::span<const T> category, std::span<const T> input);

}  // namespace quorbel::algo

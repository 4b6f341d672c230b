#pragma once
// Corporate-action price adjustment and the forward return.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

// Prices before each action rewritten onto the basis of the latest prices.
template <class T>
Status ta_fw_split(const Context& ctx, std::span<T> r, std::span<const T> price, std::span<const T> dividend,
                   std::span<const T> transfer_shares, std::span<const T> right_shares,
                   std::span<const T> right_price);

// Prices from each action on rewritten onto the basis of the earliest prices.
template <class T>
Status ta_bw_split(const Context& ctx, std::span<T> r, std::span<const T> price, std::span<const T> dividend,
                   std::span<const T> transfer_shares, std::span<const T> right_shares,
                   std::span<const T> right_price);

// The factor that turns a price into its forward-adjusted value.
template <class T>
Status ta_fw_split_factor(const Context& ctx, std::span<T> r, std::span<const T> price,
                          std::span<const T> dividend, std::span<const T> transfer_shares,
                          std::span<const T> right_shares, std::span<const T> right_price);

// The factor that turns a price into its backward-adjusted value.
template <class T>
Status ta_bw_split_factor(const Context& ctx, std::span<T> r, std::span<const T> price,
                          std::span<const T> dividend, std::span<const T> transfer_shares,
                          std::span<const T> right_shares, std::span<const T> right_price);

// The return of entering at the open `delay` bars after each bar and exiting at
// the close of the `periods`-th bar from the entry.
template <class T>
Status ta_fret(const Context& ctx, std::span<T> r, std::span<const T> open, std::span<const T> close,
               std::span<const T> is_calc, std::uint64_t delay, std::uint64_t periods);

}  // namespace quorbel::algo

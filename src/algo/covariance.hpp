#pragma once
// Rolling statistics of two series over the window of valid pairs (neither
// value NaN): covariance, correlation, and the regression of y on x.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"

namespace quorbel::algo {

template <class T>
Status ta_cov(const Context& ctx, std::span<T> r, std::span<const T> x, std::span<const T> y,
              std::uint64_t periods);

template <class T>
Status ta_corr2(const Context& ctx, std::span<T> r, std::span<const T> x, std::span<const T> y,
                std::uint64_t periods);

// The regressions take the dependent series first.
template <class T>
Status ta_regbeta(const Context& ctx, std::span<T> r, std::span<const T> y, std::span<const T> x,
                  std::uint64_t periods);

template <class T>
Status ta_regresi(const Context& ctx, std::span<T> r, std::span<const T> y, std::span<const T> x,
                  std::uint64_t periods);

}  // namespace quorbel::algo

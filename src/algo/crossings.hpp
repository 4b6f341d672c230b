#pragma once
// Crossings of two 64-bit series: the bars where the first series reaches or
// passes the second after having been on the other side of it.

#include <cstdint>
#include <span>

#include "context.hpp"
#include "error.hpp"
#include "types.hpp"

namespace quorbel::algo {

Status ta_cross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b);
Status ta_rcross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b);
Status ta_longcross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b,
                    std::uint64_t n);
Status ta_rlongcross(const Context& ctx, std::span<Bool> r, std::span<const double> a, std::span<const double> b,
                     std::uint64_t n);

}  // namespace quorbel::algo

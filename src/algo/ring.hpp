#pragma once

#include <bit>
#include <cstddef>
#include <memory>

#include "scratch.hpp"

namespace quorbel::algo {

// The last entries of a sequence indexed from 0: entry k lives in slot k mod
// capacity, capacity a power of two above `history`. The slots come from the
// thread's current arena when one is set and has room (see scratch.hpp).
template <class V>
class Ring {
 public:
  explicit Ring(std::size_t history) : mask_(std::bit_ceil(history + 1) - 1), slots_(mask_ + 1) {}
  V& operator[](std::size_t k) { return slots_[k & mask_]; }
  const V& operator[](std::size_t k) const { return slots_[k & mask_]; }

  // A read-only handle indexed like the ring.
  struct View {
    const V* slots;
    std::size_t mask;
    const V& operator[](std::size_t k) const { return slots[k & mask]; }
  };
  View view() const { return {slots_.data(), mask_}; }

 private:
  std::size_t mask_;
  ScratchArray<V> slots_;
};

}  // namespace quorbel::algo

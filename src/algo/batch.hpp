#pragma once
// Window outputs finished in batches. A statistic whose output costs
// divisions and square roots (skewness, Sharpe ratio, ...) spends more on them
// than on the window update; computed one position at a time they run at the
// latency of the divider. Instead the state's value() records the position
// and the quantities the output needs, and returns a NaN placeholder that the
// walker writes; a full batch is finished by one loop without branches that
// the compiler vectorises, and its results overwrite the placeholders. The
// arithmetic is the same, lane by lane, so the results are identical.
//
// Use: in value(i, n), `std::size_t k = batch.add(i, [&] { finish(); });`, fill
// `batch.field[f][k]`, return kNaN; finish() computes out[0 .. size()) from
// the fields and calls write(out). Call finish() once more after the walk.

#include <cstddef>

namespace quorbel::algo {

template <class T, std::size_t Fields>
class OutputBatch {
 public:
  static constexpr std::size_t kSize = 256;

  explicit OutputBatch(T* r) : r_(r) {}

  // Records position i and returns its slot, finishing the batch first when
  // it is full (never the slot being added, whose placeholder the walker has
  // yet to write).
  template <class Finish>
  std::size_t add(std::size_t i, Finish&& finish) {
    if (size_ == kSize) finish();
    pos_[size_] = i;
    return size_++;
  }

  std::size_t size() const { return size_; }

  // Writes out[k] to the position of slot k and empties the batch.
  void write(const T* out) {
    for (std::size_t k = 0; k < size_; ++k) r_[pos_[k]] = out[k];
    size_ = 0;
  }

  T field[Fields][kSize];

 private:
  T* r_;
  std::size_t size_ = 0;
  std::size_t pos_[kSize];
};

}  // namespace quorbel::algo

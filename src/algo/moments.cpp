#include "moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "batch.hpp"
#include "driver.hpp"
#include "scratch.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

template <class T>
constexpr T kEpsilon = std::numeric_limits<T>::epsilon();

// Full windows only in the default mode; the NaN-skipping window may be
// shorter, down to the statistic's minimum count.
constexpr WindowRule moment_rule(std::size_t min_values) {
  return {.full_positional = true, .min_values = min_values};
}

// Work per element relative to a plain pass, for splitting the call.
inline std::size_t scan_cost(std::uint64_t periods, std::uint64_t factor) {
  const std::uint64_t p = std::min<std::uint64_t>(periods, kTaskWork);
  return static_cast<std::size_t>(p * std::clamp<std::uint64_t>(factor, 1, kTaskWork));
}

// Running sums of x, x², x·x² and, for the kurtosis, (x²)².
template <class T, bool Fourth>
struct PowerSums {
  const T* x;
  T s1 = 0;
  T s2 = 0;
  T s3 = 0;
  T s4 = 0;
  // A window of equal values has no shape, whatever residue the sums hold.
  FlatRun<T> flat{};

  bool enter(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    flat.feed(v);
    const T sq = v * v;
    s1 += v;
    s2 += sq;
    s3 += v * sq;
    if constexpr (Fourth) s4 += sq * sq;
    return false;
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    const T sq = v * v;
    s1 -= v;
    s2 -= sq;
    s3 -= v * sq;
    if constexpr (Fourth) s4 -= sq * sq;
    return false;
  }
};

// Bias-adjusted sample skewness; the third central sum is expanded in power
// sums. The factor that depends on n alone is kept for the last n seen.
template <class T>
struct Skewness : PowerSums<T, false> {
  enum { N, Factor, S1, S2, S3, Fields };
  OutputBatch<T, Fields> batch;
  std::size_t factor_n = 0;
  T factor = 0;

  explicit Skewness(std::span<const T> x, std::span<T> r) : PowerSums<T, false>{x.data()}, batch(r.data()) {}

  T value(std::size_t i, std::size_t count) {
    if (this->flat.flat(count)) return 0;
    if (count != factor_n) {
      const T n = static_cast<T>(count);
      factor = n / ((n - 1) * (n - 2));
      factor_n = count;
    }
    const std::size_t k = batch.add(i, [&] { finish(); });
    batch.field[N][k] = static_cast<T>(count);
    batch.field[Factor][k] = factor;
    batch.field[S1][k] = this->s1;
    batch.field[S2][k] = this->s2;
    batch.field[S3][k] = this->s3;
    return kNaN<T>;
  }

  void finish() {
    T out[OutputBatch<T, Fields>::kSize];
    T var_of[OutputBatch<T, Fields>::kSize];
    const auto& f = batch.field;
    const std::size_t m = batch.size();
    for (std::size_t k = 0; k < m; ++k) {
      const T n = f[N][k];
      const T mean = f[S1][k] / n;
      const T var = (f[S2][k] - mean * (mean * n)) / (n - 1);
      const T s = std::sqrt(var);
      out[k] = f[Factor][k] * (mean * (mean * (mean * (2 * n))) + (f[S3][k] - f[S2][k] * (mean * 3))) / (s * (s * s));
      var_of[k] = var;
    }
    // A separate loop: a test in the loop above would keep it from vectorising.
    for (std::size_t k = 0; k < m; ++k) out[k] = std::abs(var_of[k]) < kEpsilon<T> ? T(0) : out[k];
    batch.write(out);
  }
};

// Bias-adjusted sample excess kurtosis.
template <class T>
struct Kurtosis : PowerSums<T, true> {
  enum { N, Factor, Offset, S1, S2, S3, S4, Fields };
  OutputBatch<T, Fields> batch;
  std::size_t factor_n = 0;
  T factor = 0;
  T offset = 0;

  explicit Kurtosis(std::span<const T> x, std::span<T> r) : PowerSums<T, true>{x.data()}, batch(r.data()) {}

  T value(std::size_t i, std::size_t count) {
    if (this->flat.flat(count)) return 0;
    if (count != factor_n) {
      const T n = static_cast<T>(count);
      factor = (n + 1) * n / ((n - 1) * (n - 2) * (n - 3));
      offset = (n - 1) * ((n - 1) * 3) / ((n - 2) * (n - 3));
      factor_n = count;
    }
    const std::size_t k = batch.add(i, [&] { finish(); });
    batch.field[N][k] = static_cast<T>(count);
    batch.field[Factor][k] = factor;
    batch.field[Offset][k] = offset;
    batch.field[S1][k] = this->s1;
    batch.field[S2][k] = this->s2;
    batch.field[S3][k] = this->s3;
    batch.field[S4][k] = this->s4;
    return kNaN<T>;
  }

  void finish() {
    T out[OutputBatch<T, Fields>::kSize];
    T var_of[OutputBatch<T, Fields>::kSize];
    const auto& f = batch.field;
    const std::size_t m = batch.size();
    for (std::size_t k = 0; k < m; ++k) {
      const T n = f[N][k];
      const T mean = f[S1][k] / n;
      const T m2 = mean * mean;
      const T var = (f[S2][k] - m2 * n) / (n - 1);
      out[k] = f[Factor][k] *
                   ((f[S4][k] - f[S3][k] * (mean * 4) + f[S2][k] * (m2 * 6) - m2 * m2 * (3 * n)) / (var * var)) -
               f[Offset][k];
      var_of[k] = var;
    }
    for (std::size_t k = 0; k < m; ++k) out[k] = std::abs(var_of[k]) < kEpsilon<T> ? T(0) : out[k];
    batch.write(out);
  }
};

// d raised to the power k >= 1 by repeated multiplication. Once a product
// keeps the magnitude of the one before, every later product does too (the
// rounding sees the same operands), so the remaining factors only flip the
// sign when d is negative: 0, infinities, |d| = 1 and subnormal fixed points
// end the loop early with the value the full loop would reach.
template <class T>
T repeated_power(T d, std::uint64_t k) {
  T pw = d;
  for (std::uint64_t step = 1; step < k; ++step) {
    const T next = pw * d;
    if (is_nan(next)) return next;  // NaN times anything keeps this NaN
    if (std::abs(next) == std::abs(pw)) {
      const std::uint64_t rest = k - 1 - step;
      return std::signbit(d) && (rest & 1) ? -next : next;
    }
    pw = next;
  }
  return pw;
}

// The mean of a moment's window from the running sum, the sum's own order of
// additions kept: the first pass of `moment`. A flat window is 0 already; any
// other written position holds its mean until the second pass replaces it.
template <class T>
struct MomentMean {
  const T* x;
  T s1 = 0;
  FlatRun<T> flat{};

  bool enter(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    s1 += v;
    flat.feed(v);
    return false;
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (is_nan(v)) return true;
    s1 -= v;
    return false;
  }
  T value(std::size_t, std::size_t count) const {
    if (flat.flat(count)) return 0;
    return s1 / static_cast<T>(count);
  }
};

// The zeroth moment: every d^0 is 1, so a window that is written holds 1.
template <class T>
struct ZerothMoment : MomentMean<T> {
  T value(std::size_t, std::size_t) const { return 1; }
};

// The second pass: the powered deviations of each window summed in position
// order, windows of p values ending at slots c .. c+kMomentLanes-1 side by
// side in vector lanes. A lane raises its deviation by k - 1 multiplications
// exactly as repeated_power() does (whose early stop gives the same value).
constexpr std::size_t kMomentLanes = 16;

template <class T>
[[gnu::always_inline]] inline void moment_lanes(const T* v, std::size_t c, std::size_t p, std::uint64_t k,
                                                const T* mean, T* total) {
  using V [[gnu::vector_size(32)]] = T;
  constexpr std::size_t L = 32 / sizeof(T);
  constexpr std::size_t M = kMomentLanes / L;
  V mu[M], acc[M];
  for (std::size_t m = 0; m < M; ++m) {
    std::memcpy(&mu[m], mean + m * L, sizeof(V));
    acc[m] = V{};
  }
  const T* base = v + (c + 1 - p);
  for (std::size_t q = 0; q < p; ++q) {
    V d[M], pw[M];
    for (std::size_t m = 0; m < M; ++m) {
      V x;
      std::memcpy(&x, base + q + m * L, sizeof x);
      d[m] = x - mu[m];
      pw[m] = d[m];
    }
    for (std::uint64_t step = 1; step < k; ++step)
      for (std::size_t m = 0; m < M; ++m) pw[m] = pw[m] * d[m];
    for (std::size_t m = 0; m < M; ++m) acc[m] += pw[m];
  }
  std::memcpy(total, acc, sizeof acc);
}

[[gnu::target_clones("avx2", "default")]] void moment_block(const double* v, std::size_t c, std::size_t p,
                                                            std::uint64_t k, const double* mean, double* total) {
  moment_lanes(v, c, p, k, mean, total);
}
[[gnu::target_clones("avx2", "default")]] void moment_block(const float* v, std::size_t c, std::size_t p,
                                                            std::uint64_t k, const float* mean, float* total) {
  moment_lanes(v, c, p, k, mean, total);
}

// The second pass over one block: slots [c0, c1) of the values v, where the
// window of slot c is the min(c + 1, p) values ending at it and position(c)
// is where its output goes, holding the first pass's mean, NaN or the 0 of a
// flat window. Flat windows are found again as the first pass found them: a
// run of p or more equal finite values (NaN ends a run).
template <class T, class Position>
void moment_slots(const T* v, std::size_t c0, std::size_t c1, std::uint64_t p, std::uint64_t k, T* r,
                  Position&& position) {
  constexpr std::size_t K = kMomentLanes;
  std::size_t run = 0;
  T last = kNaN<T>;
  const auto feed = [&](T x) {
    run = x == last ? run + 1 : 1;
    last = x;
  };
  for (std::size_t c = c0 - static_cast<std::size_t>(std::min<std::uint64_t>(c0, p)); c < c0; ++c) feed(v[c]);
  const std::size_t scan = static_cast<std::size_t>(std::min<std::uint64_t>(p, kStopWork) * std::min<std::uint64_t>(k, kStopWork));
  StopCheck stop;
  for (std::size_t c = c0; c < c1; c += K) {
    const std::size_t m = std::min(K, c1 - c);
    if (stop(m * scan)) return;
    T mean[K], total[K];
    bool pending = false;  // outputs to compute (in the default mode NaNs may leave none)
    for (std::size_t j = 0; j < m; ++j) {
      mean[j] = r[position(c + j)];
      pending |= !is_nan(mean[j]);
    }
    if (!pending) {
      for (std::size_t j = 0; j < m; ++j) feed(v[c + j]);
      continue;
    }
    if (m == K && c + 1 >= p) {
      moment_block(v, c, static_cast<std::size_t>(p), k, mean, total);
    } else {
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(c + j + 1, p));
        T sum = 0;
        for (std::size_t q = c + j + 1 - count; q <= c + j; ++q) sum += repeated_power(v[q] - mean[j], k);
        total[j] = sum;
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      feed(v[c + j]);
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(c + j + 1, p));
      const bool flat = run >= count && last - last == T(0);
      T& out = r[position(c + j)];
      out = is_nan(out) || flat ? out : total[j] / static_cast<T>(count);
    }
  }
}

// The first of the n entries from `first` at which pred turns false (pred
// true on a prefix): a binary search whose steps are selects, not branches,
// which random data would mispredict.
template <class V, class Pred>
std::size_t partition_at(const V* first, std::size_t n, Pred pred) {
  if (n == 0) return 0;
  const V* base = first;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = pred(base[half]) ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - first) + pred(*base);
}

// The window's non-NaN values kept in ascending order. A histogram of equal
// bins over a sorted window needs no counters: the bin index never decreases
// along the values, so every non-empty bin is one run of the sorted values,
// and the runs come in bin order. One pass computes the quotients (a loop the
// compiler vectorises), one finds the run lengths without branches, one adds
// the terms of the runs: the same work whatever `bins` is.
template <class T>
struct Entropy {
  static constexpr bool kScansWindow = true;
  const T* x;
  std::uint64_t bins;
  std::size_t begin;               // first position of the block: those before are history
  ScratchArray<T> sorted;          // capacity: the most values a window holds, plus one
  std::size_t size = 0;
  bool unsorted = false;
  ScratchArray<T> quotient;        // (v - lo) / width per sorted value
  ScratchArray<std::size_t> runs;  // run lengths, in bin order
  ScratchArray<T> terms;           // (c/n)·ln(c/n) for c = 0 .. n, n = terms_n
  std::size_t terms_n = 0;
  // The bin of each sorted value for the lowest and highest values of
  // binned_lo, binned_hi: a value's bin depends only on them, so while a
  // window keeps its lowest and highest value (the common case) only the
  // entering value needs its division.
  ScratchArray<std::uint64_t> bin_of;
  ScratchArray<std::uint64_t> run_bin;  // the non-empty bins, ascending; runs holds their counts
  std::size_t run_count = 0;
  bool binned = false;
  T binned_lo = 0;
  T binned_hi = 0;
  T binned_width = 0;

  // The bytes of a state whose windows hold up to `capacity` - 1 values.
  static std::size_t bytes(std::size_t capacity) {
    return 3 * array_bytes(capacity + 1, sizeof(T)) + 3 * array_bytes(capacity + 1, sizeof(std::uint64_t));
  }

  Entropy(const T* xs, std::uint64_t b, std::size_t first, std::size_t capacity)
      : x(xs), bins(b), begin(first), sorted(capacity + 1), quotient(capacity + 1), runs(capacity + 1),
        terms(capacity + 1), bin_of(capacity + 1), run_bin(capacity + 1) {}

  // The count of bin b goes up or down by one (kept only while binned).
  void count_in(std::uint64_t b) {
    const std::size_t k = partition_at(run_bin.data(), run_count, [b](std::uint64_t e) { return e < b; });
    if (k < run_count && run_bin[k] == b) {
      ++runs[k];
      return;
    }
    std::memmove(run_bin.data() + k + 1, run_bin.data() + k, (run_count - k) * sizeof(std::uint64_t));
    std::memmove(runs.data() + k + 1, runs.data() + k, (run_count - k) * sizeof(std::size_t));
    run_bin[k] = b;
    runs[k] = 1;
    ++run_count;
  }
  void count_out(std::uint64_t b) {
    const std::size_t k = partition_at(run_bin.data(), run_count, [b](std::uint64_t e) { return e < b; });
    if (--runs[k] != 0) return;
    std::memmove(run_bin.data() + k, run_bin.data() + k + 1, (run_count - k - 1) * sizeof(std::uint64_t));
    std::memmove(runs.data() + k, runs.data() + k + 1, (run_count - k - 1) * sizeof(std::size_t));
    --run_count;
  }

  // trunc(q) capped at the last bin, clamped in floating point before the
  // conversion (at or above 2^64 it is the last bin). A NaN quotient comes
  // from 0/0 (v = lo and the width underflowed) or inf/inf (infinite values
  // or an overflowing span): lo goes to the first bin, anything else to the
  // last, which keeps the index non-decreasing along the sorted values.
  std::uint64_t bin(T v, T q, T lo) const {
    const std::uint64_t last = bins - 1;
    const bool finite = q < kTwo64;
    const auto t = static_cast<std::uint64_t>(finite ? q : T(0));
    const std::uint64_t other = (v == lo) & is_nan(q) ? 0 : last;
    return finite ? std::min(t, last) : other;
  }

  bool enter(std::size_t j) {
    const T v = x[j];
    if (j < begin) {
      // The history is gathered and sorted once, not inserted value by value.
      sorted[size] = v;
      size += !is_nan(v);
      unsorted = true;
      return false;
    }
    if (unsorted) [[unlikely]] {
      std::sort(sorted.data(), sorted.data() + size);
      unsorted = false;
      binned = false;
    }
    if (!is_nan(v)) {
      const std::size_t k = partition_at(sorted.data(), size, [v](T e) { return !(v < e); });  // upper bound
      T* at = sorted.data() + k;
      std::memmove(at + 1, at, (size - k) * sizeof(T));
      std::memmove(bin_of.data() + k + 1, bin_of.data() + k, (size - k) * sizeof(std::uint64_t));
      *at = v;
      ++size;
      if (binned) {
        bin_of[k] = bin(v, (v - binned_lo) / binned_width, binned_lo);
        count_in(bin_of[k]);
      }
    }
    return false;  // NaN inside the window is tolerated
  }
  bool leave(std::size_t j) {
    const T v = x[j];
    if (!is_nan(v)) {
      const std::size_t k = partition_at(sorted.data(), size, [v](T e) { return e < v; });  // lower bound
      T* at = sorted.data() + k;
      if (binned) count_out(bin_of[k]);
      std::memmove(at, at + 1, (size - k - 1) * sizeof(T));
      std::memmove(bin_of.data() + k, bin_of.data() + k + 1, (size - k - 1) * sizeof(std::uint64_t));
      --size;
    }
    return false;
  }

  T value(std::size_t i, std::size_t) {
    if (is_nan(x[i])) return kNaN<T>;
    const std::size_t n = size;
    if (n < 2) return 0;
    const T* s = sorted.data();
    const T lo = s[0];
    const T hi = s[n - 1];
    if (lo == hi) return 0;
    if (n != terms_n) fill_terms(n);

    // Equal lowest and highest values give the same width and bins (a zero
    // of either sign included: the differences and quotients differ at most
    // in the sign of a zero, which truncates to the first bin).
    if (!binned || lo != binned_lo || hi != binned_hi) {
      const T width = (hi - lo) / static_cast<T>(bins);
      T* q = quotient.data();
      for (std::size_t k = 0; k < n; ++k) q[k] = (s[k] - lo) / width;
      for (std::size_t k = 0; k < n; ++k) bin_of[k] = bin(s[k], q[k], lo);
      binned = true;
      binned_lo = lo;
      binned_hi = hi;
      binned_width = width;
      // The runs of equal bins along the sorted values, without branches.
      const std::uint64_t* b = bin_of.data();
      std::size_t* len = runs.data();
      std::size_t m = 0;
      std::size_t start = 0;
      std::uint64_t previous = b[0];
      for (std::size_t k = 1; k < n; ++k) {
        const std::uint64_t j = b[k];
        const bool boundary = j != previous;
        len[m] = k - start;  // kept only when a boundary follows
        run_bin[m] = previous;
        m += boundary;
        start = boundary ? k : start;
        previous = j;
      }
      len[m] = n - start;
      run_bin[m] = previous;
      run_count = m + 1;
    }
    const std::size_t m = run_count;
    const std::size_t* len = runs.data();
    T sum = 0;
    for (std::size_t k = 0; k < m; ++k) sum += terms[len[k]];
    return -sum;
  }

  void fill_terms(std::size_t n) {
    const T total = static_cast<T>(n);
    for (std::size_t c = 1; c <= n; ++c) {
      const T share = static_cast<T>(c) / total;
      terms[c] = share * std::log(share);
    }
    terms_n = n;
  }

  static constexpr T kTwo64 = static_cast<T>(18446744073709551616.0);
};

}  // namespace

// Flattened so that the walker is compiled with the running sums as locals:
// out of line it reaches them through a reference that the stores to r may
// alias, a store and a reload per step on each chain of additions.
template <template <class> class Shape, class T>
[[gnu::flatten]] void shape_window(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t periods,
                                   std::uint64_t order) {
  Shape<T> st(x, r);
  run_window(ctx, r, x, periods, st, moment_rule(order));
  st.finish();
}

// Skewness and kurtosis: a window statistic of the given order, which needs
// at least that many values.
template <template <class> class Shape, class T>
Status run_shape(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                 std::uint64_t order) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> xs) {
        if (periods < order) return fill_nan(rs);
        shape_window<Shape>(ctx, rs, xs, periods, order);
      },
      r, input);
  return {};
}

template <class T>
Status ta_skewness(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return run_shape<Skewness>(ctx, r, input, periods, 3);
}

template <class T>
Status ta_kurtosis(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods) {
  return run_shape<Kurtosis>(ctx, r, input, periods, 4);
}

template <class T>
Status ta_moment(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                 std::uint64_t k) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (k > kMaxMomentOrder)
    return Error::invalid_parameter("moment requires k <= " + std::to_string(kMaxMomentOrder) + ", got " +
                                    std::to_string(k));
  const std::size_t cost = scan_cost(periods, k);
  if (periods < 2 || k == 0) {
    run_groups_costed(
        ctx, cost,
        [&](std::span<T> rs, std::span<const T> xs) {
          if (periods < 2) return fill_nan(rs);
          ZerothMoment<T> st{{xs.data()}};
          run_window(ctx, rs, xs, periods, st, moment_rule(2));
        },
        r, input);
    return {};
  }
  // The mean of every window depends on the running sum before it, the
  // rescans only on their own window: a first pass over the group slice
  // leaves the means in r, then blocks of positions shared by the pool
  // replace them. NaN-skipping windows are gathered per block (their non-NaN
  // values side by side), in memory reserved before anything is written.
  const bool skip = ctx.skip_nan();
  const std::size_t entries = skip ? back_window_entries(ctx, r.size(), periods) : 0;
  TaskBlocks blocks(skip ? concurrent_blocks(r.size(), cost) : 0,
                    array_bytes(entries, sizeof(T)) + array_bytes(entries, sizeof(std::size_t)));
  run_groups_costed(
      ctx, cost,
      [&](std::span<T> rs, std::span<const T> xs) {
        const Range range = prepare_range(ctx, rs);
        MomentMean<T> st{xs.data()};
        if (!skip) {
          walk_positional(ctx, rs, periods, st, range, moment_rule(2));
          for_each_block(range.s, range.e, cost, [&](std::size_t b, std::size_t e) {
            moment_slots(xs.data(), b, e, periods, k, rs.data(), [](std::size_t c) { return c; });
          });
          return;
        }
        walk_skip_nan(ctx, rs, xs, periods, st, range, moment_rule(2));
        for_each_block(range.s, range.e, cost, [&](std::size_t b, std::size_t e) {
          TaskBlocks::Lease lease(blocks);
          // The non-NaN values from the p-th before the block (not before the
          // range, where the window starts) to the block's end.
          const T* x = xs.data();
          std::size_t first = b;
          for (std::uint64_t found = 0; first > range.s && found < periods;) found += !is_nan(x[--first]);
          const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(periods, b - range.s)) + (e - b) + 1;
          ScratchArray<T> v(capacity);
          ScratchArray<std::size_t> pos(capacity);
          std::size_t m = 0;
          for (std::size_t j = first; j < b; ++j) {
            v[m] = x[j];
            m += !is_nan(x[j]);
          }
          const std::size_t history = m;
          for (std::size_t j = b; j < e; ++j) {
            v[m] = x[j];
            pos[m] = j;
            m += !is_nan(x[j]);
          }
          moment_slots(v.data(), history, m, periods, k, rs.data(), [&](std::size_t c) { return pos[c]; });
        });
      },
      r, input);
  return {};
}

template <class T>
Status ta_entropy(const Context& ctx, std::span<T> r, std::span<const T> input, std::uint64_t periods,
                  std::uint64_t bins) {
  if (auto err = check_lengths(r.size(), input.size())) return err;
  if (bins == 0) bins = 10;
  // Every output depends on its window alone: blocks of positions shared by
  // the pool, each with its own sorted window, in memory reserved before
  // anything is written.
  const std::size_t cost = scan_cost(periods, 1);
  const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(periods, longest_slice(ctx, r.size()))) + 1;
  TaskBlocks blocks(concurrent_blocks(r.size(), cost), Entropy<T>::bytes(capacity));
  run_groups_costed(
      ctx, cost,
      [&](std::span<T> rs, std::span<const T> xs) {
        // Strict mode asks for i >= p - 1, which no position meets when p = 0.
        if (periods == 0 && ctx.strict()) return fill_nan(rs);
        const Range range = prepare_range(ctx, rs);
        for_each_block(range.s, range.e, cost, [&](std::size_t b, std::size_t e) {
          TaskBlocks::Lease lease(blocks);
          Entropy<T> st(xs.data(), bins, b, capacity);
          // Positional windows in every mode: NaN-skipping does not apply.
          walk_positional(ctx, rs, periods, st, Range{b, e}, WindowRule{});
        });
      },
      r, input);
  return {};
}

#define INSTANTIATE(T)                                                                                         \
  template Status ta_skewness<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);            \
  template Status ta_kurtosis<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t);            \
  template Status ta_moment<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t, std::uint64_t); \
  template Status ta_entropy<T>(const Context&, std::span<T>, std::span<const T>, std::uint64_t, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE

}  // namespace quorbel::algo

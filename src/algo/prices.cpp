#include "prices.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "driver.hpp"
#include "types.hpp"
#include "window.hpp"

namespace quorbel::algo {

namespace {

// Non-zero and not NaN.
template <class T>
inline bool nonzero(T v) {
  return v < 0 || v > 0;
}

template <class T>
inline T or_zero(T v) {
  return is_nan(v) ? T(0) : v;
}

// One corporate action: the dividend D, the product V x W of rights shares and
// their price, and the share multiplier S = (T + 1) + V, NaN inputs read as 0.
template <class T>
struct Action {
  std::size_t at;
  T d;
  T vw;
  T s;
};

// Bars looked at together when searching for actions: the test is branch-free
// over a run so that it vectorizes, and a run without actions costs no more.
constexpr std::size_t kScan = 64;
// Bars looked at one by one before that.
constexpr std::size_t kNear = 4;

// The five inputs of one group slice.
template <class T>
struct Actions {
  const T* price;
  const T* dividend;
  const T* transfer;
  const T* rights;
  const T* right_price;

  // A right price alone is no action.
  bool on(std::size_t i) const {
    return nonzero(dividend[i]) | nonzero(transfer[i]) | nonzero(rights[i]);
  }

  Action<T> at(std::size_t i) const {
    const T v = or_zero(rights[i]);
    return {i, or_zero(dividend[i]), v * or_zero(right_price[i]), (or_zero(transfer[i]) + T(1)) + v};
  }

  // Whether any bar of [lo, hi) carries an action. Floating-point compares
  // would leave a reduction the compiler keeps in order, so the test works on
  // the bits with integer operations, which vectorize.
  bool any(std::size_t lo, std::size_t hi) const {
    const T* __restrict d = dividend;
    const T* __restrict t = transfer;
    const T* __restrict v = rights;
    // The common case first: every value is a zero of either sign.
    Bits bits = 0;
    for (std::size_t k = lo; k < hi; ++k)
      bits |= std::bit_cast<Bits>(d[k]) | std::bit_cast<Bits>(t[k]) | std::bit_cast<Bits>(v[k]);
    if (Bits(bits << 1) == 0) return false;
    Bits all = 1;
    for (std::size_t k = lo; k < hi; ++k) all &= no_action(d[k]) & no_action(t[k]) & no_action(v[k]);
    return all == 0;
  }

  // Odd when v is 0 or NaN, 0 otherwise. With a = |v| as bits, (a - 1) >> m
  // (m mantissa bits) is below the all-ones exponent for every non-zero
  // number, infinities included, equals it for NaN and doubles it for zero.
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  static Bits no_action(T v) {
    constexpr int m = std::numeric_limits<T>::digits - 1;
    constexpr int exponent = sizeof(Bits) * 8 - 1 - m;
    const Bits b = (((std::bit_cast<Bits>(v) & (~Bits(0) >> 1)) - 1) >> m) + 1;
    return (b | (b >> 1)) >> exponent;
  }

  // The first action bar in [i, e), or e.
  std::size_t next(std::size_t i, std::size_t e) const {
    // Actions close together are found bar by bar, long quiet stretches in runs.
    for (const std::size_t near = i + std::min(kNear, e - i); i < near; ++i)
      if (on(i)) return i;
    while (i < e) {
      const std::size_t hi = i + std::min(kScan, e - i);
      if (any(i, hi))
        for (; i < hi; ++i)
          if (on(i)) return i;
      i = hi;
    }
    return e;
  }

  // The last action bar in [lo, i), or i when there is none.
  std::size_t previous(std::size_t lo, std::size_t i) const {
    std::size_t k = i;
    for (const std::size_t near = k - std::min(kNear, k - lo); k > near;)
      if (on(--k)) return k;
    while (k > lo) {
      const std::size_t below = k - std::min(kScan, k - lo);
      if (any(below, k))
        for (std::size_t j = k; j > below;)
          if (on(--j)) return j;
      k = below;
    }
    return i;
  }
};

// The price transform of an action, forward: ((V x W) + (x - D)) / S. With
// S = 1 (a cash dividend alone, the commonest action) the division is exact
// and skipped: the loop then runs at memory speed instead of divider speed.
struct Forward {
  template <bool Unit, class T>
  static T apply(T x, const Action<T>& a) {
    const T n = a.vw + (x - a.d);
    return Unit ? n : n / a.s;
  }
};

// Backward, the inverse: (D + S x x) - (V x W); 1 x x is x exactly.
struct Backward {
  template <bool Unit, class T>
  static T apply(T x, const Action<T>& a) {
    return (a.d + (Unit ? x : a.s * x)) - a.vw;
  }
};

// Transforms r[0, n) in place. A NaN price stays as it is, bit for bit; the
// select keeps the loop free of branches (std::isnan, unlike x != x, lets it
// vectorize).
template <class Dir, bool Unit, class T>
void transform_as(T* r, std::size_t n, const Action<T>& a) {
  for (std::size_t k = 0; k < n; ++k) {
    const T x = r[k];
    const T y = Dir::template apply<Unit>(x, a);
    r[k] = std::isnan(x) ? x : y;
  }
}

template <class Dir, class T>
void transform(T* r, std::size_t n, const Action<T>& a) {
  if (a.s == T(1))
    transform_as<Dir, true>(r, n, a);
  else
    transform_as<Dir, false>(r, n, a);
}

// Prices transformed together by the actions that concern them, few enough to
// stay in the first-level cache from the first action to the last.
constexpr std::size_t kBlock = 512;
// Actions gathered at once; more are handled in further passes.
constexpr std::size_t kChunk = 128;

// Forward adjustment: a price receives every action after it, the earliest
// first. Actions are gathered in time order, kChunk at a time. The prices they
// concern are taken a block at a time, and each action of the chunk that lies
// after the block's start transforms the part of the block before it, in the
// chunk's order: every price gets its actions in order, with rare actions every
// price is read and written once, and with dense ones every transform is a
// run over many prices.
template <class T>
void forward_adjust(T* r, const Actions<T>& in, std::size_t s, std::size_t e) {
  Action<T> acts[kChunk];
  std::size_t done = s;   // r[s, done) holds prices adjusted by every action gathered so far
  std::size_t i = s + 1;  // an action on the first bar has nothing before it
  for (;;) {
    std::size_t count = 0;
    for (; count < kChunk && (i = in.next(i, e)) < e; ++i) acts[count++] = in.at(i);
    if (count == 0) break;
    const std::size_t end = acts[count - 1].at;  // the chunk concerns the prices before its last action
    std::size_t first = 0;                       // the chunk's first action after the block's start
    for (std::size_t b = s; b < end;) {
      const std::size_t be = b < done ? std::min(done, b + kBlock) : std::min(end, b + kBlock);
      if (b >= done) std::copy(in.price + b, in.price + be, r + b);
      while (acts[first].at <= b) ++first;  // stops at the last action, which lies after b
      for (std::size_t j = first; j < count; ++j)
        transform<Forward>(r + b, std::min(be, acts[j].at) - b, acts[j]);
      b = be;
    }
    done = end;
  }
  std::copy(in.price + done, in.price + e, r + done);
}

// Backward adjustment: a price receives every action on or before it, the
// latest first; the mirror image of forward_adjust.
template <class T>
void backward_adjust(T* r, const Actions<T>& in, std::size_t s, std::size_t e) {
  Action<T> acts[kChunk];
  std::size_t done = e;  // r[done, e) holds prices adjusted by every action gathered so far
  std::size_t i = e;     // the next bar to look at is i - 1
  for (;;) {
    std::size_t count = 0;
    for (std::size_t a; count < kChunk && (a = in.previous(s + 1, i)) < i; i = a)
      acts[count++] = in.at(a);
    if (count == 0) break;
    // The chunk concerns the prices from its earliest action on.
    const std::size_t begin = acts[count - 1].at;
    std::size_t from = count - 1;                  // acts[from, count) lie before the block's end
    for (std::size_t b = begin; b < e;) {
      const std::size_t be = b < done ? std::min(done, b + kBlock) : std::min(e, b + kBlock);
      if (b < done) std::copy(in.price + b, in.price + be, r + b);
      while (from > 0 && acts[from - 1].at < be) --from;
      for (std::size_t j = from; j < count; ++j) {
        const std::size_t lo = std::max(b, acts[j].at);
        transform<Backward>(r + lo, be - lo, acts[j]);
      }
      b = be;
    }
    done = begin;
  }
  std::copy(in.price + s, in.price + done, r + s);
}

// The ratio of an action against the reference price P (0 when there is
// none): the theoretical ex-action price over P, or 1 / S without a usable P.
template <class T>
T ratio(const Action<T>& a, T p) {
  if (p > 0 && a.s > 0) {
    const T n = a.vw + (p - a.d);
    if (n > 0) return n / (a.s * p);
  }
  return T(1) / a.s;
}

// A ratio that scales the factors. An infinite one (a share multiplier of 0)
// would turn every later factor into infinity or 0: it is ignored like a
// non-positive one.
template <class T>
bool usable(T ratio) {
  return ratio > 0 && ratio <= std::numeric_limits<T>::max();
}

// The last positive price before a bar, for bars asked in increasing order.
// Each bar is looked at once over the whole walk.
template <class T>
class ReferenceRising {
 public:
  ReferenceRising(const T* price, std::size_t s) : price_(price), seen_(s) {}
  // The last positive price[k] with s <= k < i, or 0.
  T before(std::size_t i) {
    for (std::size_t k = i; k > seen_;) {
      --k;
      if (price_[k] > 0) {
        last_ = price_[k];
        break;
      }
    }
    seen_ = i;
    return last_;
  }

 private:
  const T* price_;
  std::size_t seen_;  // last_ is the last positive price before seen_
  T last_ = 0;
};

// The same for bars asked in decreasing order.
template <class T>
class ReferenceFalling {
 public:
  ReferenceFalling(const T* price, std::size_t s) : price_(price), s_(s) {}
  T before(std::size_t i) {
    // The previous answer at found_ < i stays the answer: nothing positive lies between.
    if (found_ < i) return price_[found_];
    if (none_) return 0;
    for (std::size_t k = i; k > s_;) {
      --k;
      if (price_[k] > 0) {
        found_ = k;
        return price_[k];
      }
    }
    none_ = true;
    return 0;
  }

 private:
  const T* price_;
  std::size_t s_;
  std::size_t found_ = std::numeric_limits<std::size_t>::max();
  bool none_ = false;
};

// r[k] = the product of the ratios of the actions on bars k + 1 .. e - 1,
// multiplied in from the latest. The bars between two actions share a factor.
template <class T>
void forward_factor(T* r, const Actions<T>& in, std::size_t s, std::size_t e) {
  ReferenceFalling<T> reference(in.price, s);
  T factor = 1;
  for (std::size_t i = e;;) {  // r[i, e) is written
    const std::size_t a = in.previous(s + 1, i);
    const bool found = a < i;
    std::fill(r + (found ? a : s), r + i, factor);
    if (!found) break;
    const T q = ratio(in.at(a), reference.before(a));
    if (usable(q)) factor *= q;
    i = a;
  }
}

// r[k] = 1 divided in turn by the ratios of the actions on bars s + 1 .. k.
template <class T>
void backward_factor(T* r, const Actions<T>& in, std::size_t s, std::size_t e) {
  ReferenceRising<T> reference(in.price, s);
  T factor = 1;
  r[s] = factor;
  for (std::size_t i = s + 1;;) {  // r[s, i) is written
    const std::size_t a = in.next(i, e);
    std::fill(r + i, r + a, factor);
    if (a == e) break;
    const T q = ratio(in.at(a), reference.before(a));
    if (usable(q)) factor /= q;
    r[a] = factor;
    i = a + 1;
  }
}

// The checks and the driver shared by the four adjustment functions.
template <class T, class Kernel>
Status adjust(const Context& ctx, std::span<T> r, std::span<const T> price, std::span<const T> dividend,
              std::span<const T> transfer, std::span<const T> rights, std::span<const T> right_price,
              Kernel kernel) {
  if (auto err = check_lengths(r.size(), price.size(), dividend.size(), transfer.size(), rights.size(),
                               right_price.size()))
    return err;
  if (r.empty()) return {};
  if (auto err = check_grid(ctx, r.size())) return err;
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> p, std::span<const T> d, std::span<const T> t,
          std::span<const T> v, std::span<const T> w) {
        const Range range = prepare_range(ctx, rs);
        if (range.s >= range.e) return;
        kernel(rs.data(), Actions<T>{p.data(), d.data(), t.data(), v.data(), w.data()}, range.s, range.e);
      },
      r, price, dividend, transfer, rights, right_price);
  return {};
}

// A sum that stops at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  return b > top - a ? top : a + b;
}

}  // namespace

template <class T>
Status ta_fw_split(const Context& ctx, std::span<T> r, std::span<const T> price, std::span<const T> dividend,
                   std::span<const T> transfer_shares, std::span<const T> right_shares,
                   std::span<const T> right_price) {
  return adjust(ctx, r, price, dividend, transfer_shares, right_shares, right_price, forward_adjust<T>);
}

template <class T>
Status ta_bw_split(const Context& ctx, std::span<T> r, std::span<const T> price, std::span<const T> dividend,
                   std::span<const T> transfer_shares, std::span<const T> right_shares,
                   std::span<const T> right_price) {
  return adjust(ctx, r, price, dividend, transfer_shares, right_shares, right_price, backward_adjust<T>);
}

template <class T>
Status ta_fw_split_factor(const Context& ctx, std::span<T> r, std::span<const T> price,
                          std::span<const T> dividend, std::span<const T> transfer_shares,
                          std::span<const T> right_shares, std::span<const T> right_price) {
  return adjust(ctx, r, price, dividend, transfer_shares, right_shares, right_price, forward_factor<T>);
}

template <class T>
Status ta_bw_split_factor(const Context& ctx, std::span<T> r, std::span<const T> price,
                          std::span<const T> dividend, std::span<const T> transfer_shares,
                          std::span<const T> right_shares, std::span<const T> right_price) {
  return adjust(ctx, r, price, dividend, transfer_shares, right_shares, right_price, backward_factor<T>);
}

template <class T>
Status ta_fret(const Context& ctx, std::span<T> r, std::span<const T> open, std::span<const T> close,
               std::span<const T> is_calc, std::uint64_t delay, std::uint64_t periods) {
  if (auto err = check_lengths(r.size(), open.size(), close.size(), is_calc.size())) return err;
  if (r.empty()) return {};
  if (auto err = check_grid(ctx, r.size())) return err;
  // Bars from the signal to the exit; a huge delay or period saturates and
  // leaves no bar to compute.
  const std::uint64_t reach = periods == 0 ? 0 : saturating_add(delay, periods - 1);
  run_groups(
      ctx,
      [&](std::span<T> rs, std::span<const T> os, std::span<const T> cs, std::span<const T> gs) {
        const auto [s, e] = prepare_range(ctx, rs);
        T* __restrict out = rs.data();
        // The exit bar of every computed signal lies before e.
        const std::size_t last = periods == 0 || reach >= e ? s : std::max(s, e - reach);
        if (last > s) {  // delay <= reach < e: the offsets stay inside the slice
          const T* __restrict entry = os.data() + delay;
          const T* __restrict gate = gs.data() + delay;
          const T* __restrict exit = cs.data() + reach;
          // One select per test, each on a value already computed: in this
          // form the compiler keeps the loop free of branches and vectorizes it.
          for (std::size_t i = s; i < last; ++i) {
            const T o = entry[i], c = exit[i], g = gate[i];
            T ret = (c - o) / o;
            ret = std::isnan(c) ? kNaN<T> : ret;
            ret = std::isnan(o) ? kNaN<T> : ret;
            ret = o == 0 ? kNaN<T> : ret;
            ret = std::isnan(g) ? kNaN<T> : ret;
            out[i] = g == 0 ? kNaN<T> : ret;
          }
        }
        std::fill(out + last, out + e, kNaN<T>);
      },
      r, open, close, is_calc);
  return {};
}

#define SPLIT_SIGNATURE(T)                                                                     \
  (const Context&, std::span<T>, std::span<const T>, std::span<const T>, std::span<const T>, \
   std::span<const T>, std::span<const T>)
#define INSTANTIATE(T)                                                                              \
  template Status ta_fw_split<T> SPLIT_SIGNATURE(T);                                                \
  template Status ta_bw_split<T> SPLIT_SIGNATURE(T);                                                \
  template Status ta_fw_split_factor<T> SPLIT_SIGNATURE(T);                                         \
  template Status ta_bw_split_factor<T> SPLIT_SIGNATURE(T);                                         \
  template Status ta_fret<T>(const Context&, std::span<T>, std::span<const T>, std::span<const T>, \
                             std::span<const T>, std::uint64_t, std::uint64_t);
INSTANTIATE(float)
INSTANTIATE(double)
#undef INSTANTIATE
#undef SPLIT_SIGNATURE

}  // namespace quorbel::algo

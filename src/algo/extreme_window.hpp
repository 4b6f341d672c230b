#pragma once
// Window extremes: the comparison that decides which of two values is the
// better extreme, the block engine (fixed windows), the short engine (fixed
// windows below 16) and the sliding engine (per-position windows whose start
// never moves back). None keeps a queue: every entry costs a few comparisons
// that compile to selects, whatever the data (a monotonic queue's evictions
// mispredict on random data). Newer entries win ties, so an extreme is always
// the newest position holding it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "context.hpp"
#include "scratch.hpp"
#include "types.hpp"
#include "window.hpp"

namespace quorbel::algo {

// Which of two values is the better extreme: `keeps(x, v)` is true when an
// older value v is strictly better than a newer value x and so survives it.
// `loser` is a value that survives nothing, NaN included.
struct Highest {
  template <class T>
  static auto keeps(T x, T v) {
    return x < v;
  }
  template <class T>
  static constexpr T loser() {
    return -std::numeric_limits<T>::infinity();
  }
};
struct Lowest {
  template <class T>
  static auto keeps(T x, T v) {
    return x > v;
  }
  template <class T>
  static constexpr T loser() {
    return std::numeric_limits<T>::infinity();
  }
};

// An extreme and, when the caller needs it, where it stands.
template <class T, class Better, bool Positions>
struct Candidate {
  T v;
  [[no_unique_address]] std::conditional_t<Positions, std::size_t, Nothing> at;

  static Candidate of(T v, std::size_t i) {
    if constexpr (Positions)
      return {v, i};
    else
      return {v, {}};
  }
  // Combined with anything, gives the other candidate unchanged.
  static Candidate none() { return of(Better::template loser<T>(), 0); }

  // Stores field by field: copied whole, the pair is assembled on the stack
  // and reloaded as one 16-byte value, which cannot be forwarded from the two
  // 8-byte stores and stalls each step.
  void store_to(Candidate& to) const {
    to.v = v;
    if constexpr (Positions) to.at = at;
  }

  // Value and position selected separately, so that the compiler can use a
  // max/min instruction for the value and a conditional move for the position.
  static Candidate newer_wins(Candidate older, Candidate newer) {
    const bool keep = Better::keeps(newer.v, older.v);
    Candidate out;
    out.v = keep ? older.v : newer.v;
    // by arithmetic: the compiler would branch on a conditional here, and the
    // branch mispredicts on random data
    if constexpr (Positions) out.at = newer.at ^ ((older.at ^ newer.at) & (std::size_t{0} - keep));
    return out;
  }
};

// What an extremum function writes at position t for the extreme v found at
// position q.
struct EmitValue {
  static constexpr bool kPositions = false;
  template <class T>
  static T emit(std::size_t, std::size_t, T v) {
    return v;
  }
};
struct EmitBars {
  static constexpr bool kPositions = true;
  template <class T>
  static T emit(std::size_t t, std::size_t q, T) {
    return count_as<T>(t - q);
  }
};

// The extreme of the last p entries [i-p+1, i] (entries are positions, or the
// ranks of the non-NaN values in the NaN-skipping mode). Entries are cut into
// blocks of p from the first one; a window is then a suffix of the previous
// block and a prefix of the current one, whose extremes are kept in a table
// and a running value.
//
// The table of suffix extremes can be built in two ways. When the entries of
// a block are all known as it starts (positional windows), the table for the
// next block is built from the block's end backwards in the same loop that
// runs forwards over it: two independent dependency chains that the processor
// overlaps, so the cost per entry does not grow with p. Otherwise (the ranks
// of a NaN-skipping walk arrive one by one) it is built from the previous
// block as a block starts.
//
// Two tables of p + 1 entries (the one read, the one built), reserved by the
// caller's arena; the extra entry is `none`, which a window starting with
// the block reads, so that best() needs no branch.
template <class T, class Better, bool Positions, class Source = const T*>
class BlockExtreme {
 public:
  using Best = Candidate<T, Better, Positions>;

  // The tables are needed only when a full block is followed by another:
  // `tables` says whether that can happen (p below the entries of a walk).
  // Without them, every window is a prefix of the first block, and best()
  // reads one entry holding `none`.
  BlockExtreme(Source x, std::uint64_t p, bool tables) : x_(x), p_(p), storage_(entries(p, tables)) {
    prev_ = storage_.data();
    if (tables) {
      next_ = prev_ + p + 1;
      prev_[p] = next_[p] = Best::none();
      offset_ = p;
    } else {
      next_ = prev_;
      prev_[0] = Best::none();
    }
  }
  BlockExtreme(const BlockExtreme&) = delete;
  BlockExtreme& operator=(const BlockExtreme&) = delete;

  static std::size_t entries(std::uint64_t p, bool tables) {
    return tables ? 2 * (static_cast<std::size_t>(p) + 1) : 1;
  }
  // The bytes the tables take in an arena.
  static std::size_t scratch_bytes(std::uint64_t p, bool tables) { return array_bytes(entries(p, tables), sizeof(Best)); }

  // Starts the block at `block`; `build` says it is full and followed by
  // another, so that build(i) is called for each of its entries after the first.
  void begin(std::size_t block, bool build) {
    std::swap(prev_, next_);
    block_ = block;
    run_ = at(block);
    if (build) {
      back_ = at(block + p_ - 1);
      back_.store_to(next_[p_ - 1]);
    }
  }
  // The entry mirrored to i within the block joins the table being built.
  void build(std::size_t i) {
    const std::size_t j = 2 * block_ + p_ - 1 - i;
    back_ = Best::newer_wins(at(j), back_);
    back_.store_to(next_[j - block_]);
  }

  // Starts the block at `block` by building the table of the previous block,
  // when `previous` says there is a full one.
  void begin_after(std::size_t block, bool previous) {
    block_ = block;
    if (previous) {
      const std::size_t first = block - p_;
      Best best = at(block - 1);
      best.store_to(prev_[p_ - 1]);
      for (std::size_t j = p_ - 1; j-- > 0;) {
        best = Best::newer_wins(at(first + j), best);
        best.store_to(prev_[j]);
      }
    }
    run_ = at(block);
  }

  void push(std::size_t i) { run_ = Best::newer_wins(run_, at(i)); }
  // The extreme of [lo, i], i the last entry pushed, block - p < lo <= block
  // (or lo = 0 in the first block).
  Best best(std::size_t lo) const { return Best::newer_wins(prev_[lo + offset_ - block_], run_); }

 private:
  Best at(std::size_t i) const { return Best::of(x_[i], i); }

  Source x_;
  std::uint64_t p_;
  ScratchArray<Best> storage_;
  Best* prev_ = nullptr;
  Best* next_ = nullptr;
  std::size_t offset_ = 0;
  std::size_t block_ = 0;
  Best run_{};
  Best back_{};
};

// Windows shorter than this take the short engine; from it on, the blocks
// build the next table while they walk.
inline constexpr std::uint64_t kBuildAhead = 16;
inline constexpr std::size_t kShortChunk = 256;

// Short windows without blocks: the extreme of [i-p+1, i] is that of two
// overlapping windows of w entries, w the largest power of two up to p, the
// older [i-p+1, i-p+w] and the newer [i-w+1, i]; windows of 2, 4, 8 entries
// come from two of half the length (doubling). The overlap changes nothing:
// the newest entry holding the best value is found by whichever window holds
// it, and the newer window wins ties. Each level is a pass over a chunk of
// entries with no dependency from one entry to the next, so it runs in vector
// lanes, where blocks of a few entries would stall on their short chains.
template <class T, class Better, bool Positions>
class ShortExtreme {
 public:
  static constexpr std::size_t kChunk = kShortChunk;
  static constexpr std::uint64_t kLongest = kBuildAhead - 1;

  ShortExtreme() {}  // the buffers start uninitialised

  // The extremes of the windows [i-p+1, i] for i in [a, a + n), n <= kChunk,
  // p - 1 <= a, 1 <= p <= kLongest; value(c) and at(c) give that of a + c.
  void windows(const T* x, std::uint64_t p, std::size_t a, std::size_t n) {
    // positions are kept relative to the first entry read, in integers as
    // wide as T so that they share the vector lanes of the values
    base_ = a + 1 - p;
    if (p == 1) {
      combine<true>(x + base_, nullptr, 0, n, out_v_, out_at_);
      return;
    }
    // windows of 2 entries, index c the one starting at base + c
    std::size_t w = 2;
    std::size_t count = n + p - w;
    combine<true>(x + base_, nullptr, 1, count, v_[0], at_[0]);
    if (p < 4) {
      combine<false>(v_[0], at_[0], p - w, n, out_v_, out_at_);
      return;
    }
    int level = 0;
    for (; 4 * w <= p; w *= 2) {
      count -= w;
      combine<false>(v_[level], at_[level], w, count, v_[level ^ 1], at_[level ^ 1]);
      level ^= 1;
    }
    combine_last(v_[level], at_[level], w, p - 2 * w, n);
  }
  T value(std::size_t c) const { return out_v_[c]; }
  std::size_t at(std::size_t c) const {
    if constexpr (Positions)
      return base_ + out_at_[c];
    else
      return 0;
  }

  // The extreme of [0, i], folded entry by entry (the first windows of a
  // group, shorter than p).
  static Candidate<T, Better, Positions> head(const T* x, std::size_t i) {
    using Best = Candidate<T, Better, Positions>;
    Best best = Best::of(x[0], 0);
    for (std::size_t j = 1; j <= i; ++j) best = Best::newer_wins(best, Best::of(x[j], j));
    return best;
  }

 private:
  using P = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  static constexpr std::size_t kLanes = 16 / sizeof(T);
  using V [[gnu::vector_size(16)]] = T;
  using PV [[gnu::vector_size(16)]] = P;
  static_assert(sizeof(P) == sizeof(T));

  // by arithmetic, as in newer_wins: a conditional would become a branch
  template <class I>
  static I pick(bool keep, I older, I newer) {
    return newer ^ ((older ^ newer) & (I{0} - keep));
  }
  template <class X>
  static X load(const void* from) {
    X v;
    std::memcpy(&v, from, sizeof v);
    return v;
  }
  static PV iota() {
    PV v;
    for (std::size_t k = 0; k < kLanes; ++k) v[k] = static_cast<P>(k);
    return v;
  }

  // out[c] = newer_wins(v[c], v[c + gap]) for c < count, with the positions
  // from `at`, or (Index) those of the entries themselves, c and c + gap.
  // Value and position are selected by a lane mask, never by a branch.
  template <bool Index>
  static void combine(const T* v, const P* at, std::size_t gap, std::size_t count, T* out, P* out_at) {
    std::size_t c = 0;
    for (; c + kLanes <= count; c += kLanes) {
      const V older = load<V>(v + c), newer = load<V>(v + c + gap);
      const auto keep = Better::keeps(newer, older);
      const V best = keep ? older : newer;
      std::memcpy(out + c, &best, sizeof best);
      if constexpr (Positions) {
        PV o, q;
        if constexpr (Index) {
          o = iota() + static_cast<P>(c);
          q = o + static_cast<P>(gap);
        } else {
          o = load<PV>(at + c);
          q = load<PV>(at + c + gap);
        }
        const PV where = keep ? o : q;
        std::memcpy(out_at + c, &where, sizeof where);
      }
    }
    for (; c < count; ++c) {
      const bool keep = Better::keeps(v[c + gap], v[c]);
      out[c] = keep ? v[c] : v[c + gap];
      if constexpr (Positions) {
        const P o = Index ? static_cast<P>(c) : at[c];
        const P q = Index ? static_cast<P>(c + gap) : at[c + gap];
        out_at[c] = pick(keep, o, q);
      }
    }
  }

  // The last level and the window of p in one pass: from windows of h
  // entries, 2h <= p < 4h, the window starting at c is the better of those
  // starting at c and c + h, and of those starting at c + gap and
  // c + gap + h (gap = p - 2h).
  void combine_last(const T* v, const P* at, std::size_t h, std::size_t gap, std::size_t count) {
    T* out = out_v_;
    P* out_at = out_at_;
    std::size_t c = 0;
    for (; c + kLanes <= count; c += kLanes) {
      const V a = load<V>(v + c), b = load<V>(v + c + h);
      const V d = load<V>(v + c + gap), e = load<V>(v + c + gap + h);
      const auto k1 = Better::keeps(b, a);
      const auto k2 = Better::keeps(e, d);
      const V older = k1 ? a : b, newer = k2 ? d : e;
      const auto k3 = Better::keeps(newer, older);
      const V best = k3 ? older : newer;
      std::memcpy(out + c, &best, sizeof best);
      if constexpr (Positions) {
        const PV pa = load<PV>(at + c), pb = load<PV>(at + c + h);
        const PV pd = load<PV>(at + c + gap), pe = load<PV>(at + c + gap + h);
        const PV po = k1 ? pa : pb, pn = k2 ? pd : pe;
        const PV where = k3 ? po : pn;
        std::memcpy(out_at + c, &where, sizeof where);
      }
    }
    for (; c < count; ++c) {
      const bool k1 = Better::keeps(v[c + h], v[c]);
      const bool k2 = Better::keeps(v[c + gap + h], v[c + gap]);
      const T older = k1 ? v[c] : v[c + h], newer = k2 ? v[c + gap] : v[c + gap + h];
      const bool k3 = Better::keeps(newer, older);
      out[c] = k3 ? older : newer;
      if constexpr (Positions) {
        const P po = pick(k1, at[c], at[c + h]);
        const P pn = pick(k2, at[c + gap], at[c + gap + h]);
        out_at[c] = pick(k3, po, pn);
      }
    }
  }

  static constexpr std::size_t kSpan = kChunk + kLongest;
  std::size_t base_ = 0;
  T v_[2][kSpan];
  T out_v_[kChunk];
  P at_[2][Positions ? kSpan : 1];
  P out_at_[Positions ? kChunk : 1];
};

// Default and strict mode for block extremes: `track` has begin/build/push of
// BlockExtreme and `value(i, lo)`, and for windows shorter than kBuildAhead
// windows(a, n), the chunk of windows ending at a .. a + n - 1 as
// ShortExtreme computes them, short_value(i, c) for the window ending at
// i = a + c, and head_value(i) for the window [0, i]. A window holding a NaN
// gives no output, so a NaN only ever enters comparisons whose result is
// discarded.
template <class T, class Track>
void walk_blocks(const Context& ctx, std::span<T> r, std::span<const T> x, std::uint64_t p, Range range,
                 Track& track) {
  const bool partial = !ctx.strict();
  const std::size_t b0 = range.s - std::min<std::uint64_t>(range.s, p);
  std::size_t nan_end = b0;  // one past the last NaN seen
  if (p < kBuildAhead) {
    for (std::size_t i = b0; i < range.s; ++i)
      if (is_nan(x[i])) nan_end = i + 1;
    // windows shorter than p: [0, i]
    const std::size_t full = std::max<std::size_t>(range.s, std::min<std::uint64_t>(p - 1, range.e));
    for (std::size_t i = range.s; i < full; ++i) {
      if (is_nan(x[i])) nan_end = i + 1;
      r[i] = partial && nan_end == 0 ? track.head_value(i) : kNaN<T>;
    }
    for (std::size_t a = full; a < range.e; a += kShortChunk) {
      const std::size_t n = std::min<std::size_t>(kShortChunk, range.e - a);
      track.windows(a, n);
      for (std::size_t c = 0; c < n; ++c) {
        const std::size_t i = a + c;
        if (is_nan(x[i])) nan_end = i + 1;
        r[i] = nan_end <= i + 1 - p ? track.short_value(i, c) : kNaN<T>;
      }
    }
    return;
  }
  const auto emit = [&](std::size_t i) {
    if (is_nan(x[i])) nan_end = i + 1;
    if (i < range.s) return;
    const std::size_t lo = i + 1 >= p ? i + 1 - p : 0;
    const bool write = nan_end <= lo && (partial || i + 1 >= p);
    r[i] = write ? track.value(i, lo) : kNaN<T>;
  };
  for (std::size_t block = b0; block < range.e; block += p) {
    const std::size_t end = block + std::min<std::uint64_t>(p, range.e - block);
    const bool build = end < range.e;
    track.begin(block, build);
    emit(block);
    if (build) {
      for (std::size_t i = block + 1; i < end; ++i) {
        track.push(i);
        track.build(i);
        emit(i);
      }
    } else {
      for (std::size_t i = block + 1; i < end; ++i) {
        track.push(i);
        emit(i);
      }
    }
  }
}

// The extreme of a window [lo, i] over entries pushed in order, whose start
// lo never moves back (a two-stack queue): the entries from `base` on are
// folded into a running extreme; those before it are in a table of suffix
// extremes (the extreme from each entry to base - 1). When the start passes
// base, the entries lo .. i-1 move to the table in one backward pass and the
// running extreme restarts at i. Each entry moves at most once, so a walk
// costs O(1) per entry whatever the window lengths, and only the restacks,
// about one per window length, are branches.
//
// The table is indexed by entry modulo a power of two above the longest
// window; one extra slot holds `none`, read by a window that starts at base.
template <class T, class Better, bool Positions, class At>
class SlidingExtreme {
 public:
  using Best = Candidate<T, Better, Positions>;

  // `at(j)` gives entry j as a candidate; a window holds at most `longest` entries.
  SlidingExtreme(At at, std::size_t longest)
      : at_(at), mask_(std::bit_ceil(longest + 1) - 1), table_(mask_ + 2) {
    table_[mask_ + 1] = Best::none();
  }
  static std::size_t scratch_bytes(std::size_t longest) {
    return array_bytes(std::bit_ceil(longest + 1) + 1, sizeof(Best));
  }

  // The walk starts at entry i (pushed next).
  void start(std::size_t i) {
    base_ = i;
    run_ = Best::none();
  }
  // Entry i joins; the window becomes [lo, i].
  void push(std::size_t i, std::size_t lo) {
    if (lo > base_) [[unlikely]]
      restack(lo, i);
    else
      run_ = Best::newer_wins(run_, at_(i));
  }
  // The extreme of [lo, i], i the last entry pushed with this lo.
  Best best(std::size_t lo) const {
    // the slot by arithmetic: the compiler would branch, and the branch
    // mispredicts when windows are short
    const std::size_t before = std::size_t{0} - (lo < base_);
    return Best::newer_wins(table_[(lo & mask_ & before) | ((mask_ + 1) & ~before)], run_);
  }

 private:
  void restack(std::size_t lo, std::size_t i) {
    if (lo < i) {
      Best best = at_(i - 1);
      best.store_to(table_[(i - 1) & mask_]);
      for (std::size_t j = i - 1; j-- > lo;) {
        best = Best::newer_wins(at_(j), best);
        best.store_to(table_[j & mask_]);
      }
    }
    base_ = i;
    run_ = at_(i);
  }

  At at_;
  std::size_t mask_;
  ScratchArray<Best> table_;
  std::size_t base_ = 0;
  Best run_{};
};

}  // namespace quorbel::algo

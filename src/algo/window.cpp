// Short windows of `all` and `any`, 64 bars at a time, where the processor has
// AVX-512: the condition bytes become the bits of one word (one instruction),
// a window of p <= 64 bars is an OR of shifted copies of the word (O(log p)
// doublings, unrolled per log p), and the result bits become bytes again (one instruction).
// Elsewhere, and for longer windows, the counting path of window.hpp runs.

#include "window.hpp"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorbel::algo::detail {

namespace {

// hi:lo shifted left by s (0 <= s < 64), the top word.
inline std::uint64_t shift_in(std::uint64_t hi, std::uint64_t lo, std::uint64_t s) {
  return (hi << s) | ((lo >> 1) >> (63 - s));
}

#if defined(__x86_64__)
// Windows of p bars, 2^L <= p < 2^(L+1), over the masks of 64 bars each:
// level j of a mask has bit k set when some bar of the 2^j bars ending at k
// holds, built from level j-1 of this mask and the previous one; the window
// is level L at k and at k - (p - 2^L). Only the top bits of the previous
// mask's levels are ever read, and those cover bars of the previous mask.
// flip: all ones when the predicate is "byte is zero"; invert: all ones when
// the output is "no bar holds" (all) rather than "some bar holds" (any).
template <int L>
__attribute__((target("avx512f,avx512bw"))) std::size_t run_blocks_avx512(Bool* r, const Bool* c, std::size_t i,
                                                                         std::size_t e, std::uint64_t p,
                                                                         std::uint64_t flip, std::uint64_t invert) {
  // The 64 bars before i; those before the group's first bar are never in a
  // full window (i >= p), so they may count as anything.
  std::uint64_t prev = 0;
  if (i >= 64) {
    const __m512i v = _mm512_loadu_si512(c + i - 64);
    prev = _mm512_test_epi8_mask(v, v);
  } else {
    for (std::size_t j = 0; j < i; ++j) prev |= static_cast<std::uint64_t>(c[j].byte != 0) << (j + 64 - i);
  }
  std::uint64_t before[L + 1];
  before[0] = prev ^ flip;
  for (int j = 1; j <= L; ++j) before[j] = before[j - 1] | (before[j - 1] << (1 << (j - 1)));
  const std::uint64_t rest = p - (std::uint64_t{1} << L);
  const __m512i one = _mm512_set1_epi8(1);
  for (; e - i >= 64; i += 64) {
    const __m512i v = _mm512_loadu_si512(c + i);
    std::uint64_t level[L + 1];
    level[0] = _mm512_test_epi8_mask(v, v) ^ flip;  // bit k: bar i + k holds
    for (int j = 1; j <= L; ++j)
      level[j] = level[j - 1] | shift_in(level[j - 1], before[j - 1], std::uint64_t{1} << (j - 1));
    const std::uint64_t window = level[L] | shift_in(level[L], before[L], rest);
    _mm512_storeu_si512(r + i, _mm512_maskz_mov_epi8(window ^ invert, one));
    for (int j = 0; j <= L; ++j) before[j] = level[j];
  }
  return i;
}

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
#endif

}  // namespace

std::size_t short_window_blocks(Bool* r, const Bool* c, std::size_t i, std::size_t e, std::uint64_t p, bool set,
                                bool zero) {
#if defined(__x86_64__)
  if (p == 0 || p > 64 || e - i < 64) return i;
  const std::uint64_t flip = set ? 0 : ~std::uint64_t{0};
  const std::uint64_t invert = zero ? ~std::uint64_t{0} : 0;
  static const bool avx512 = has_avx512();
  if (!avx512) return i;
  switch (std::bit_width(p) - 1) {  // the largest L with 2^L <= p
    case 0: return run_blocks_avx512<0>(r, c, i, e, p, flip, invert);
    case 1: return run_blocks_avx512<1>(r, c, i, e, p, flip, invert);
    case 2: return run_blocks_avx512<2>(r, c, i, e, p, flip, invert);
    case 3: return run_blocks_avx512<3>(r, c, i, e, p, flip, invert);
    case 4: return run_blocks_avx512<4>(r, c, i, e, p, flip, invert);
    case 5: return run_blocks_avx512<5>(r, c, i, e, p, flip, invert);
    default: return run_blocks_avx512<6>(r, c, i, e, p, flip, invert);
  }
#else
  (void)r, (void)c, (void)e, (void)p, (void)set, (void)zero;
  return i;
#endif
}

}  // namespace quorbel::algo::detail

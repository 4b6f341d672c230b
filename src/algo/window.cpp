// Short windows of `all` and `any`, 64 bars at a time, where the processor has
// AVX-512: the condition bytes become the bits of one word (one instruction),
// a window of p <= 64 bars is an OR of shifted copies of the word (O(log p)
// doublings), and the result bits become bytes again (one instruction).
// Elsewhere, and for longer windows, the counting path of window.hpp runs.

#include "window.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorbel::algo::detail {

namespace {

// Bit k: some bar of the window of p bars ending at bit 64 + k of
// prev:current holds (p <= 64, so the window never leaves the two words).
inline std::uint64_t window_or(std::uint64_t prev, std::uint64_t current, std::uint64_t p) {
  using U128 = unsigned __int128;
  U128 y = (static_cast<U128>(current) << 64) | prev;
  std::uint64_t span = 1;  // y's bit k covers bits k - span + 1 .. k
  while (span * 2 <= p) {
    y |= y << span;
    span *= 2;
  }
  y |= y << ((p - span) & 63);  // span <= p < 2 span: two overlapping spans cover p
  return static_cast<std::uint64_t>(y >> 64);
}

#if defined(__x86_64__)
// flip: all ones when the predicate is "byte is zero"; invert: all ones when
// the output is "no bar holds" (all) rather than "some bar holds" (any).
__attribute__((target("avx512f,avx512bw"))) std::size_t run_blocks_avx512(Bool* r, const Bool* c, std::size_t i,
                                                                         std::size_t e, std::uint64_t p,
                                                                         std::uint64_t flip, std::uint64_t invert) {
  // The 64 bars before i; those before the group's first bar are never in a
  // full window (i >= p), so they may count as anything.
  std::uint64_t prev = 0;
  for (std::size_t k = 0; k < 64; ++k)
    if (i + k >= 64) prev |= static_cast<std::uint64_t>(c[i + k - 64].byte != 0) << k;
  prev ^= flip;
  const __m512i one = _mm512_set1_epi8(1);
  for (; e - i >= 64; i += 64) {
    const __m512i v = _mm512_loadu_si512(c + i);
    const std::uint64_t current = _mm512_test_epi8_mask(v, v) ^ flip;  // bit k: bar i + k holds
    _mm512_storeu_si512(r + i, _mm512_maskz_mov_epi8(window_or(prev, current, p) ^ invert, one));
    prev = current;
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
  return avx512 ? run_blocks_avx512(r, c, i, e, p, flip, invert) : i;
#else
  (void)r, (void)c, (void)e, (void)p, (void)set, (void)zero;
  return i;
#endif
}

}  // namespace quorbel::algo::detail

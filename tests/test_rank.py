"""Rolling rank and quantile: the documented examples, every window mode,
both widths, groups and ranges, ties, signed zeros, NaN and infinities, and
randomised comparisons with a direct window-by-window recomputation on both
sides of the switch between direct counting and the order-statistic window."""

import math

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, SENTINEL, assert_identical, assert_same, group_slices, random_layout,
                     resolve, run)

nan = np.nan
inf = np.inf
DTYPES = [np.float64, np.float32]


def rank_reference(x, p, flags=0, start=0, end=0, groups=0):
    """The rank of each value among the last min(p, i - start + 1) positions
    from `start` on: 1 + the NaN positions + the numbers below it; a NaN
    position gets the window's position count."""
    x = np.asarray(x)
    out = np.full(len(x), nan)
    if p == 1:
        return np.ones(len(x))
    for off, length in group_slices(len(x), groups):
        xs = x[off:off + length]
        s, e = resolve(start, end, length)
        for i in range(s, e):
            if p == 0:
                out[off + i] = 0.0 if math.isnan(xs[i]) else 1.0
                continue
            lo = max(s, i - p + 1)
            count = i - lo + 1
            if flags & FLAG_STRICT and count < p:
                continue
            w = xs[lo:i + 1]
            if math.isnan(xs[i]):
                out[off + i] = count
            else:
                out[off + i] = 1 + np.isnan(w).sum() + (w < xs[i]).sum()
    return out


def ties_and_zeros(rng, n, dtype=np.float64):
    """Few distinct values (many ties), signed zeros, infinities and NaN."""
    x = rng.choice(np.array([-2.0, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0, inf, -inf, nan]), n)
    return x.astype(dtype)


def spread(rng, n, dtype=np.float64):
    """Mostly distinct values, a few NaN and rounded repeats (signed zeros among them)."""
    x = rng.normal(size=n)
    x[rng.random(n) < 0.1] = nan
    rounded = rng.random(n) < 0.2
    x[rounded] = np.round(x[rounded])
    return x.astype(dtype)


def close_values(rng, n, dtype=np.float64):
    """Values that differ only in their last bits (long runs of equal upper
    halves for a sort by parts), of both signs, with repeats and NaN."""
    x = (1 + rng.integers(0, 40, n) * 2.0**-45) * rng.choice([-1.0, 1.0], n)
    x[rng.random(n) < 0.05] = nan
    return x.astype(dtype)


class TestRank:
    def test_documented_example(self):
        x = [3, 1, 2, 2, nan, 5]
        assert_identical(run(algo.rank, x, params=(3,)), [1, 1, 2, 2, 3, 3])
        algo.set_ctx(flags=FLAG_STRICT)
        assert_identical(run(algo.rank, x, params=(3,)), [nan, nan, 2, 2, 3, 3])

    def test_ties_share_the_lowest_rank(self):
        assert_identical(run(algo.rank, [1, 2, 2, 3, 2], params=(5,)), [1, 2, 2, 4, 2])

    @pytest.mark.parametrize("dtype", DTYPES)
    def test_one_period_is_one_everywhere(self, dtype):
        algo.set_ctx(start=2, end=-1, groups=2, flags=FLAG_STRICT)
        r = run(algo.rank, [nan, 1, 2, nan, 4, 5], params=(1,), dtype=dtype)
        assert r.dtype == dtype
        assert_identical(r, np.ones(6))

    def test_zero_periods(self):
        algo.set_ctx(start=1, end=-1)
        assert_identical(run(algo.rank, [1, nan, 2, nan, 5], params=(0,)), [nan, 0, 1, 0, nan])
        algo.set_ctx(start=1, end=-1, flags=FLAG_STRICT)
        assert_identical(run(algo.rank, [1, nan, 2, nan, 5], params=(0,)), [nan, 0, 1, 0, nan])

    def test_window_starts_at_start(self):
        algo.set_ctx(start=2)
        assert_identical(run(algo.rank, [0, 0, 5, 4, 6], params=(3,)), [nan, nan, 1, 1, 3])

    @pytest.mark.parametrize("p", [3, 100])
    def test_skip_nan_flag_is_ignored(self, p):
        x = spread(np.random.default_rng(1), 400)
        plain = run(algo.rank, x, params=(p,))
        algo.set_ctx(flags=FLAG_SKIP_NAN)
        assert_identical(run(algo.rank, x, params=(p,)), plain)

    @pytest.mark.parametrize("dtype", DTYPES)
    def test_signed_zeros_and_infinities(self, dtype):
        x = [0.0, -0.0, inf, -inf, 0.0, nan, -inf, inf]
        assert_identical(run(algo.rank, x, params=(8,), dtype=dtype), [1, 1, 3, 1, 2, 6, 2, 7])

    def test_huge_periods_need_no_memory(self):
        x = spread(np.random.default_rng(2), 3000)
        for p in (2**64 - 1, 2**63, 2**32 + 1):
            assert_identical(run(algo.rank, x, params=(p,)), rank_reference(x, 10**9))
        algo.set_ctx(flags=FLAG_STRICT)
        assert_identical(run(algo.rank, x, params=(2**64 - 1,)), np.full(3000, nan))

    @pytest.mark.parametrize("dtype", DTYPES)
    @pytest.mark.parametrize("make", [ties_and_zeros, spread, close_values])
    # Widths on both sides of the switch to the order-statistic window, and
    # windows longer than the range.
    @pytest.mark.parametrize("p", [2, 5, 64, 65, 97, 300, 5000])
    def test_random_against_window_recomputation(self, dtype, make, p):
        rng = np.random.default_rng(p)
        for trial in range(4):
            n, ctx = random_layout(rng, max_n=1500, ends=(0, -3, 700))
            flags = int(rng.choice([0, FLAG_STRICT]))
            x = make(rng, n, dtype)
            algo.set_ctx(flags=flags, **ctx)
            r = run(algo.rank, x, params=(p,), dtype=dtype)
            assert_identical(r, rank_reference(x, p, flags, **ctx))

    @pytest.mark.parametrize("p", [20, 250])
    def test_matches_bottleneck_on_distinct_values(self, p):
        bn = pytest.importorskip("bottleneck")
        x = np.random.default_rng(p).normal(size=3000)
        algo.set_ctx(flags=FLAG_STRICT)
        r = run(algo.rank, x, params=(p,))
        # bottleneck scales the rank of a full window to [-1, 1].
        expected = 2 * (r - 1) / (p - 1) - 1
        np.testing.assert_allclose(bn.move_rank(x, p)[p - 1:], expected[p - 1:], rtol=1e-12, atol=1e-12)

    def test_length_mismatch_writes_nothing(self):
        r = np.full(4, SENTINEL)
        with pytest.raises(ValueError, match=r"result length \(4\) should be the same as as input length \(5\)"):
            algo.rank(r, np.zeros(5), 300)
        assert (r == SENTINEL).all()


def quantile_reference(x, p, q, flags=0, start=0, end=0, groups=0):
    """The q-quantile of each window's non-NaN values (positions i-p+1 .. i,
    reaching before `start`), stably sorted, interpolated in the element type;
    the ranked value itself where the fraction is 0."""
    x = np.asarray(x)
    t = x.dtype.type
    out = np.full(len(x), nan)
    if p == 0 or not 0 <= q <= 1:
        return out
    qt = t(q)
    for off, length in group_slices(len(x), groups):
        xs = x[off:off + length]
        s, e = resolve(start, end, length)
        for i in range(s, e):
            if math.isnan(xs[i]):
                continue
            w = [v for v in xs[max(0, i - p + 1):i + 1] if not math.isnan(v)]
            m = len(w)
            if flags & FLAG_STRICT and (i < p - 1 or m != p):
                continue
            w = sorted(w)  # stable: equal keys (-0.0, +0.0) keep their order
            pos = qt * t(m - 1)
            k = int(np.floor(pos))
            f = pos - t(k)
            a, b = w[min(k, m - 1)], w[min(k + 1, m - 1)]
            with np.errstate(invalid="ignore"):  # -inf and inf interpolate to NaN
                out[off + i] = a if f == 0 else (t(1) - f) * a + f * b
    return out


class TestQuantile:
    def test_documented_example(self):
        assert_identical(run(algo.quantile, [1, 4, 2, 3], params=(4, 0.5)), [1, 2.5, 2, 2.5])
        algo.set_ctx(flags=FLAG_STRICT)
        assert_identical(run(algo.quantile, [1, 4, 2, 3], params=(4, 0.5)), [nan, nan, nan, 2.5])

    @pytest.mark.parametrize("q", [0.0, 0.3, 1.0])
    def test_one_period_copies_the_range(self, q):
        algo.set_ctx(start=1, end=-1)
        assert_identical(run(algo.quantile, [1, -0.0, nan, 4, 5], params=(1, q)), [nan, -0.0, nan, 4, nan])

    @pytest.mark.parametrize("dtype", DTYPES)
    @pytest.mark.parametrize("p, q", [(3, 1.5), (3, -0.1), (3, nan), (3, inf), (0, 0.5),
                                      # out of range as given, although 1.0 once narrowed to float32
                                      (3, 1 + 1e-12)])
    def test_no_result_for_zero_periods_or_q_out_of_range(self, dtype, p, q):
        algo.set_ctx(start=1, end=-1, groups=2)
        assert_identical(run(algo.quantile, [1, 2, 3, 4, 5, 6], params=(p, q), dtype=dtype), np.full(6, nan))

    def test_window_reaches_before_start_and_skips_nan(self):
        algo.set_ctx(start=3)
        assert_identical(run(algo.quantile, [1, 10, nan, 4, 7], params=(3, 0.5)), [nan, nan, nan, 7, 5.5])

    @pytest.mark.parametrize("dtype", DTYPES)
    @pytest.mark.parametrize("x, q, expected", [
        # a zero fraction takes the ranked value even next to an infinity
        ([1, inf], 0.0, [1, 1]),
        ([1, inf], 0.5, [1, inf]),
        # equal keys keep their arrival order: the zero that came first is the lower
        ([0.0, -0.0], 0.0, [0.0, 0.0]),
        ([-0.0, 0.0], 0.0, [-0.0, -0.0]),
        ([0.0, -0.0], 1.0, [0.0, -0.0]),
    ])
    def test_infinities_and_signed_zeros(self, dtype, x, q, expected):
        assert_identical(run(algo.quantile, x, params=(2, q), dtype=dtype), expected)

    def test_interpolating_between_opposite_infinities_is_nan(self):
        assert_same(run(algo.quantile, [-inf, inf], params=(2, 0.5)), [-inf, nan])

    def test_huge_periods_need_no_memory(self):
        x = spread(np.random.default_rng(3), 2000)
        for p in (2**64 - 1, 2**40):
            assert_identical(run(algo.quantile, x, params=(p, 0.3)), quantile_reference(x, 10**9, 0.3))

    @pytest.mark.parametrize("dtype", DTYPES)
    @pytest.mark.parametrize("make", [ties_and_zeros, spread, close_values])
    @pytest.mark.parametrize("p", [2, 5, 20, 150, 5000])
    def test_random_against_window_recomputation(self, dtype, make, p):
        rng = np.random.default_rng(p + 1)
        for trial in range(3):
            n, ctx = random_layout(rng, max_n=800, ends=(0, -3, 400))
            flags = int(rng.choice([0, FLAG_STRICT, FLAG_SKIP_NAN]))
            q = float(rng.choice([0.0, 0.3, 0.5, 1.0, rng.random()]))
            x = make(rng, n, dtype)
            algo.set_ctx(flags=flags, **ctx)
            r = run(algo.quantile, x, params=(p, q), dtype=dtype)
            assert_identical(r, quantile_reference(x, p, q, flags & FLAG_STRICT, **ctx))

    @pytest.mark.parametrize("p", [20, 250])
    @pytest.mark.parametrize("q", [0.3, 0.5])
    def test_matches_pandas(self, p, q):
        pd = pytest.importorskip("pandas")
        x = spread(np.random.default_rng(p), 3000)
        r = run(algo.quantile, x, params=(p, q))
        expected = pd.Series(x).rolling(p, min_periods=1).quantile(q, interpolation="linear").to_numpy(copy=True)
        expected[np.isnan(x)] = nan
        np.testing.assert_allclose(r, expected, rtol=1e-12, atol=1e-12)

    def test_length_mismatch_writes_nothing(self):
        r = np.full(4, SENTINEL)
        with pytest.raises(ValueError, match=r"result length \(4\) should be the same as as input length \(5\)"):
            algo.quantile(r, np.zeros(5), 3, 2.0)
        assert (r == SENTINEL).all()

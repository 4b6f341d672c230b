"""Skewness, excess kurtosis, central moments and histogram entropy over rolling windows."""

import math
import re
import time

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, MODES, SENTINEL, assert_groups_match_slices, assert_identical,
                     assert_quiet_nan_fill, assert_same, group_slices, random_layout, random_series, resolve, run,
                     window_reference)

nan, inf = np.nan, np.inf
U64_MAX = 2**64 - 1
DTYPES = [np.float64, np.float32]


def escape(message):
    return f"^{re.escape(message)}$"


def close(dtype):
    return dict(rtol=1e-8, atol=1e-8) if dtype == np.float64 else dict(rtol=2e-3, atol=2e-3)


def sample_skewness(w):
    return stats.skew(w, bias=False)


def sample_kurtosis(w):
    return stats.kurtosis(w, fisher=True, bias=False)


def moment_reference(x, p, k, flags=0, **where):
    """scipy's central moment of every window (the zeroth moment is 1)."""
    if p < 2:
        return np.full(len(x), nan)
    stat = (lambda w: 1.0) if k == 0 else (lambda w: stats.moment(w, order=k))
    return window_reference(x, p, flags, stat=stat, full_only=not flags & FLAG_SKIP_NAN, min_count=2, **where)


def shape_reference(stat, x, p, flags=0, **where):
    """Full windows in the default mode, down to the minimum count when NaN-skipping."""
    minimum = 3 if stat is sample_skewness else 4
    if p < minimum:
        return np.full(len(x), nan)
    return window_reference(x, p, flags, stat=stat, full_only=not flags & FLAG_SKIP_NAN, min_count=minimum, **where)


def entropy_reference(x, p, bins, flags=0, start=0, end=0, groups=0, dtype=np.float64):
    """The histogram entropy by its definition, in the element type: B
    counters per window, bin trunc((v - lo) / width) capped at B - 1."""
    dt = np.dtype(dtype).type
    log = math.log if dt is np.float64 else np.log
    b = bins or 10
    x = np.asarray(x, dtype)
    out = np.full(len(x), nan)
    for off, length in group_slices(len(x), groups):
        xs = x[off:off + length]
        s, e = resolve(start, end, length)
        for i in range(s, e):
            if math.isnan(xs[i]) or (flags & FLAG_STRICT and (p == 0 or i < p - 1)):
                continue
            w = [v for v in xs[max(0, i - p + 1):i + 1] if not math.isnan(v)] if p else []
            lo, hi = (min(w), max(w)) if w else (0, 0)
            if len(w) < 2 or lo == hi:
                out[off + i] = 0
                continue
            width = dt(hi - lo) / dt(b)
            counts = {}
            for v in w:
                j = min(int(dt(v - lo) / width), b - 1)
                counts[j] = counts.get(j, 0) + 1
            total = dt(0)
            for j in sorted(counts):
                share = dt(counts[j]) / dt(len(w))
                total = dt(total + share * dt(log(share)))
            out[off + i] = -total
    return out


def repeated_power(d, k):
    pw = d
    for _ in range(k - 1):
        pw = pw * d
    return pw


def first_window_moment(w, k, dtype):
    """The moment of the first full window, step by step in the element type:
    the mean from the sum in order, then the powered deviations summed in order."""
    dt = np.dtype(dtype).type
    with np.errstate(all="ignore"):
        s = dt(0)
        for v in w:
            s = dt(s + v)
        mean = s / dt(len(w))
        total = dt(0)
        for v in w:
            total = dt(total + repeated_power(dt(v - mean), k))
        return total / dt(len(w))


# -- worked examples ----------------------------------------------------------------------

@pytest.mark.parametrize("fn,params,expected", [
    ("skewness", (4,), 1.7636326),
    ("kurtosis", (4,), 3.228),
    ("moment", (4, 2), 12.5),
    ("moment", (4, 3), 45.0),
    ("moment", (4, 1), 0.0),
    ("moment", (4, 0), 1.0),
])
@pytest.mark.parametrize("mode", ["default", "strict"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_documented_example(fn, params, expected, mode, dtype):
    algo.set_ctx(flags=MODES[mode])
    r = run(getattr(algo, fn), [1, 2, 3, 10], params=params, dtype=dtype)
    assert_same(r, [nan, nan, nan, expected], rtol=1e-6)


@pytest.mark.parametrize("fn,params,x,expected", [
    ("skewness", (3,), [1, 2, 3], [nan, nan, 0]),                 # symmetric
    ("skewness", (3,), [2, 2, 2, 5], [nan, nan, 0, 0.0 + 1.7320508075688772]),
    ("kurtosis", (4,), [7, 7, 7, 7], [nan, nan, nan, 0]),        # identical values: 0, not NaN
    ("moment", (3, 2), [4, 4, 4], [nan, nan, 0]),
    ("moment", (2, 2), [1, 3, 5], [nan, 1, 1]),                   # p = 2: population variance of two
    ("skewness", (2,), [1, 3, 5], [nan, nan, nan]),               # below the minimum count
    ("kurtosis", (3,), [1, 3, 5, 8], [nan, nan, nan, nan]),
    ("moment", (1, 2), [1, 3, 5], [nan, nan, nan]),
    ("entropy", (4, 2), [1, 2, 3, 4], [0, 0.6931471805599453, 0.6365141682948128, 0.6931471805599453]),
    ("entropy", (4, 2), [1, 1, 1, 4], [0, 0, 0, 0.5623351446188083]),
    ("entropy", (3, 5), [2, 2, 2, 2], [0, 0, 0, 0]),              # flat
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_small_windows(fn, params, x, expected, dtype):
    assert_same(run(getattr(algo, fn), x, params=params, dtype=dtype), expected, rtol=1e-6)


@pytest.mark.parametrize("mode,x,start,expected", [
    # a NaN blocks every full window containing it; the default mode never writes partial windows
    ("default", [1, 2, 4, nan, 1, 2, 4, 8], 0, [nan, nan, 14 / 9, nan, nan, nan, 14 / 9, 56 / 9]),
    ("strict", [1, 2, 4, nan, 1, 2, 4, 8], 0, [nan, nan, 14 / 9, nan, nan, nan, 14 / 9, 56 / 9]),
    # NaN-skipping windows jump over the NaN and start with two values
    ("skip_nan", [1, 2, 4, nan, 1, 2], 0, [nan, 0.25, 14 / 9, nan, 14 / 9, 14 / 9]),
    ("strict_skip_nan", [1, 2, 4, nan, 1, 2, 4], 0, [nan, nan, 14 / 9, nan, nan, nan, 14 / 9]),
    ("default", [1, 2, 4, 8], 2, [nan, nan, 14 / 9, 56 / 9]),      # pre-loaded from before start
    ("skip_nan", [1, 2, 4, 8], 2, [nan, nan, nan, 4]),            # never reads before start
])
def test_moment_window_modes(mode, x, start, expected):
    algo.set_ctx(flags=MODES[mode], start=start)
    assert_same(run(algo.moment, x, params=(3, 2)), expected, rtol=1e-12)


# -- entropy ------------------------------------------------------------------------------

@pytest.mark.parametrize("mode,x,p,expected", [
    # NaN-skipping does not apply; NaN inside the window is skipped, also under strict
    ("default", [1, nan, 2, 3], 3, [0, nan, 0.6931471805599453, 0.6931471805599453]),
    ("skip_nan", [1, nan, 2, 3], 3, [0, nan, 0.6931471805599453, 0.6931471805599453]),
    ("strict", [1, nan, 2, 3], 3, [nan, nan, 0.6931471805599453, 0.6931471805599453]),
    ("strict_skip_nan", [1, nan, 2, 3], 3, [nan, nan, 0.6931471805599453, 0.6931471805599453]),
    ("default", [1, 2, nan, 3], 0, [0, 0, nan, 0]),
    ("skip_nan", [1, 2, nan, 3], 0, [0, 0, nan, 0]),
    ("strict", [1, 2, nan, 3], 0, [nan, nan, nan, nan]),
])
def test_entropy_window_modes(mode, x, p, expected):
    algo.set_ctx(flags=MODES[mode])
    assert_same(run(algo.entropy, x, params=(p, 2)), expected, rtol=1e-12)


def test_entropy_bins_zero_means_ten():
    x = np.random.default_rng(5).normal(size=200)
    assert_identical(run(algo.entropy, x, params=(30, 0)), run(algo.entropy, x, params=(30, 10)))


@pytest.mark.parametrize("bins", [1, 2, 3, 7, 10, 64, 1000, 2**40, 2**63 + 12345, U64_MAX])
@pytest.mark.parametrize("dtype", DTYPES)
def test_entropy_matches_the_histogram_definition(bins, dtype):
    rng = np.random.default_rng(bins % 1000)
    x = random_series(rng, 300, nan_fraction=0.05, dtype=dtype)
    x[::7] = np.round(x[::7])   # ties, so bins hold several values
    x[100:140] = x[100]         # flat stretch
    tol = dict(rtol=1e-13, atol=1e-15) if dtype == np.float64 else dict(rtol=1e-5, atol=1e-6)
    for flags in (0, FLAG_STRICT):
        algo.set_ctx(flags=flags, start=5, end=-4, groups=2)
        for p in (2, 9, 40, 400):
            assert_same(run(algo.entropy, x, params=(p, bins), dtype=dtype),
                        entropy_reference(x, p, bins, flags, start=5, end=-4, groups=2, dtype=dtype), **tol)


@pytest.mark.parametrize("dtype", DTYPES)
def test_entropy_of_tiny_and_huge_spans(dtype):
    """The bin width underflows to 0 or the span overflows to infinity: the
    window still splits into bins without an out-of-range conversion."""
    tiny = np.finfo(dtype).smallest_subnormal
    big = np.finfo(dtype).max
    cases = [
        ([0, tiny, tiny, 2 * tiny], 2**62, [0, 0.6931471805599453, 0.6365141682948128, 0.5623351446188083]),   # width 0
        ([-big, 0, big], 4, [0, 0.6931471805599453, 0.6365141682948128]),                      # span overflows
    ]
    for x, bins, expected in cases:
        r = run(algo.entropy, x, params=(len(x), bins), dtype=dtype)
        assert_same(r, expected, rtol=1e-6)


@pytest.mark.parametrize("x,expected", [
    # lo alone in the first bin and the rest in the last, as when lo tends to -inf
    ([-inf, 1, 2, 3], [0, 0.6931471805599453, 0.6365141682948128, 0.5623351446188083]),
    # finite values in the first bin and +inf in the last, as when hi tends to +inf
    ([1, 2, inf, 3], [0, 0.6931471805599453, 0.6365141682948128, 0.5623351446188083]),
    ([-inf, inf, -inf, 5], [0, 0.6931471805599453, 0.6365141682948128, 0.6931471805599453]),
    ([inf, inf, inf, inf], [0, 0, 0, 0]),
])
@pytest.mark.parametrize("bins", [3, U64_MAX])
@pytest.mark.parametrize("dtype", DTYPES)
def test_entropy_with_infinite_values(x, expected, bins, dtype):
    assert_same(run(algo.entropy, x, params=(4, bins), dtype=dtype), expected, rtol=1e-6)


def test_entropy_lies_between_zero_and_log_of_the_bins():
    rng = np.random.default_rng(8)
    x = rng.standard_cauchy(2000)
    for bins, p in ((3, 50), (50, 20), (10**9, 30)):
        r = run(algo.entropy, x, params=(p, bins))
        assert np.all(r >= 0) and np.all(r <= math.log(min(bins, p)) + 1e-12)


# -- moment order -------------------------------------------------------------------------

SPECIAL_WINDOWS = [
    [-1, 1],                      # |d| = 1: the power only alternates
    [-3, 1],                      # d = +-2: overflows after about a thousand steps
    [0.5, 1.5, 1.0, 1.0],         # d = +-0.5 and 0
    [1 - 2**-20, 1 + 2**-20],     # |d| just below 1: a long way down
    [0.0, 1e-300],                # subnormal deviations: fixed points below the normal range
    [-0.9e-310, 0.9e-310],
    [1e300, -1e300, 3, 4],       # infinite in float32: NaN mean
    [2.0, -7.25, 0.1, 13.0, 0.3],
]


@pytest.mark.parametrize("w", SPECIAL_WINDOWS)
@pytest.mark.parametrize("k", [1, 2, 3, 4, 7, 8, 101, 1074, 1075, 4095, 4096])
@pytest.mark.parametrize("dtype", DTYPES)
def test_moment_equals_repeated_multiplication(w, k, dtype):
    """Stopping early when the power cannot change any more gives exactly what
    all k - 1 multiplications give."""
    with np.errstate(over="ignore"):   # 1e300 is infinite in float32
        w = np.asarray(w, dtype)
    r = run(algo.moment, w, params=(len(w), k), dtype=dtype)
    expected = first_window_moment(w, k, dtype)
    assert_identical(r[-1:], [expected])


def test_moment_order_bound():
    x = np.arange(10.0)
    r = np.full(10, SENTINEL)
    for k in (4097, 2**32, U64_MAX):
        with pytest.raises(ValueError, match=escape(f"invalid parameter: moment requires k <= 4096, got {k}")):
            algo.moment(r, x, 3, k)
        with pytest.raises(ValueError, match=escape("result length (10) should be the same as as input length (9)")):
            algo.moment(r, x[:9], 3, k)       # the length check comes first
    assert (r == SENTINEL).all()


def test_moment_of_the_highest_order_near_one_finishes():
    # deviations a hair above 1 never settle: every value costs the full 4095 multiplications
    x = np.tile([1.0, 3.0 + 2**-40], 500)
    started = time.perf_counter()
    r = run(algo.moment, x, params=(20, 4096))
    assert time.perf_counter() - started < 5
    assert np.isfinite(r[19:]).all()


# -- randomised comparisons ---------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_matches_window_by_window_recomputation(mode, dtype):
    rng = np.random.default_rng(40 + MODES[mode] + 10 * (dtype == np.float32))
    flags = MODES[mode]
    for _ in range(6):
        n, where = random_layout(rng, max_n=200)
        algo.set_ctx(flags=flags, **where)
        x = random_series(rng, n, nan_fraction=0.08, dtype=dtype)
        for p in (int(rng.choice([0, 1, 2, 3, 4, 5, 9, 40])), 6):
            for stat, fn in ((sample_skewness, algo.skewness), (sample_kurtosis, algo.kurtosis)):
                # fourth powers in 32-bit running sums lose a few more digits
                tol = dict(rtol=5e-2, atol=5e-2) if dtype == np.float32 and stat is sample_kurtosis else close(dtype)
                assert_same(run(fn, x, params=(p,), dtype=dtype), shape_reference(stat, x, p, flags, **where), **tol)
            k = int(rng.choice([0, 1, 2, 3, 4]))
            assert_same(run(algo.moment, x, params=(p, k), dtype=dtype), moment_reference(x, p, k, flags, **where),
                        **close(dtype))
            bins = int(rng.choice([0, 2, 5, 1000]))
            assert_same(run(algo.entropy, x, params=(p, bins), dtype=dtype),
                        entropy_reference(x, p, bins, flags, dtype=dtype, **where), **close(dtype))


def moment_replay(x, p, k, flags, start, end, groups, dtype):
    """`moment` step by step in the element type: the running sum of the
    window's values as the walkers keep it (enter, then leave), its mean, and
    the powered deviations of each written window summed in position order,
    vectorised over the windows."""
    dt = np.dtype(dtype).type
    out = np.full(len(x), nan)
    with np.errstate(all="ignore"):
        for off, length in group_slices(len(x), groups):
            xs = x[off:off + length]
            s, e = resolve(start, end, length)
            ok = ~np.isnan(xs)
            s1, run, last = dt(0), 0, nan
            written, means, counts = [], [], []
            if flags & FLAG_SKIP_NAN:
                window = []
                for i in range(s, e):
                    if not ok[i]:
                        continue
                    s1 = dt(s1 + xs[i])
                    run, last = (run + 1 if xs[i] == last else 1), xs[i]
                    window.append(i)
                    if len(window) > p:
                        s1 = dt(s1 - xs[window.pop(0)])
                    n = len(window)
                    if n < 2 or (flags & FLAG_STRICT and (n != p or window[0] != i - p + 1)):
                        continue
                    written.append(i)
                    counts.append(n)
                    means.append(dt(0) if run >= n and np.isfinite(last) else s1 / dt(n))
            else:
                missing = 0
                for j in range(max(0, s - p), e):
                    if ok[j]:
                        s1 = dt(s1 + xs[j])
                        run, last = (run + 1 if xs[j] == last else 1), xs[j]
                    else:
                        missing += 1
                    if j >= s and j >= p:
                        if ok[j - p]:
                            s1 = dt(s1 - xs[j - p])
                        else:
                            missing -= 1
                    if j >= s and missing == 0 and j + 1 >= p:
                        written.append(j)
                        counts.append(p)
                        means.append(dt(0) if run >= p and np.isfinite(last) else s1 / dt(p))
            if not written:
                continue
            written, counts, means = np.array(written), np.array(counts), np.array(means, dtype)
            flat = means == 0   # refined below: a zero mean of a varied window still gets its total
            slot = np.searchsorted(np.flatnonzero(ok), written)
            values = xs[ok]
            total = np.zeros(len(written), dtype)
            for t in range(int(counts.max())):
                m = t < counts
                d = values[(slot - counts + 1 + t)[m]] - means[m]
                total[m] += repeated_power(d, k)
            result = total / counts.astype(dtype)
            for c, (i, n) in enumerate(zip(written, counts)):
                w = values[slot[c] - n + 1:slot[c] + 1]
                if flat[c] and np.isfinite(w[-1]) and (w == w[-1]).all():
                    result[c] = 0
            out[off + written] = result
    return out


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_moment_across_position_blocks(mode, dtype):
    """Long slices are cut into blocks of positions computed apart, 16
    windows at a time, after a pass that leaves the means: the same bits as
    one window after the other, across block edges, NaN runs and flat
    stretches, with ranges and group slices."""
    rng = np.random.default_rng(90 + MODES[mode] + 7 * DTYPES.index(dtype))
    n = 2 * 4096 + 700
    x = random_series(rng, n, nan_fraction=0.001, runs=False, dtype=dtype)
    x[[3000, 3001, 3002, 4097, 4500]] = nan
    x[4080:4110] = 0.75                       # flat over a block edge
    x[6000:6300] = rng.normal(size=300) > 0   # equal neighbours
    x[8000:8010] = [inf, 1, 2, 3, 4, 5, 6, 7, 8, 9]   # an infinity leaves NaN in the running sum
    flat = 0
    for p, k, (start, end, groups) in ((2, 3, (0, 0, 0)), (20, 1, (4000, -5, 0)), (21, 4, (0, 0, 3)),
                                       (300, 3, (-5000, 0, 0))):
        algo.set_ctx(flags=MODES[mode], start=start, end=end, groups=groups)
        expected = moment_replay(x, p, k, MODES[mode], start, end, groups, dtype)
        assert_identical(run(algo.moment, x, params=(p, k), dtype=dtype), expected)
        assert np.isfinite(expected).sum() > 1000
        flat += (expected == 0).sum()
    assert flat > 5


@pytest.mark.parametrize("mode", ["default", "strict"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_entropy_across_position_blocks(mode, dtype):
    """Long slices are cut into blocks of positions, each with its own sorted
    window: the same bits wherever the block edges fall (they move with the
    start of the range), and in float64 the same bits as the definition."""
    rng = np.random.default_rng(100 + MODES[mode] + 7 * DTYPES.index(dtype))
    n = 2 * 4096 + 500
    x = random_series(rng, n, nan_fraction=0.05, dtype=dtype)
    x[3000:3400] = np.round(x[3000:3400])          # ties
    x[4090:4100] = 0.0
    x[4095] = -0.0
    for p, bins in ((3, 2), (40, 10), (600, 1000)):
        algo.set_ctx(flags=MODES[mode], start=0)
        whole = run(algo.entropy, x, params=(p, bins), dtype=dtype)
        assert np.isfinite(whole).sum() > n // 2
        for start in (1, 2047, 4095, 4097, n - 150):
            algo.set_ctx(flags=MODES[mode], start=start)
            assert_identical(run(algo.entropy, x, params=(p, bins), dtype=dtype)[start:], whole[start:])
        if dtype == np.float64 and p < 100:
            expected = entropy_reference(x, p, bins, MODES[mode], start=n - 150, dtype=dtype)
            assert_identical(whole[n - 150:], expected[n - 150:])


@pytest.mark.parametrize("p", [4, 20, 250])
def test_agrees_with_pandas_rolling_skew_and_kurt(p):
    rng = np.random.default_rng(p)
    x = rng.normal(size=3000) * 3 + 1
    x[rng.random(3000) < 0.01] = nan
    s = pd.Series(x).rolling(p)
    assert_same(run(algo.skewness, x, params=(p,)), s.skew().to_numpy(), rtol=1e-7, atol=1e-9)
    assert_same(run(algo.kurtosis, x, params=(p,)), s.kurt().to_numpy(), rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("fn,params", [("skewness", (5,)), ("kurtosis", (6,)), ("moment", (5, 3)),
                                       ("entropy", (5, 4))])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_many_groups_match_separate_calls(fn, params, mode, dtype):
    rng = np.random.default_rng(3)
    x = random_series(rng, 700, nan_fraction=0.05, dtype=dtype)
    assert_groups_match_slices(getattr(algo, fn), [x], params=params, groups=7, dtype=dtype, flags=MODES[mode],
                               start=2, end=-1)


@pytest.mark.parametrize("fn,params", [("skewness", (3,)), ("kurtosis", (4,)), ("moment", (2, 2)),
                                       ("entropy", (3, 2))])
@pytest.mark.parametrize("dtype", DTYPES)
def test_outside_the_range_and_missing_results_are_quiet_nan(fn, params, dtype):
    algo.set_ctx(start=3, end=-2)
    r = run(getattr(algo, fn), [1, 5, 2, 8, 3, nan, 4, 9, 1, 7], params=params, dtype=dtype)
    assert np.isnan(r[:3]).all() and np.isnan(r[-2:]).all() and np.isnan(r[5])
    assert_quiet_nan_fill(r)


@pytest.mark.parametrize("fn,extra", [("skewness", (U64_MAX,)), ("kurtosis", (2**63,)), ("moment", (U64_MAX, 3)),
                                      ("entropy", (U64_MAX, U64_MAX))])
@pytest.mark.parametrize("mode", MODES)
def test_periods_at_the_top_of_the_range(fn, extra, mode):
    algo.set_ctx(flags=MODES[mode])
    x = np.arange(20.0)
    r = run(getattr(algo, fn), x, params=extra)
    if fn == "entropy":
        # the window holds everything so far
        assert_same(r, entropy_reference(x, U64_MAX, U64_MAX, MODES[mode]))
    elif mode == "skip_nan":
        assert np.isfinite(r[4:]).all()      # partial NaN-skipping windows are written
    else:
        assert np.isnan(r).all()


# -- errors and argument patterns ---------------------------------------------------------

@pytest.mark.parametrize("fn,extra", [("skewness", (3,)), ("kurtosis", (4,)), ("moment", (3, 2)),
                                      ("entropy", (3, 2))])
def test_length_mismatch_writes_nothing(fn, extra):
    r = np.full(5, SENTINEL)
    with pytest.raises(ValueError, match=escape("result length (5) should be the same as as input length (6)")):
        getattr(algo, fn)(r, np.ones(6), *extra)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("fn,extra", [("skewness", (3,)), ("kurtosis", (4,)), ("moment", (3, 3)),
                                      ("entropy", (3, 2))])
@pytest.mark.parametrize("dtype", DTYPES)
def test_batches_match_single_calls(fn, extra, dtype):
    rng = np.random.default_rng(31)
    algo.set_ctx(start=1, groups=2)
    xs = [random_series(rng, n, dtype=dtype) for n in (25, 9, 0)]
    rs = [np.full(len(x), SENTINEL, dtype) for x in xs]
    assert getattr(algo, fn)(rs, xs, *extra) is None
    for r, x in zip(rs, xs):
        assert_same(r, run(getattr(algo, fn), x, params=extra, dtype=dtype))
    with pytest.raises(ValueError, match="^invalid input$"):
        getattr(algo, fn)([np.empty(4)], [np.ones(4, np.float32)], *extra)


def test_batch_reports_the_order_bound_of_moment():
    rs = [np.full(3, SENTINEL), np.full(3, SENTINEL)]
    with pytest.raises(ValueError, match="^invalid parameter: moment requires k <= 4096, got 5000$"):
        algo.moment(rs, [np.ones(3), np.ones(3)], 2, 5000)
    assert all((r == SENTINEL).all() for r in rs)


@pytest.mark.parametrize("name,signature,doc", [
    ("skewness", "(r, input, periods)", "Calculate rolling sample Skewness over a moving window"),
    ("kurtosis", "(r, input, periods)", "Calculate rolling sample excess Kurtosis over a moving window"),
    ("moment", "(r, input, periods, k)", "Calculate rolling k-th central moment over a moving window"),
    ("entropy", "(r, input, periods, bins)", "Calculate rolling Shannon entropy over a moving window"),
])
def test_signature_and_docstring(name, signature, doc):
    fn = getattr(algo, name)
    assert fn.__text_signature__ == signature and fn.__doc__ == doc


# -- flat windows -------------------------------------------------------------------------

@pytest.mark.parametrize("fn,params,flat_value", [("skewness", (20,), 0.0), ("kurtosis", (20,), 0.0),
                                                   ("moment", (20, 1), 0.0), ("moment", (20, 3), 0.0),
                                                   ("moment", (20, 0), 1.0), ("entropy", (20, 10), 0.0)])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_flat_window_after_varied_history(fn, params, flat_value, mode, dtype):
    """The running sums keep the residue of the history; a window of equal
    values still has no shape."""
    rng = np.random.default_rng(9)
    x = np.concatenate([rng.normal(size=500) * 1e3, np.full(60, 1.1)]).astype(dtype)
    x[530] = nan   # the NaN-skipping window jumps over it, the positional one restarts after it
    algo.set_ctx(flags=MODES[mode])
    r = run(getattr(algo, fn), x, params=params, dtype=dtype)
    flat = r[500 + 20 + 1:]
    written = ~np.isnan(flat)
    assert written.sum() >= 18
    assert (flat[written] == flat_value).all()
    # a varied window just before stays computed from the sums
    assert r[510] != flat_value or fn == "moment" and params[1] == 0


def test_flat_residue_would_be_large():
    """Without the detector the specified sums give nonsense for this window:
    replay the running sums and the formula in Python."""
    rng = np.random.default_rng(9)
    x = np.concatenate([rng.normal(size=500) * 1e3, np.full(60, 1.1)])
    p, at = 20, 559
    s1 = s2 = s3 = 0.0
    for i in range(at + 1):
        v = x[i]
        s1, s2, s3 = s1 + v, s2 + v * v, s3 + v * (v * v)
        if i >= p:
            v = x[i - p]
            s1, s2, s3 = s1 - v, s2 - v * v, s3 - v * (v * v)
    n = float(p)
    mean = s1 / n
    var = (s2 - mean * (mean * n)) / (n - 1)
    assert abs(var) >= np.finfo(np.float64).eps   # the epsilon test does not catch it
    sd = math.sqrt(var)
    replayed = n / ((n - 1) * (n - 2)) * (mean * (mean * (mean * (2 * n))) + (s3 - s2 * (mean * 3))) / (sd * (sd * sd))
    assert abs(replayed) > 1
    assert run(algo.skewness, x, params=(p,))[at] == 0


def test_infinite_windows_are_not_flat():
    x = np.array([1.0, 2, inf, inf, inf, inf])
    assert np.isnan(run(algo.skewness, x, params=(3,))[4:]).all()
    assert np.isnan(run(algo.moment, x, params=(3, 2))[4:]).all()

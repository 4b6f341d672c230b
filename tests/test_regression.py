"""Rolling regression of a series on time: slope, intercept and correlation."""

import math
import re

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, MODES, assert_groups_match_slices, assert_identical, assert_same,
                     random_layout, random_series, run, tolerance, window_reference)
from running_sums import flat, run_states

nan, inf = np.nan, np.inf
FNS = ["slope", "intercept", "corr"]


class TimeSums:
    """Sy, Syy and the weighted sum Sw = sum k * y_k (k = 1 oldest); a value
    leaving shifts every weight down by one."""

    def __init__(self, x, kind, mend=True):
        self.x, self.kind, self.mend = x, kind, mend
        self.T = x.dtype.type
        self.sy = self.sw = self.syy = self.T(0)
        self.count = 0

    def enter(self, j):
        self.count += 1
        v = self.x[j]
        if not math.isnan(v):
            self.sw, self.sy, self.syy = self.sw + v * self.T(self.count), self.sy + v, self.syy + v * v

    def leave(self, j):
        self.sw = self.sw - self.sy
        self.count -= 1
        v = self.x[j]
        if not math.isnan(v):
            self.sy, self.syy = self.sy - v, self.syy - v * v

    def value(self, i, window):
        T, n = self.T, len(window)
        if self.mend and flat([self.x[j] for j in window]):
            return {"slope": 0.0, "intercept": self.x[i], "corr": nan}[self.kind]
        c = T(n)
        sx = (c - T(1)) * c * T(0.5)
        sxx = (c - T(1)) * c * (T(2) * c - T(1)) / T(6)
        d = sxx * c - sx * sx
        sxy = self.sw - self.sy
        if self.kind == "slope":
            return (sxy * c - sx * self.sy) / d
        if self.kind == "intercept":
            return (sxx * self.sy - sx * sxy) / d
        p = d * (self.syy * c - self.sy * self.sy)
        return (sxy * c - sx * self.sy) / np.sqrt(p) if p > 0 else nan


def reference(kind, x, p, mend=True, **ctx):
    with np.errstate(all="ignore"):
        return run_states(len(x), p, lambda off: TimeSums(x[off:], kind, mend),
                          valid=lambda j: not math.isnan(x[j]), leave_first=True, **ctx)


@pytest.mark.parametrize("fn,expected", [
    ("slope", [nan, nan, 1.5, 2.5]),
    ("intercept", [nan, nan, 5 / 6, 11 / 6]),
    ("corr", [nan, nan, 0.9819805060619657, 0.9933992677987828]),
])
@pytest.mark.parametrize("mode", ["default", "strict", "strict_skip_nan"])   # full windows only
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_examples(fn, expected, mode, dtype):
    algo.set_ctx(flags=MODES[mode])
    assert_same(run(getattr(algo, fn), [1, 2, 4, 7], params=(3,), dtype=dtype), np.array(expected, dtype),
                **tolerance(dtype))


@pytest.mark.parametrize("mode,fn,expected", [
    ("skip_nan", "slope", [nan, nan, 1, 1.5]),         # NaN gaps do not stretch the time axis
    ("skip_nan", "intercept", [nan, nan, 1, 5 / 6]),
    ("strict_skip_nan", "slope", [nan, nan, nan, nan]),
    ("default", "slope", [nan, nan, nan, nan]),
])
def test_nan_gaps(mode, fn, expected):
    algo.set_ctx(flags=MODES[mode])
    assert_same(run(getattr(algo, fn), [1, nan, 2, 4], params=(3,)), expected, rtol=1e-12)


@pytest.mark.parametrize("mode", MODES)
def test_a_line_is_fitted_exactly(mode):
    p, t = 4, np.arange(12.0)
    algo.set_ctx(flags=MODES[mode])
    y = 5 + 2 * t
    full = t >= p - 1
    assert_same(run(algo.slope, y, params=(p,))[full], np.full(full.sum(), 2.0), rtol=1e-12)
    assert_same(run(algo.intercept, y, params=(p,))[full], (5 + 2 * (t - p + 1))[full], rtol=1e-12)
    assert_same(run(algo.corr, y, params=(p,))[full], np.ones(full.sum()), rtol=1e-12)


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("p", [0, 1])
def test_periods_below_two_give_nan_everywhere(fn, mode, p):
    algo.set_ctx(flags=MODES[mode], start=1, end=-1)
    assert np.isnan(run(getattr(algo, fn), [1.0, 2, 3, 4], params=(p,))).all()


@pytest.mark.parametrize("fn", FNS)
def test_longest_periods(fn):
    x = np.array([1.0, 2, 4, 7])
    assert np.isnan(run(getattr(algo, fn), x, params=(2**64 - 1,))).all()
    algo.set_ctx(flags=FLAG_SKIP_NAN)
    assert_same(run(getattr(algo, fn), x, params=(2**64 - 1,)), reference(fn, x, 2**64 - 1, flags=FLAG_SKIP_NAN))


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_running_sums_match_a_plain_rerun_bit_for_bit(fn, mode, dtype):
    rng = np.random.default_rng(13)
    for _ in range(20):
        n, ctx = random_layout(rng, max_n=120)
        x = (random_series(rng, n, dtype=dtype) * 10 + 3).astype(dtype)
        p = int(rng.choice([2, 3, 5, 17]))
        algo.set_ctx(flags=MODES[mode], **ctx)
        assert_identical(run(getattr(algo, fn), x, params=(p,), dtype=dtype),
                         reference(fn, x, p, flags=MODES[mode], **ctx))


def fit(w):
    """Least squares on abscissas 0 .. n-1: slope, value at 0, correlation."""
    t = np.arange(len(w), dtype=np.float64)
    slope, intercept = np.polyfit(t, w, 1)
    return slope, intercept, np.corrcoef(t, w)[0, 1]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_matches_a_least_squares_fit_per_window(mode, dtype):
    rng = np.random.default_rng(21)
    flags = MODES[mode]
    for _ in range(12):
        n, ctx = random_layout(rng, max_n=150)
        x = random_series(rng, n, dtype=dtype)
        p = int(rng.choice([3, 6, 20]))
        algo.set_ctx(flags=flags, **ctx)
        for k, fn in enumerate(FNS):
            expected = window_reference(x, p, flags=flags, stat=lambda w: fit(w)[k],
                                        full_only=not flags & FLAG_SKIP_NAN, min_count=2, **ctx)
            tol = tolerance(dtype) if dtype == np.float64 else dict(rtol=1e-2, atol=1e-2)
            assert_same(run(getattr(algo, fn), x, params=(p,), dtype=dtype), expected, **tol)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_flat_windows_after_varied_history(mode, dtype):
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(size=40) * 1000, np.full(16, 1.1)]).astype(dtype)
    if "skip" in mode:
        x[[42, 44]] = nan
    p, at = 5, np.arange(50, 56)
    algo.set_ctx(flags=MODES[mode])
    expected = {"slope": 0.0, "intercept": x[at[0]], "corr": nan}
    for fn in FNS:
        r = run(getattr(algo, fn), x, params=(p,), dtype=dtype)
        assert_same(r[at], np.full(len(at), expected[fn], dtype))
        assert_identical(r, reference(fn, x, p, flags=MODES[mode]))
    # from the sums alone the correlation would be a number
    assert not np.isnan(reference("corr", x, p, mend=False, flags=MODES[mode])[at]).all()


def test_infinite_values_poison_the_sums_but_not_flat_windows():
    x = np.array([1, 2, inf, 1, 2, 3, 4, 4, 4, 5])
    assert_same(run(algo.slope, x, params=(3,)), [nan] * 6 + [nan, nan, 0, nan])
    assert_same(run(algo.intercept, x, params=(3,)), [nan] * 8 + [4, nan])


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_many_groups_match_separate_calls(fn, mode, dtype):
    x = random_series(np.random.default_rng(10), 5003, dtype=dtype)
    assert_groups_match_slices(getattr(algo, fn), [x], (7,), dtype=dtype, start=3, end=-2, flags=MODES[mode])


@pytest.mark.parametrize("fn", FNS)
def test_positions_outside_the_range_are_nan(fn):
    algo.set_ctx(start=2, end=-1, groups=2)
    r = run(getattr(algo, fn), np.arange(1.0, 13.0) ** 2, params=(2,))
    assert np.isnan(r[[0, 1, 5, 6, 7, 11]]).all() and not np.isnan(r[[2, 3, 4, 8, 9, 10]]).any()


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("p", [0, 3])
def test_length_mismatch_writes_nothing(fn, p):
    r = np.full(5, 7.0)
    with pytest.raises(ValueError, match=re.escape("result length (5) should be the same as as input length (6)")):
        getattr(algo, fn)(r, np.ones(6), p)
    assert (r == 7).all()


@pytest.mark.parametrize("fn", FNS)
def test_batches_match_single_calls(fn):
    rng = np.random.default_rng(4)
    xs = [random_series(rng, n, dtype=np.float32) for n in (30, 7, 0)]
    rs = [np.zeros(len(x), np.float32) for x in xs]
    assert getattr(algo, fn)(rs, xs, 3) is None
    for r, x in zip(rs, xs):
        assert_identical(r, run(getattr(algo, fn), x, params=(3,), dtype=np.float32))

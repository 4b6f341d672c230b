"""Rolling covariance, correlation and regression of one series on another."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, MODES, assert_groups_match_slices, assert_identical, assert_same,
                     random_layout, random_series, run, tolerance)
from running_sums import flat, run_states

nan, inf = np.nan, np.inf
FNS = ["cov", "corr2", "regbeta", "regresi"]


def call(fn, x, y, p, dtype=np.float64):
    """Calls with the arguments in the function's order: x, y for cov and
    corr2, the dependent y first for the regressions."""
    return run(getattr(algo, fn), *((y, x) if fn.startswith("reg") else (x, y)), params=(p,), dtype=dtype)


class PairSums:
    def __init__(self, x, y, kind, mend=True):
        self.x, self.y, self.kind, self.mend = x, y, kind, mend
        self.T = x.dtype.type
        self.sx = self.sy = self.sxy = self.sxx = self.syy = self.T(0)

    def update(self, j, sign):
        a, b = self.x[j], self.y[j]
        if math.isnan(a) or math.isnan(b):
            return
        op = (lambda s, v: s + v) if sign > 0 else (lambda s, v: s - v)
        self.sx, self.sy, self.sxy = op(self.sx, a), op(self.sy, b), op(self.sxy, a * b)
        self.sxx, self.syy = op(self.sxx, a * a), op(self.syy, b * b)

    def enter(self, j):
        self.update(j, 1)

    def leave(self, j):
        self.update(j, -1)

    def value(self, i, window):
        T, n, eps = self.T, len(window), np.finfo(self.T).eps
        fx = self.mend and flat([self.x[j] for j in window])
        fy = self.mend and flat([self.y[j] for j in window])
        cxy = self.sxy - self.sx * self.sy / T(n)
        qx = self.sxx - self.sx * self.sx / T(n)
        if self.kind == "cov":
            return 0.0 if fx or fy else cxy / T(n - 1)
        if self.kind == "corr2":
            if fx or fy:
                return nan
            qy = self.syy - self.sy * self.sy / T(n)
            d = np.sqrt(max(qx, T(0)) * max(qy, T(0)))
            return cxy / d if d > eps else nan
        beta = cxy / qx if abs(qx) > eps and not fx else nan
        if self.kind == "regbeta":
            return beta
        return (self.y[i] - self.sy / T(n)) - (self.x[i] - self.sx / T(n)) * beta


def reference(kind, x, y, p, mend=True, **ctx):
    with np.errstate(all="ignore"):
        return run_states(len(x), p, lambda off: PairSums(x[off:], y[off:], kind, mend),
                          valid=lambda j: not (math.isnan(x[j]) or math.isnan(y[j])), **ctx)


@pytest.mark.parametrize("fn,expected", [
    ("cov", [nan, nan, 2, 2.5]),
    ("corr2", [nan, nan, 1, 2.5 / math.sqrt(1 * 6.333333333333333)]),
    ("regbeta", [nan, nan, 2, 2.5]),
    ("regresi", [nan, nan, 0, 9 - 19 / 3 - 2.5]),
])
@pytest.mark.parametrize("mode", ["default", "strict", "strict_skip_nan"])   # full windows only
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_examples(fn, expected, mode, dtype):
    algo.set_ctx(flags=MODES[mode])
    assert_same(call(fn, [1, 2, 3, 4], [2, 4, 6, 9], 3, dtype), np.array(expected, dtype), **tolerance(dtype))


@pytest.mark.parametrize("mode,expected", [
    ("default", [nan, 2, nan, nan, 2, nan, nan]),   # a NaN in either series blanks p positions
    ("strict", [nan, 2, nan, nan, 2, nan, nan]),
    ("skip_nan", [nan, 2, nan, 2, 2, nan, 2]),      # only its own position
    ("strict_skip_nan", [nan, 2, nan, nan, 2, nan, nan]),
])
def test_a_nan_in_either_series_makes_the_pair_missing(mode, expected):
    algo.set_ctx(flags=MODES[mode])
    x, y = [1, 2, nan, 3, 4, 5, 6], [2, 4, 6, 6, 8, nan, 12]
    assert_same(call("regbeta", x, y, 2), expected)


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("p", [0, 1])
def test_fewer_than_two_pairs_give_nothing(fn, mode, p):
    algo.set_ctx(flags=MODES[mode])
    assert np.isnan(call(fn, [1.0, 2, 3, 4], [1.0, 3, 2, 5], p)).all()


@pytest.mark.parametrize("fn", FNS)
def test_longest_periods(fn):
    x, y = np.array([1.0, 2, 4, 7]), np.array([3.0, 1, 2, 5])
    assert np.isnan(call(fn, x, y, 2**64 - 1)).all()
    algo.set_ctx(flags=FLAG_SKIP_NAN)
    assert_same(call(fn, x, y, 2**64 - 1), reference(fn, x, y, 2**64 - 1, flags=FLAG_SKIP_NAN))


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_running_sums_match_a_plain_rerun_bit_for_bit(fn, mode, dtype):
    rng = np.random.default_rng(12)
    for _ in range(20):
        n, ctx = random_layout(rng, max_n=120)
        x = (random_series(rng, n, dtype=dtype) * 10 + 3).astype(dtype)
        y = (x * 0.5 + random_series(rng, n, dtype=dtype)).astype(dtype)
        p = int(rng.choice([2, 3, 5, 17]))
        algo.set_ctx(flags=MODES[mode], **ctx)
        assert_identical(call(fn, x, y, p, dtype), reference(fn, x, y, p, flags=MODES[mode], **ctx))


def lstsq(x, y):
    """Slope and intercept of y on x by NumPy's least squares."""
    a = np.vstack([x, np.ones(len(x))]).T
    return np.linalg.lstsq(a, y, rcond=None)[0]


def test_agrees_with_pandas_and_least_squares():
    rng = np.random.default_rng(3)
    x = random_series(rng, 1500)
    y = 0.7 * x + random_series(rng, 1500)
    ok = ~(np.isnan(x) | np.isnan(y))
    for p in (2, 20, 250):
        sx, sy = pd.Series(x).rolling(p), pd.Series(y)
        assert_same(call("cov", x, y, p), sx.cov(sy), rtol=1e-8, atol=1e-10)
        assert_same(call("corr2", x, y, p), sx.corr(sy), rtol=1e-6, atol=1e-8)
        if p > 2:   # two points fit exactly, so the residual is pure rounding
            beta, resid = np.full(len(x), nan), np.full(len(x), nan)
            for i in range(p - 1, len(x)):
                w = slice(i - p + 1, i + 1)
                if ok[w].all():
                    b, a = lstsq(x[w], y[w])
                    beta[i], resid[i] = b, y[i] - (a + b * x[i])
            assert_same(call("regbeta", x, y, p), beta, rtol=1e-7, atol=1e-9)
            assert_same(call("regresi", x, y, p), resid, rtol=1e-7, atol=1e-9)
        # NaN-skipping: pandas over the valid pairs alone
        algo.set_ctx(flags=FLAG_SKIP_NAN)
        expected = np.full(len(x), nan)
        expected[ok] = pd.Series(x[ok]).rolling(p, min_periods=2).cov(pd.Series(y[ok]))
        assert_same(call("cov", x, y, p), expected, rtol=1e-8, atol=1e-10)
        algo.set_ctx(flags=0)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_flat_windows_after_varied_history(mode, dtype):
    rng = np.random.default_rng(6)
    varied = rng.normal(size=40) * 1000
    x = np.concatenate([varied, np.full(16, 1.1)]).astype(dtype)
    y = np.concatenate([varied * 3 + 1, rng.normal(size=16)]).astype(dtype)
    if "skip" in mode:
        y[[42, 44]] = nan
    p, at = 5, np.arange(50, 56)
    algo.set_ctx(flags=MODES[mode])
    expected = {"cov": 0, "corr2": nan, "regbeta": nan, "regresi": nan}
    for fn in FNS:
        r = call(fn, x, y, p, dtype)
        assert_same(r[at], np.full(len(at), expected[fn]))
        assert_identical(r, reference(fn, x, y, p, flags=MODES[mode]))
        # a flat y: only cov and corr2 have a listed answer
        r = call(fn, y, x, p, dtype)
        assert_identical(r, reference(fn, y, x, p, flags=MODES[mode]))
        if fn in ("cov", "corr2"):
            assert_same(r[at], np.full(len(at), expected[fn]))
    # the sums alone would have given numbers
    assert not np.isnan(reference("regbeta", x, y, p, mend=False, flags=MODES[mode])[at]).all()


def test_small_regressor_is_treated_as_flat():
    x = np.array([1e-9, 2e-9, 3e-9, 5e-9])
    assert np.isnan(call("regbeta", x, [1.0, 2, 3, 4], 3)).all()


def test_infinite_values_poison_the_sums():
    x = np.array([1, inf, 1, 2, 4, 3])
    y = np.array([1, 2, 3, 5, 4, 6])
    for fn in FNS:
        assert np.isnan(call(fn, x, y, 2)).all()


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_many_groups_match_separate_calls(fn, mode, dtype):
    rng = np.random.default_rng(9)
    arrays = [random_series(rng, 5003, dtype=dtype), random_series(rng, 5003, dtype=dtype)]
    assert_groups_match_slices(getattr(algo, fn), arrays, (7,), dtype=dtype, start=3, end=-2, flags=MODES[mode])


@pytest.mark.parametrize("fn", FNS)
def test_positions_outside_the_range_are_nan(fn):
    algo.set_ctx(start=2, end=-1, groups=2)
    x = np.arange(1.0, 13.0) ** 2
    r = call(fn, x, np.sin(x), 2)
    assert np.isnan(r[[0, 1, 5, 6, 7, 11]]).all() and not np.isnan(r[[2, 3, 4, 8, 9, 10]]).any()


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("n1,n2,reported", [(5, 6, 6), (6, 5, 6), (7, 6, 7), (5, 5, None)])
def test_length_mismatch_names_the_first_differing_input(fn, n1, n2, reported):
    r = np.full(5, 7.0)
    if reported is None:
        getattr(algo, fn)(r, np.ones(n1), np.ones(n2), 3)
        return
    with pytest.raises(ValueError, match=re.escape(f"result length (5) should be the same as as input length "
                                                   f"({reported})")):
        getattr(algo, fn)(r, np.ones(n1), np.ones(n2), 3)
    assert (r == 7).all()


@pytest.mark.parametrize("fn", FNS)
def test_batches_match_single_calls(fn):
    rng = np.random.default_rng(4)
    a = [random_series(rng, n, dtype=np.float32) for n in (30, 7, 0)]
    b = [random_series(rng, len(v), dtype=np.float32) for v in a]
    rs = [np.zeros(len(v), np.float32) for v in a]
    assert getattr(algo, fn)(rs, a, b, 3) is None
    for r, u, v in zip(rs, a, b):
        assert_identical(r, run(getattr(algo, fn), u, v, params=(3,), dtype=np.float32))

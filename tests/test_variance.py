"""Rolling variance, standard deviation and z-score."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, MODES, assert_groups_match_slices, assert_identical,
                     assert_same, random_layout, random_series, run, tolerance, window_reference)
from running_sums import flat, run_states

nan, inf = np.nan, np.inf
FNS = ["var", "stddev", "zscore"]


class Spread:
    """Sum and sum of squares of the window, the statistic from them."""

    def __init__(self, x, kind, mend=True):
        self.x, self.kind, self.mend = x, kind, mend
        self.T = x.dtype.type
        self.s1 = self.s2 = self.T(0)

    def enter(self, j):
        v = self.x[j]
        if not math.isnan(v):
            self.s1, self.s2 = self.s1 + v, self.s2 + v * v

    def leave(self, j):
        v = self.x[j]
        if not math.isnan(v):
            self.s1, self.s2 = self.s1 - v, self.s2 - v * v

    def value(self, i, window):
        T, n = self.T, len(window)
        if self.mend and flat([self.x[j] for j in window]):
            return 0.0
        v = (self.s2 - self.s1 * self.s1 / T(n)) / T(n - 1)
        if self.kind == "var":
            return 0.0 if v < 0 else v
        if self.kind == "stddev":
            return 0.0 if v < 0 else np.sqrt(v)
        if v < 0 or abs(v) < np.finfo(T).eps:
            return 0.0
        return (self.x[i] - self.s1 / T(n)) / np.sqrt(v)


def reference(kind, x, p, mend=True, **ctx):
    x = np.asarray(x)
    with np.errstate(all="ignore"):
        return run_states(len(x), p, lambda off: Spread(x[off:], kind, mend), valid=lambda j: not math.isnan(x[j]),
                          **ctx)


@pytest.mark.parametrize("fn,mode,x,p,start,expected", [
    ("var", "default", [1, 2, 3, 4], 3, 0, [nan, nan, 1, 1]),
    ("stddev", "default", [1, 2, 3, 4], 3, 0, [nan, nan, 1, 1]),
    ("zscore", "default", [1, 2, 3, 4], 3, 0, [nan, nan, 1, 1]),
    ("var", "strict", [1, 2, 3, 4], 3, 0, [nan, nan, 1, 1]),            # full windows only in both
    ("var", "default", [1, 2, nan, 4, 5, 7], 2, 0, [nan, 0.5, nan, nan, 0.5, 2]),
    ("var", "skip_nan", [1, 2, nan, 4, 5, 7], 2, 0, [nan, 0.5, nan, 2, 0.5, 2]),
    ("var", "skip_nan", [1, nan, 3, 5], 3, 0, [nan, nan, 2, 4]),         # partial windows of two or more
    ("var", "strict_skip_nan", [1, nan, 3, 5, 7], 3, 0, [nan, nan, nan, nan, 4]),
    ("zscore", "skip_nan", [5, 1, 3], 4, 0, [nan, -math.sqrt(0.5), 0]),
    ("var", "default", [9, 1, 2, 3], 3, 2, [nan, nan, 19, 1]),           # values before start fill the window
    ("var", "skip_nan", [9, 1, 2, 3], 3, 2, [nan, nan, nan, 0.5]),      # never in the NaN-skipping mode
    ("zscore", "default", [2, 2, 2, 5], 3, 0, [nan, nan, 0, 2 / math.sqrt(3)]),
    ("var", "default", [1, inf, 1, 2, 1], 2, 0, [nan, nan, nan, nan, nan]),  # inf - inf poisons the sums
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_examples(fn, mode, x, p, start, expected, dtype):
    algo.set_ctx(flags=MODES[mode], start=start)
    assert_same(run(getattr(algo, fn), x, params=(p,), dtype=dtype), np.array(expected, dtype),
                **tolerance(dtype))


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("p", [0, 1])
def test_fewer_than_two_values_give_nothing(fn, mode, p):
    algo.set_ctx(flags=MODES[mode])
    assert np.isnan(run(getattr(algo, fn), [1.0, 2, 3, 4], params=(p,))).all()


@pytest.mark.parametrize("fn", FNS)
def test_longest_periods_compute_without_allocating(fn):
    x = [1.0, 2, 4, 7]
    assert np.isnan(run(getattr(algo, fn), x, params=(2**64 - 1,))).all()
    algo.set_ctx(flags=FLAG_SKIP_NAN)     # the NaN-skipping window just keeps growing
    assert_same(run(getattr(algo, fn), x, params=(2**64 - 1,)), reference(fn, np.array(x), 2**64 - 1,
                                                                          flags=FLAG_SKIP_NAN))


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_running_sums_match_a_plain_rerun_bit_for_bit(fn, mode, dtype):
    rng = np.random.default_rng(11)
    for _ in range(25):
        n, ctx = random_layout(rng, max_n=120)
        x = (random_series(rng, n, dtype=dtype) * 10 + 3).astype(dtype)
        p = int(rng.choice([2, 3, 5, 17]))
        algo.set_ctx(flags=MODES[mode], **ctx)
        assert_identical(run(getattr(algo, fn), x, params=(p,), dtype=dtype),
                         reference(fn, x, p, flags=MODES[mode], **ctx))


STATS = {
    "var": lambda w: np.var(w, ddof=1),
    "stddev": lambda w: np.std(w, ddof=1),
    "zscore": lambda w: (w[-1] - w.mean()) / np.std(w, ddof=1),
}


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_matches_window_by_window_recomputation(fn, mode, dtype):
    rng = np.random.default_rng(5)
    for _ in range(20):
        n, ctx = random_layout(rng)
        x = random_series(rng, n, dtype=dtype)
        p = int(rng.choice([2, 4, 9]))
        flags = MODES[mode]
        algo.set_ctx(flags=flags, **ctx)
        expected = window_reference(x, p, flags=flags, stat=STATS[fn], full_only=not flags & FLAG_SKIP_NAN,
                                    min_count=2, **ctx)
        # float32 z-scores of near-equal values amplify the drift of the sums
        tol = dict(rtol=0.05, atol=0.05) if fn == "zscore" and dtype == np.float32 else tolerance(dtype)
        assert_same(run(getattr(algo, fn), x, params=(p,), dtype=dtype), expected, **tol)


def test_agrees_with_pandas():
    rng = np.random.default_rng(3)
    x = random_series(rng, 3000)
    for p in (2, 20, 250):
        s = pd.Series(x).rolling(p)
        assert_same(run(algo.var, x, params=(p,)), s.var(), rtol=1e-8, atol=1e-10)
        assert_same(run(algo.stddev, x, params=(p,)), s.std(), rtol=1e-8, atol=1e-10)
        # NaN-skipping without strict: pandas over the non-NaN values alone
        algo.set_ctx(flags=FLAG_SKIP_NAN)
        ok = ~np.isnan(x)
        expected = np.full(len(x), nan)
        expected[ok] = pd.Series(x[ok]).rolling(p, min_periods=2).var()
        assert_same(run(algo.var, x, params=(p,)), expected, rtol=1e-8, atol=1e-10)
        algo.set_ctx(flags=0)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_flat_windows_after_varied_history_have_no_spread(mode, dtype):
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(size=40) * 1000, np.full(16, 1.1)]).astype(dtype)
    if "skip" in mode:
        x[[42, 44]] = nan                              # gaps do not break a flat run
    p = 5
    algo.set_ctx(flags=MODES[mode])
    flat_at = np.arange(50, len(x))
    for fn in FNS:
        r = run(getattr(algo, fn), x, params=(p,), dtype=dtype)
        assert (r[flat_at] == 0).all(), fn
        # every other window is the formula's, bit for bit
        assert_identical(r, reference(fn, x, p, flags=MODES[mode]))
    # the sums alone would not have said so
    unmended = reference("var", x, p, mend=False, flags=MODES[mode])
    assert (unmended[flat_at] != 0).any()


@pytest.mark.parametrize("fn", FNS)
def test_infinite_values_poison_the_sums_but_not_flat_windows(fn):
    x = np.array([1, inf, 1, 2, 1, 1, 1, 3])
    r = run(getattr(algo, fn), x, params=(2,))
    # a window holding or having held inf: NaN from inf - inf; equal finite values: 0
    assert_same(r, [nan, nan, nan, nan, nan, 0, 0, nan])
    # a window of equal infinite values has no defined spread
    assert np.isnan(run(getattr(algo, fn), [inf, inf, inf], params=(2,))[1:]).all()


@pytest.mark.parametrize("fn", FNS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_many_groups_match_separate_calls(fn, mode, dtype):
    x = random_series(np.random.default_rng(8), 5003, dtype=dtype)
    assert_groups_match_slices(getattr(algo, fn), [x], (7,), dtype=dtype, start=3, end=-2, flags=MODES[mode])


@pytest.mark.parametrize("fn", FNS)
def test_positions_outside_the_range_are_nan(fn):
    algo.set_ctx(start=2, end=-1, groups=2)
    r = run(getattr(algo, fn), np.arange(1.0, 13.0) ** 2, params=(2,))
    assert np.isnan(r[[0, 1, 5, 6, 7, 11]]).all() and not np.isnan(r[[2, 3, 4, 8, 9, 10]]).any()


@pytest.mark.parametrize("fn", FNS)
def test_length_mismatch_writes_nothing(fn):
    r = np.full(5, 7.0)
    with pytest.raises(ValueError, match=re.escape("result length (5) should be the same as as input length (6)")):
        getattr(algo, fn)(r, np.ones(6), 3)
    assert (r == 7).all()


@pytest.mark.parametrize("fn", FNS)
def test_batches_match_single_calls(fn):
    rng = np.random.default_rng(4)
    xs = [random_series(rng, n, dtype=np.float32) for n in (30, 7, 0)]
    rs = [np.zeros(len(x), np.float32) for x in xs]
    assert getattr(algo, fn)(rs, xs, 3) is None
    for r, x in zip(rs, xs):
        assert_identical(r, run(getattr(algo, fn), x, params=(3,), dtype=np.float32))

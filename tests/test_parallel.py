"""Calls large enough to run on the worker pool give, group slice for group
slice, what single-group calls on each slice give."""

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import MODES, assert_same, group_slices, random_series

N = 60_000


def arguments(rng, n):
    """Named argument makers: each returns the arrays and scalars after r."""
    x = random_series(rng, n, nan_fraction=0.05)
    positive = np.exp(x * 0.01)
    periods = rng.integers(0, 30, n).astype(np.uint64)
    condition = rng.random(n) < 0.7
    weight = rng.random(n)
    return {
        "ma": (x, 9), "ma_v": (x, periods), "lwma": (x, 9), "lwma_v": (x, periods),
        "ema": (x, 9), "ema_v": (x, periods), "sma": (x, 7, 2), "sma_v": (x, periods, 2),
        "dma": (x, 0.3), "dma_v": (x, weight), "weighted_delay": (x, 5),
        "sum": (x, 9), "sumif": (x, condition, 9), "product": (positive, 9), "sumbars": (positive, 4.0),
        "hhv": (x, 9), "llv": (x, 9), "hhvbars": (x, 9), "llvbars": (x, 9),
        "hhv_v": (x, periods), "llv_v": (x, periods), "hhvbars_v": (x, periods), "llvbars_v": (x, periods),
        "min_max_diff": (x, 9), "max_drawdown": (positive, 9),
        "var": (x, 9), "stddev": (x, 9), "zscore": (x, 9),
        "cov": (x, positive, 9), "corr2": (x, positive, 9), "regbeta": (positive, x, 9), "regresi": (positive, x, 9),
        "slope": (x, 9), "intercept": (x, 9), "corr": (x, 9),
        "ref": (x, 9), "ref_v": (x, periods), "barslast": (condition,), "barssince": (condition,),
        "last": (condition,), "all": (condition, 9), "any": (condition, 9), "count": (condition, 9),
        "count_v": (condition, periods), "backset": (condition, 9), "filter": (condition, 9),
        "cross": (x, np.roll(x, 7)), "rcross": (x, np.roll(x, 7)), "longcross": (x, np.roll(x, 7), 3),
        "rlongcross": (x, np.roll(x, 7), 3),
        "where": (condition, x, positive), "abs": (x,), "min": (x, positive), "max": (x, positive),
        "scan_add": (x, condition), "scan_mul": (positive, condition), "backfill": (x,),
        "skewness": (x, 9), "kurtosis": (x, 9), "moment": (x, 9, 3), "entropy": (x, 9, 5),
        "beta": (x, positive, 9), "alpha": (x, positive, 9), "sharpe": (x, 9),
        "rank": (x, 200), "quantile": (x, 150, 0.3),
        "count_nans": (x, 9),
    }


# Functions whose result is a bool array.
BOOL_RESULT = {"all", "any", "backset", "filter", "cross", "rcross", "longcross", "rlongcross"}


def fresh(name, n):
    return np.zeros(n, bool) if name in BOOL_RESULT else np.full(n, 7.0)


def cut(arg, off, length):
    return arg[off:off + length] if isinstance(arg, np.ndarray) else arg


@pytest.mark.parametrize("name", sorted(arguments(np.random.default_rng(0), 10)))
@pytest.mark.parametrize("groups", [1, 7, 600])
def test_pool_runs_match_single_group_calls(name, groups):
    rng = np.random.default_rng(groups)
    args = arguments(rng, N)[name]
    fn = getattr(algo, name)
    for mode in ("default", "strict_skip_nan"):
        algo.set_ctx(groups=groups, flags=MODES[mode], start=3, end=-2)
        whole = fresh(name, N)
        fn(whole, *args)
        algo.set_ctx(groups=1)
        for off, length in group_slices(N, groups):
            part = fresh(name, length)
            fn(part, *(cut(a, off, length) for a in args))
            assert_same(whole[off:off + length], part)


def grid_arguments(rng, n):
    """The price functions: every group has the same number of bars."""
    price = np.exp(random_series(rng, n, nan_fraction=0.02) * 0.01) * 10
    act = rng.random(n) < 0.02
    dividend = np.where(act, rng.uniform(0, 0.5, n), 0)
    shares = np.where(act & (rng.random(n) < 0.5), 0.5, 0)
    gate = (rng.random(n) < 0.8).astype(float)
    split = (price, dividend, shares, shares * 0.2, price * 0.8)
    return {"bw_split": split, "fw_split": split, "bw_split_factor": split, "fw_split_factor": split,
            "fret": (price, price * 1.01, gate, 2, 5)}


@pytest.mark.parametrize("name", sorted(grid_arguments(np.random.default_rng(0), 10)))
@pytest.mark.parametrize("groups", [1, 8, 600])
def test_grid_functions_on_the_pool_match_single_group_calls(name, groups):
    args = grid_arguments(np.random.default_rng(groups), N)[name]
    fn = getattr(algo, name)
    algo.set_ctx(groups=groups, start=3, end=-2)
    whole = np.full(N, 7.0)
    fn(whole, *args)
    algo.set_ctx(groups=1)
    for off, length in group_slices(N, groups):
        part = np.full(length, 7.0)
        fn(part, *(cut(a, off, length) for a in args))
        assert_same(whole[off:off + length], part)


GRID_FUNCTIONS = {
    "cc_rank": 1, "cc_zscore": 1, "bins": 1, "group_rank": 2, "group_zscore": 2, "neutralize": 2,
}


@pytest.mark.parametrize("name", sorted(GRID_FUNCTIONS))
@pytest.mark.parametrize("groups, steps", [(300, 400), (7, 20_000), (5000, 9)])
def test_pool_runs_over_time_steps_match_single_cross_sections(name, groups, steps):
    """A grid large enough for the pool gives, time step for time step, what
    a call on that cross-section alone gives."""
    rng = np.random.default_rng(steps)
    x = np.round(random_series(rng, groups * steps, nan_fraction=0.05), 1)
    category = rng.integers(0, 6, groups * steps).astype(np.float64)
    arrays = (category, x) if GRID_FUNCTIONS[name] == 2 else (x,)
    params = (5,) if name == "bins" else ()
    fn = getattr(algo, name)
    algo.set_ctx(groups=groups)
    whole = np.full(groups * steps, 7.0)
    fn(whole, *arrays, *params)
    for t in sorted(rng.choice(steps, size=min(steps, 40), replace=False)):
        part = np.full(groups, 7.0)
        fn(part, *(a[t::steps].copy() for a in arrays), *params)
        assert_same(whole[t::steps], part)

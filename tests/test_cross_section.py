"""Functions across the groups of each time step: percentage rank, z-score and
equal-count bins."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import SENTINEL, assert_quiet_nan_fill, assert_same, run

nan, inf = np.nan, np.inf
U64_MAX = 2**64 - 1
DTYPES = [np.float64, np.float32]


def grid(values, groups):
    """Rows are time steps, columns groups; returned flat, group after group."""
    return np.asarray(values, np.float64).T.reshape(-1) if groups else np.asarray(values)


def frame(x, groups):
    """The flat grid as a time x group frame."""
    return pd.DataFrame(np.asarray(x, np.float64).reshape(groups, -1).T)


def flat(df):
    return df.to_numpy().T.reshape(-1).copy()


def random_grid(rng, groups, steps, dtype=np.float64):
    """Values with ties, NaNs, infinities and both zeros."""
    x = rng.integers(-6, 7, groups * steps).astype(np.float64) / 2
    kinds = rng.random(x.size)
    x[kinds < 0.1] = nan
    x[(kinds > 0.1) & (kinds < 0.12)] = inf
    x[(kinds > 0.12) & (kinds < 0.14)] = -inf
    x[(kinds > 0.14) & (kinds < 0.2)] = -0.0
    return x.astype(dtype)


def bins_reference(x, groups, B):
    """Buckets from exact integers: a tie at sorted positions a..b (NaN first,
    counted) gets floor((a + b) * B / (2 n)), capped at B - 1."""
    steps = len(x) // groups
    out = np.full(len(x), nan)
    for t in range(steps):
        idx = [g * steps + t for g in range(groups)]
        vals = [float(x[i]) for i in idx]
        nans = [i for i, v in zip(idx, vals) if math.isnan(v)]
        nums = sorted((v, i) for i, v in zip(idx, vals) if not math.isnan(v))
        a = len(nans)
        while a < groups:
            b = a
            while b + 1 < groups and nums[b + 1 - len(nans)][0] == nums[a - len(nans)][0]:
                b += 1
            v = min((a + b) * B // (2 * groups), B - 1)
            for j in range(a, b + 1):
                out[nums[j - len(nans)][1]] = float(v)
            a = b + 1
    return out


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups, values, rank, zscore", [
    (3, [3, 1, 2], [1.0, 1 / 3, 2 / 3], [1, -1, 0]),
    (5, [3, 1, 2, nan, 2], [1.0, 0.25, 0.625, nan, 0.625], None),
    (3, [nan, 4, nan], [nan, 1.0, nan], [nan, nan, nan]),
    (3, [5, 5, 5], [2 / 3] * 3, [0, 0, 0]),
    (3, [nan, nan, nan], [nan] * 3, [nan] * 3),
    (4, [-0.0, 0.0, 1, -1], [0.625, 0.625, 1.0, 0.25], None),
])
def test_documented_cross_sections(dtype, groups, values, rank, zscore):
    algo.set_ctx(groups=groups)
    r = run(algo.cc_rank, values, dtype=dtype)
    assert_same(r, rank, rtol=1e-6)
    assert_quiet_nan_fill(r)
    if zscore is not None:
        assert_same(run(algo.cc_zscore, values, dtype=dtype), zscore, rtol=1e-6)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups, values, B, expected", [
    (3, [3, 1, 2], 3, [2, 0, 1]),
    (5, [3, 1, 2, nan, 2], 2, [1, 0, 1, nan, 1]),
    (4, [10, 20, 30, 40], 2, [0, 0, 1, 1]),
    (4, [7, 7, 7, 7], 4, [1, 1, 1, 1]),
    (3, [nan, nan, nan], 5, [nan] * 3),
    (3, [3, 1, nan], 0, [0, 0, 0]),
    (3, [3, 1, 2], 1, [0, 0, 0]),
    # (a + b) * B overflows 64 bits here; the buckets are still exact.
    (3, [3, 1, 2], U64_MAX, [float(4 * U64_MAX // 6), 0, float(2 * U64_MAX // 6)]),
])
def test_documented_bins(dtype, groups, values, B, expected):
    algo.set_ctx(groups=groups)
    assert_same(run(algo.bins, values, params=(B,), dtype=dtype), np.array(expected, dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups, steps", [(2, 40), (7, 300), (300, 7), (60, 1000)])
def test_rank_matches_pandas(dtype, groups, steps):
    rng = np.random.default_rng(groups * steps)
    x = random_grid(rng, groups, steps, dtype)
    algo.set_ctx(groups=groups, start=5, end=-3, flags=3)  # range and flags do not apply
    expected = flat(frame(x, groups).rank(axis=1, pct=True))
    assert_same(run(algo.cc_rank, x, dtype=dtype), expected, rtol=1e-6 if dtype == np.float32 else 1e-15)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups, steps", [(2, 40), (7, 300), (300, 7), (60, 1000)])
def test_zscore_matches_standardised_cross_sections(dtype, groups, steps):
    rng = np.random.default_rng(groups + steps)
    x = (rng.normal(size=groups * steps) * 100 + 3).astype(dtype)
    x[rng.random(x.size) < 0.1] = nan
    x = x.reshape(groups, steps)
    x[:, 1] = 2.5                       # time step 1 is flat: 0 at numbers
    x[1:, 2] = nan                      # time step 2 holds one number: all NaN
    x = x.reshape(-1)
    algo.set_ctx(groups=groups, start=2, end=3, flags=1)
    df = frame(x, groups)
    z = df.sub(df.mean(axis=1), axis=0).div(df.std(axis=1, ddof=1), axis=0)
    z[df.count(axis=1) < 2] = nan
    expected = flat(z)
    expected[1::steps] = np.where(np.isnan(x[1::steps]), nan, 0.0)
    got = run(algo.cc_zscore, x, dtype=dtype)
    assert_same(got, expected, **(dict(rtol=1e-3, atol=1e-3) if dtype == np.float32 else dict(rtol=1e-9, atol=1e-9)))
    assert_quiet_nan_fill(got)


def test_zscore_of_infinities_is_nan_and_of_near_flat_cross_sections_zero():
    algo.set_ctx(groups=3)
    assert_same(run(algo.cc_zscore, [inf, 1, 2]), [nan, nan, nan])
    # Rounding leaves a tiny or negative variance: below epsilon means flat.
    x = np.array([0.1, 0.1 + 2**-55, 0.1])
    assert_same(run(algo.cc_zscore, x), [0, 0, 0])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups, steps, B", [(5, 200, 3), (40, 50, 7), (9, 30, 2**63 + 5), (9, 30, U64_MAX)])
def test_bins_match_exact_buckets(dtype, groups, steps, B):
    rng = np.random.default_rng(B % 1000 + groups)
    x = random_grid(rng, groups, steps, dtype)
    algo.set_ctx(groups=groups, start=-4, flags=2)
    assert_same(run(algo.bins, x, params=(B,), dtype=dtype), bins_reference(x, groups, B).astype(dtype))


@pytest.mark.parametrize("fn, params", [(algo.cc_rank, ()), (algo.cc_zscore, ()), (algo.bins, (3,))])
@pytest.mark.parametrize("n, groups, lens", [
    (10, 3, (10, 9)),
    (0, 2, (0, 2)),
    (4, 5, (4, 5)),
])
def test_lengths_off_the_grid_write_nothing(fn, params, n, groups, lens):
    algo.set_ctx(groups=groups)
    r = np.full(n, SENTINEL)
    message = f"result length ({lens[0]}) should be the same as as input length ({lens[1]})"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fn(r, np.ones(n), *params)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("fn, params", [(algo.cc_rank, ()), (algo.cc_zscore, ()), (algo.bins, (3,))])
def test_unequal_lengths_are_reported_first(fn, params):
    algo.set_ctx(groups=3)
    r = np.full(10, SENTINEL)
    with pytest.raises(ValueError, match=re.escape("result length (10) should be the same as as input length (9)")):
        fn(r, np.ones(9), *params)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("groups", [0, 1])
def test_bins_of_one_group_and_of_empty_arrays(groups):
    algo.set_ctx(groups=groups, start=2, end=3)
    assert_same(run(algo.bins, [3, nan, -1, 4], params=(4,)), [0, nan, 0, 0])
    with pytest.raises(ValueError, match=re.escape("(0) should be the same as as input length (1)")):
        algo.bins(np.empty(0), np.empty(0), 2)


@pytest.mark.parametrize("dtype", DTYPES)
def test_list_batches_compute_each_grid(dtype):
    rng = np.random.default_rng(4)
    xs = [random_grid(rng, 4, 30, dtype), random_grid(rng, 4, 7, dtype)]
    rs = [np.full(len(x), SENTINEL, dtype) for x in xs]
    algo.set_ctx(groups=4)
    for fn, params in ((algo.cc_rank, ()), (algo.cc_zscore, ()), (algo.bins, (5,))):
        fn(rs, xs, *params)
        for r, x in zip(rs, xs):
            assert_same(r, run(fn, x, params=params, dtype=dtype))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups", [0, 1])
def test_zscore_of_one_group_is_nan(dtype, groups):
    algo.set_ctx(groups=groups, start=1, end=-1, flags=3)
    r = run(algo.cc_zscore, [3, nan, 1, 2, 5], dtype=dtype)
    assert_same(r, [nan] * 5)
    assert_quiet_nan_fill(r)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups", [0, 1])
@pytest.mark.parametrize("flags", [0, 3])
def test_rank_of_one_group_marks_numbers_in_the_range(dtype, groups, flags):
    algo.set_ctx(groups=groups, start=1, end=-1, flags=flags)
    r = run(algo.cc_rank, [3, nan, 1, nan, 5], dtype=dtype)
    assert_same(r, [nan, 0.0, 1.0, 0.0, nan])
    assert_quiet_nan_fill(r)

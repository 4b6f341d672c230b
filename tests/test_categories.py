"""Functions within the categories of each time step: rank and z-score among
a category's members, and neutralization of the category means."""

import re

import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import SENTINEL, assert_quiet_nan_fill, assert_same, run

nan, inf = np.nan, np.inf
DTYPES = [np.float64, np.float32]
FUNCTIONS = [algo.group_rank, algo.group_zscore, algo.neutralize]
S = 1 / np.sqrt(2)


def run2(fn, category, values, dtype=np.float64):
    return run(fn, category, values, dtype=dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("category, values, rank, zscore, neutral", [
    # the category means 2 and 15 leave residuals -1, 1, -5, 5
    ([1, 1, 2, 2], [1, 3, 10, 20], [0.5, 1, 0.5, 1], [-S, S, -S, S], [1 / 3, 2 / 3, 0, 1]),
    # a lone member: rank 0.5, no z-score, residual 0
    ([1, 1, 2, 3], [1, 3, 10, 20], [0.5, 1, 0.5, 0.5], [-S, S, nan, nan], [0, 1, 0.5, 0.5]),
    # equal members: average rank, z-score 0
    ([4, 4, 2, 2], [7, 7, 1, 5], [0.75, 0.75, 0.5, 1], [0, 0, -S, S], [0.5, 0.5, 0, 1]),
    # a NaN category or value leaves the member out
    ([1, nan, 1, 1], [1, 3, nan, 2], [0.5, nan, nan, 1], [-S, nan, nan, S], [0, nan, nan, 1]),
    # -0.0 and +0.0 are one category
    ([-0.0, 0.0, 1, 1], [2, 1, 5, 6], [1, 0.5, 0.5, 1], [S, -S, -S, S], [5 / 6, 1 / 6, 1 / 6, 5 / 6]),
    ([nan, 1, 2, 3], [1, nan, nan, nan], [nan] * 4, [nan] * 4, [nan] * 4),
    # a single valid member in the whole cross-section
    ([1, 1, 2, 3], [nan, nan, 4, nan], [nan, nan, 0.5, nan], [nan] * 4, [nan, nan, 0.5, nan]),
])
def test_documented_cross_sections(dtype, category, values, rank, zscore, neutral):
    algo.set_ctx(groups=4)
    for fn, expected in ((algo.group_rank, rank), (algo.group_zscore, zscore), (algo.neutralize, neutral)):
        r = run2(fn, category, values, dtype)
        assert_same(r, expected, rtol=1e-6)
        assert_quiet_nan_fill(r)


def long_frame(rng, groups, steps, n_categories, dtype):
    """A random grid as a long frame (time, category, value, flat index);
    small integer values so that sums are exact and residuals tie."""
    cat = rng.integers(0, n_categories, groups * steps).astype(np.float64)
    x = rng.integers(-4, 5, groups * steps).astype(np.float64)
    cat[rng.random(cat.size) < 0.05] = nan
    x[rng.random(x.size) < 0.05] = nan
    cat[cat == 0] = -0.0 if rng.random() < 0.5 else 0.0
    time = np.tile(np.arange(steps), groups)
    df = pd.DataFrame({"time": time, "cat": cat, "x": x})
    return cat.astype(dtype), x.astype(dtype), df


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups, steps, n_categories", [(2, 50, 2), (12, 200, 3), (300, 6, 20), (50, 400, 5)])
def test_match_pandas_groupby_per_time_step(dtype, groups, steps, n_categories):
    rng = np.random.default_rng(groups * steps + n_categories)
    cat, x, df = long_frame(rng, groups, steps, n_categories, dtype)
    algo.set_ctx(groups=groups, start=3, end=-2, flags=3)  # range and flags do not apply
    valid = df.dropna()
    by = valid.groupby(["time", "cat"])["x"]
    size = by.transform("size")

    rank = by.rank(pct=True).where(size > 1, 0.5)
    mean, std = by.transform("mean"), by.transform("std")
    zscore = ((valid.x - mean) / std).where(std != 0, 0.0).where(size > 1, nan)
    # residuals formed in the element type, where ties can differ from float64
    resid = (valid.x.astype(dtype) - mean.astype(dtype)).to_frame("res").assign(time=valid.time)
    count = resid.groupby("time")["res"].transform("size")
    neutral = ((resid.groupby("time")["res"].rank() - 1) / (count - 1)).where(count > 1, 0.5)

    for fn, expected in ((algo.group_rank, rank), (algo.group_zscore, zscore), (algo.neutralize, neutral)):
        want = np.full(len(x), nan)
        want[expected.index] = expected.to_numpy()
        assert_same(run2(fn, cat, x, dtype), want, rtol=1e-5 if dtype == np.float32 else 1e-12)


def test_zscore_of_a_nearly_flat_category():
    # the variance rounds below epsilon: 0, not a huge quotient
    algo.set_ctx(groups=3)
    assert_same(run2(algo.group_zscore, [1, 1, 1], [0.1, 0.1 + 2**-55, 0.1]), [0, 0, 0])


def test_neutralize_ranks_infinite_residuals_first():
    # inf - inf is NaN: ranked below every number, not dropped
    algo.set_ctx(groups=4)
    assert_same(run2(algo.neutralize, [1, 1, 2, 2], [inf, 0, 1, 3]), [0, 1 / 3, 2 / 3, 1])


@pytest.mark.parametrize("groups", [0, 1])
def test_one_group(groups):
    algo.set_ctx(groups=groups, start=1, end=-1)
    cat, x = [1, 2, nan, 3, 4], [5, nan, 1, 2, 3]
    assert_same(run2(algo.group_rank, cat, x), [0.5, nan, nan, 0.5, 0.5])
    assert_same(run2(algo.group_zscore, cat, x), [nan] * 5)
    # neutralize: up to the end of the range only, from position 0
    assert_same(run2(algo.neutralize, cat, x), [0.5, nan, nan, 0.5, SENTINEL])
    algo.set_ctx(groups=groups, end=-20)
    assert_same(run2(algo.neutralize, cat, x), [SENTINEL] * 5)


@pytest.mark.parametrize("fn", FUNCTIONS)
@pytest.mark.parametrize("groups, lens, n_cat, n_x", [
    (3, (10, 9), 10, 10),
    (2, (0, 2), 0, 0),
    (0, (0, 1), 0, 0),
    (3, (9, 8), 9, 8),
    (3, (9, 10), 10, 8),
])
def test_length_errors_write_nothing(fn, groups, lens, n_cat, n_x):
    algo.set_ctx(groups=groups)
    n = lens[0]
    r = np.full(n, SENTINEL)
    message = f"result length ({lens[0]}) should be the same as as input length ({lens[1]})"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        fn(r, np.ones(n_cat), np.ones(n_x))
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("dtype", DTYPES)
def test_list_batches_compute_each_grid(dtype):
    rng = np.random.default_rng(9)
    cats, xs = zip(*(long_frame(rng, 5, steps, 3, dtype)[:2] for steps in (40, 3)))
    rs = [np.full(len(x), SENTINEL, dtype) for x in xs]
    algo.set_ctx(groups=5)
    for fn in FUNCTIONS:
        fn(rs, list(cats), list(xs))
        for r, c, x in zip(rs, cats, xs):
            assert_same(r, run2(fn, c, x, dtype))


def colliding_categories(count, groups):
    """Category labels whose order keys all hash to one slot of the id table
    that a cross-section of `groups` members uses (multiplicative hashing
    into the smallest power of two >= 2 x groups, at least 16)."""
    size = 16
    while size < 2 * groups:
        size *= 2
    shift = 64 - size.bit_length() + 1
    found = []
    for c in range(1, 10**6):
        key = int(np.float64(c).view(np.uint64)) | (1 << 63)
        if ((key * 0x9E3779B97F4A7C15) % 2**64) >> shift == 0:
            found.append(float(c))
            if len(found) == count:
                return found
    raise AssertionError("not enough labels")


def test_zscore_with_categories_built_to_collide():
    # more colliding categories than the table probes: the cross-section is sorted instead
    groups = 80
    labels = colliding_categories(40, groups)
    rng = np.random.default_rng(5)
    cat = np.array(labels * 2)
    x = rng.integers(-9, 10, groups).astype(np.float64)
    algo.set_ctx(groups=groups)
    got = run2(algo.group_zscore, cat, x)
    df = pd.DataFrame({"cat": cat, "x": x})
    by = df.groupby("cat")["x"]
    std = by.transform("std")
    want = ((df.x - by.transform("mean")) / std).where(std != 0, 0.0).to_numpy()
    assert_same(got, want, rtol=1e-12)

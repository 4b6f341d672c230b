"""Element-wise selection, minimum, maximum and absolute value, conditional
running sums and products, gap filling and the rolling count of NaN values."""

import re

import bottleneck as bn
import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, SENTINEL, assert_groups_match_slices, assert_identical,
                     assert_quiet_nan_fill, assert_same, group_slices, odd_nan, random_layout, random_series,
                     resolve, run)

nan, inf = np.nan, np.inf
T, F = True, False
DTYPES = [np.float64, np.float32]


def bools(*values):
    return np.array(values, dtype=bool)


def escape(message):
    return f"^{re.escape(message)}$"


def per_range(n, ctx, compute, fill=nan, out=None):
    """Applies `compute(off, s, e)` -> values for [off+s, off+e) of every group
    slice; everything else is `fill` (or left as in `out`)."""
    out = np.full(n, fill) if out is None else out
    for off, length in group_slices(n, ctx.get("groups", 0)):
        s, e = resolve(ctx.get("start", 0), ctx.get("end", 0), length)
        if fill is not None:
            out[off:off + length] = fill
        if e > s:
            out[off + s:off + e] = compute(off + s, off + e)
    return out


# --- documented examples -------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn,args,flags,expected", [
    (algo.where, (bools(T, F), [1, nan], [nan, 2]), 0, [1, 2]),
    (algo.where, (bools(F, T), [1, nan], [nan, 2]), 0, [nan, nan]),
    (algo.max, ([1, nan, nan], [2, 3, nan]), 0, [2, nan, nan]),
    (algo.max, ([1, nan, nan], [2, 3, nan]), FLAG_SKIP_NAN, [2, 3, nan]),
    (algo.min, ([1, nan, nan], [2, 3, nan]), 0, [1, nan, nan]),
    (algo.min, ([1, nan, nan], [2, 3, nan]), FLAG_SKIP_NAN, [1, 3, nan]),
    (algo.abs, ([-2, nan, 3],), 0, [2, nan, 3]),
    (algo.scan_add, ([1, 2, nan, 4], bools(T, F, T, T)), 0, [1, 1, 1, 5]),
    (algo.scan_mul, ([2, 3, nan, 4], bools(T, F, T, T)), 0, [2, 2, 2, 8]),
    (algo.backfill, ([nan, 1, nan, nan, 2],), 0, [nan, 1, 1, 1, 2]),
])
def test_documented_examples(fn, args, flags, expected, dtype):
    algo.set_ctx(flags=flags)
    r = run(fn, *args, dtype=dtype)
    assert r.dtype == dtype
    assert_same(r, expected)


@pytest.mark.parametrize("fn,args,ctx,expected", [
    (algo.scan_add, ([5, 1, 1], bools(T, T, T)), dict(start=1), [nan, 1, 2]),
    (algo.scan_mul, ([5, 2, 3], bools(T, T, T)), dict(start=1), [nan, 2, 6]),
    # values before the range are never carried in; leading NaNs stay NaN
    (algo.backfill, ([1, 1, nan, 3],), dict(start=2), [nan, nan, nan, 3]),
    # the range ends at 2: positions 2 and 3 keep what r held
    (algo.backfill, ([nan, 1, nan, nan],), dict(end=2), [nan, 1, SENTINEL, SENTINEL]),
    (algo.backfill, ([nan, 1, nan, 5, 4, nan],), dict(groups=2, start=1, end=2),
     [nan, 1, SENTINEL, nan, 4, SENTINEL]),
    (algo.where, (bools(T, T, T), [1, 2, 3], [4, 5, 6]), dict(start=1, end=-1), [nan, 2, nan]),
    # the mode flags that these functions ignore
    (algo.scan_add, ([1, nan, 2], bools(T, T, T)), dict(flags=FLAG_SKIP_NAN | FLAG_STRICT), [1, 1, 3]),
    (algo.backfill, ([nan, 1, nan],), dict(flags=FLAG_SKIP_NAN | FLAG_STRICT), [nan, 1, 1]),
    (algo.abs, ([-1, nan],), dict(flags=FLAG_SKIP_NAN | FLAG_STRICT), [1, nan]),
])
def test_computation_range(fn, args, ctx, expected):
    algo.set_ctx(**ctx)
    assert_same(run(fn, *args), expected)


# --- values as they are ----------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
def test_where_copies_nan_payloads_and_zero_signs(dtype):
    odd = odd_nan(dtype)
    a = np.array([odd, -0.0, 1.0], dtype)
    b = np.array([2.0, 3.0, odd], dtype)
    for cond in (bools(T, T, F), bools(F, F, T)):
        r = run(algo.where, cond, a, b, dtype=dtype)
        expected = np.where(cond, a, b)
        np.testing.assert_array_equal(r.view(f"u{r.itemsize}"), expected.view(f"u{r.itemsize}"))


@pytest.mark.parametrize("dtype", DTYPES)
def test_missing_results_are_the_plain_nan(dtype):
    odd = odd_nan(dtype)
    # a quiet and a signalling NaN whose bits AND to an infinity
    x = np.array([odd, 1.0, odd, 0, 0], dtype)
    y = np.array([odd, odd, 2.0, 0, 0], dtype)
    bits = x.view(f"u{x.itemsize}"), y.view(f"u{y.itemsize}")
    quiet, signalling = (0x7FF8000000000000, 0x7FF0000000000001) if dtype == np.float64 else (0x7FC00000, 0x7F800001)
    bits[0][3:], bits[1][3:] = (quiet, signalling), (signalling, quiet)
    for flags in (0, FLAG_SKIP_NAN):
        algo.set_ctx(flags=flags)
        for fn, args in ((algo.abs, (x,)), (algo.min, (x, y)), (algo.max, (x, y)), (algo.backfill, (x,))):
            r = run(fn, *args, dtype=dtype)
            assert np.isnan(r[0])
            if fn in (algo.min, algo.max):
                assert np.isnan(r[3:]).all()
            assert_quiet_nan_fill(r)


@pytest.mark.parametrize("flags", [0, FLAG_SKIP_NAN])
@pytest.mark.parametrize("dtype", DTYPES)
def test_signed_zeros(flags, dtype):
    """-0 ranks below +0 whichever argument holds it."""
    algo.set_ctx(flags=flags)
    a = np.array([0.0, -0.0, -0.0, 0.0, -0.0, nan], dtype)
    b = np.array([-0.0, 0.0, -0.0, 0.0, nan, -0.0], dtype)
    skip = bool(flags & FLAG_SKIP_NAN)
    lost = -0.0 if skip else nan
    assert_identical(run(algo.max, a, b, dtype=dtype), [0.0, 0.0, -0.0, 0.0, lost, lost])
    assert_identical(run(algo.min, a, b, dtype=dtype), [-0.0, -0.0, -0.0, 0.0, lost, lost])
    assert_identical(run(algo.abs, a, dtype=dtype), [0.0, 0.0, 0.0, 0.0, 0.0, nan])
    # a zero sum keeps its sign only where a value was added
    assert_identical(run(algo.scan_add, np.array([-0.0, 1.0], dtype), bools(F, F), dtype=dtype), [0.0, 0.0])


# --- oracles ---------------------------------------------------------------------------------------

def random_case(rng, dtype):
    n, ctx = random_layout(rng)
    a = random_series(rng, n, nan_fraction=0.2, dtype=dtype)
    b = random_series(rng, n, nan_fraction=0.2, dtype=dtype)
    cond = rng.random(n) < 0.5
    return n, ctx, a, b, cond


@pytest.mark.parametrize("dtype", DTYPES)
def test_against_numpy(dtype):
    rng = np.random.default_rng(5)
    for _ in range(150):
        n, ctx, a, b, cond = random_case(rng, dtype)
        b[rng.random(n) < 0.2] = inf
        eq = rng.random(n) < 0.2
        b[eq] = a[eq]                       # ties
        for flags, fmax, fmin in ((0, np.maximum, np.minimum), (FLAG_SKIP_NAN, np.fmax, np.fmin)):
            algo.set_ctx(flags=flags | FLAG_STRICT, **ctx)
            for fn, ref in ((algo.max, fmax), (algo.min, fmin)):
                r = run(fn, a, b, dtype=dtype)
                assert r.dtype == dtype
                assert_identical(r, per_range(n, ctx, lambda i, j: ref(a[i:j], b[i:j])))
        algo.set_ctx(**ctx)
        assert_identical(run(algo.where, cond, a, b, dtype=dtype),
                         per_range(n, ctx, lambda i, j: np.where(cond[i:j], a[i:j], b[i:j])))
        assert_identical(run(algo.abs, a, dtype=dtype), per_range(n, ctx, lambda i, j: np.abs(a[i:j])))


@pytest.mark.parametrize("dtype", DTYPES)
def test_scans_against_numpy_cumulative_sums(dtype):
    """NumPy accumulates left to right in the element type, so the results
    agree bit for bit."""
    rng = np.random.default_rng(6)
    for _ in range(150):
        n, ctx, a, _, cond = random_case(rng, dtype)
        factors = np.exp(a * dtype(0.1)).astype(dtype)
        take = cond & ~np.isnan(a)
        algo.set_ctx(**ctx)
        expected = per_range(n, ctx, lambda i, j: np.cumsum(np.where(take[i:j], a[i:j], dtype(0)), dtype=dtype))
        assert_identical(run(algo.scan_add, a, cond, dtype=dtype), expected)
        expected = per_range(n, ctx,
                             lambda i, j: np.cumprod(np.where(take[i:j], factors[i:j], dtype(1)), dtype=dtype))
        assert_identical(run(algo.scan_mul, factors, cond, dtype=dtype), expected)


@pytest.mark.parametrize("dtype", DTYPES)
def test_backfill_against_pandas_and_bottleneck(dtype):
    rng = np.random.default_rng(7)
    for _ in range(150):
        n, ctx, a, _, _ = random_case(rng, dtype)
        algo.set_ctx(**ctx)
        r = run(algo.backfill, a, dtype=dtype)
        # before the range NaN, after it untouched
        expected = per_range(n, ctx, lambda i, j: pd.Series(a[i:j]).ffill().to_numpy(), fill=None,
                             out=np.full(n, SENTINEL))
        for off, length in group_slices(n, ctx["groups"]):
            s, _ = resolve(ctx["start"], ctx["end"], length)
            expected[off:off + s] = nan
        assert_identical(r, expected)
        algo.set_ctx(**{**ctx, "end": 0})
        assert_identical(run(algo.backfill, a, dtype=dtype),
                         per_range(n, {**ctx, "end": 0}, lambda i, j: bn.push(a[i:j])))


# --- count_nans -------------------------------------------------------------------------------------

U64_MAX = 2**64 - 1


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("x,p,ctx,expected", [
    ([nan, 1, nan, nan], 2, {}, [1, 1, 1, 2]),
    ([nan, 1, nan, nan], 2, dict(flags=FLAG_STRICT), [nan, 1, 1, 2]),
    ([nan, 1, nan, nan], 2, dict(flags=FLAG_SKIP_NAN), [1, 1, 1, 2]),
    # the window reaches before the range
    ([nan, nan, 1, 1, nan], 3, dict(start=2, end=-1), [nan, nan, 2, 1, nan]),
    ([nan, nan, 1, 1], 3, dict(start=2, flags=FLAG_STRICT), [nan, nan, 2, 1]),
    # an empty window counts nothing, in every mode
    ([nan, 1, nan], 0, {}, [0, 0, 0]),
    ([nan, 1, nan], 0, dict(flags=FLAG_STRICT | FLAG_SKIP_NAN), [0, 0, 0]),
    # a window longer than everything: the count from the group's first bar
    ([nan, 1, nan, 1], U64_MAX, dict(start=1), [nan, 1, 2, 2]),
    ([nan, 1, nan, 1], U64_MAX, dict(flags=FLAG_STRICT), [nan, nan, nan, nan]),
    ([nan, 1, nan, 1, nan, nan], 2, dict(groups=2), [1, 1, 1, 0, 1, 2]),
])
def test_count_nans_examples(x, p, ctx, expected, dtype):
    algo.set_ctx(**ctx)
    r = run(algo.count_nans, x, params=(p,), dtype=dtype)
    assert r.dtype == dtype
    assert_same(r, expected)


def test_count_nans_against_pandas():
    rng = np.random.default_rng(9)
    for _ in range(150):
        n, ctx, a, _, _ = random_case(rng, np.float64)
        p = int(rng.choice([1, 2, 5, 30, 400]))
        for flags in (0, FLAG_STRICT):
            algo.set_ctx(flags=flags, **ctx)
            expected = np.full(n, nan)
            for off, length in group_slices(n, ctx["groups"]):
                s, e = resolve(ctx["start"], ctx["end"], length)
                window = pd.Series(np.isnan(a[off:off + length])).rolling(p, min_periods=p if flags else 1).sum()
                expected[off + s:off + e] = window.to_numpy()[s:e]
            assert_same(run(algo.count_nans, a, params=(p,)), expected)


# --- bad input -------------------------------------------------------------------------------------

@pytest.mark.parametrize("fn,lengths,bad", [
    (algo.where, (3, 2, 3), 2),
    (algo.where, (3, 3, 4), 4),
    (algo.where, (4, 4, 4), 4),
    (algo.min, (2, 3), 2),
    (algo.max, (3, 1), 1),
    (algo.abs, (5,), 5),
    (algo.backfill, (2,), 2),
    (algo.count_nans, (4,), 4),
    (algo.scan_add, (2, 3), 2),
    (algo.scan_mul, (3, 2), 2),
])
def test_length_mismatch_names_the_first_differing_input(fn, lengths, bad):
    kinds = {algo.where: "bff", algo.scan_add: "fb", algo.scan_mul: "fb"}.get(fn, "f" * len(lengths))
    args = [np.zeros(n, bool) if k == "b" else np.ones(n) for k, n in zip(kinds, lengths)]
    params = (U64_MAX,) if fn is algo.count_nans else ()
    r = np.full(3, SENTINEL)
    with pytest.raises(ValueError, match=escape(f"result length (3) should be the same as as input length ({bad})")):
        fn(r, *args, *params)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("fn,args,message", [
    (algo.scan_add, lambda: ([np.empty(2)], [np.ones(2)], [np.ones(2, bool)]), "invalid input (expected float, float, bool)"),
    (algo.scan_mul, lambda: (np.empty(2), np.ones(2, np.float32), np.ones(2, bool)),
     "invalid input (expected float, float, bool)"),
    (algo.scan_add, lambda: (np.empty(4), np.ones(8)[::2], np.ones(4, bool)), "failed to get slice"),
    (algo.where, lambda: (np.empty(2), np.ones(2), np.ones(2), np.ones(2)),
     "invalid input (expected float, bool, float, float)"),
    (algo.where, lambda: ([np.empty(2)], [np.ones(2, bool)], [np.ones(2)], [np.ones(2, np.float32)]),
     "invalid list input (expected float, bool, float, float)"),
    (algo.where, lambda: ([np.empty(2)], [np.ones(2, bool)], [np.ones(2)], []), "length mismatch"),
    (algo.where, lambda: (np.empty(8)[::2], np.ones(4, bool), np.ones(4), np.ones(4)),
     "failed to get mutable slice"),
    (algo.min, lambda: ([np.empty(2)], [np.ones(2)], [np.ones(2, np.float32)]), "invalid input list"),
    (algo.max, lambda: ([np.empty(2, np.float32)], [np.ones(2, np.float32)], [np.ones(4, np.float32)[::2]]),
     "failed to get slice"),
    (algo.abs, lambda: ([np.empty(2)], [np.ones(2, np.float32)]), "invalid input"),
    (algo.count_nans, lambda: ([np.empty(2)], [np.ones(4)[::2]], 3), "invalid input"),
])
def test_argument_pattern_messages(fn, args, message):
    with pytest.raises(ValueError, match=escape(message)):
        fn(*args())


@pytest.mark.parametrize("dtype", DTYPES)
def test_where_batch_runs_in_order_and_stops_at_the_first_failure(dtype):
    cond = [bools(T, F, T), bools(F, F), bools(T, T), bools(T)]
    a = [np.array(v, dtype) for v in ([1, 2, 3], [4, 5], [6, 7], [8])]
    b = [np.array(v, dtype) for v in ([9, 9, 9], [8, 8, 8], [7, 7], [6])]   # problem 1 mismatches
    rs = [np.full(len(c), SENTINEL, dtype) for c in cond]
    with pytest.raises(ValueError, match=escape("result length (2) should be the same as as input length (3)")):
        algo.where(rs, cond, a, b)
    assert_same(rs[0], [1, 9, 3])
    for r in rs[1:]:
        assert (r == SENTINEL).all()
    b[1] = np.array([8, 8], dtype)
    assert algo.where(rs, cond, a, b) is None
    for r, c, x, y in zip(rs, cond, a, b):
        assert_same(r, np.where(c, x, y))


def test_batches_of_the_parallel_patterns():
    xs = [np.array([-1.0, nan]), np.array([2.0, -3.0, 4.0])]
    rs = [np.empty(2), np.empty(3)]
    algo.set_ctx(flags=FLAG_SKIP_NAN)
    algo.max(rs, xs, [np.array([0.0, 5.0]), np.array([1.0, nan, 3.0])])
    assert_same(rs[0], [0, 5])
    assert_same(rs[1], [2, -3, 4])
    algo.abs(rs, xs)
    assert_same(rs[1], [2, 3, 4])
    algo.backfill(rs, xs)
    assert_same(rs[0], [-1, -1])


@pytest.mark.parametrize("name", ["where", "abs", "min", "max", "scan_add", "scan_mul", "backfill", "count_nans"])
def test_groups_match_single_slices(name):
    rng = np.random.default_rng(8)
    n = 1000
    x, y = random_series(rng, n, 0.2), random_series(rng, n, 0.2)
    cond = rng.random(n) < 0.5
    args = {"where": (cond, x, y), "abs": (x,), "min": (x, y), "max": (x, y), "scan_add": (x, cond),
            "scan_mul": (np.exp(x * 0.01), cond), "backfill": (x,), "count_nans": (x,)}[name]
    params = (7,) if name == "count_nans" else ()
    assert_groups_match_slices(getattr(algo, name), args, params, groups=13, start=2, end=-3,
                               flags=FLAG_SKIP_NAN | FLAG_STRICT)

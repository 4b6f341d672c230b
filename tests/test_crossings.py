"""Crossings of two float64 series: cross, rcross, longcross, rlongcross."""

import math
import re

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import FLAG_SKIP_NAN, FLAG_STRICT, group_slices, random_layout, random_series, resolve, run

nan = np.nan
T, F = True, False
U64_MAX = 2**64 - 1
SKIP = FLAG_SKIP_NAN


def escape(message):
    return f"^{re.escape(message)}$"


def call(fn, a, b, *params):
    return run(fn, np.asarray(a, np.float64), np.asarray(b, np.float64), params=params, result_dtype=np.bool_)


@pytest.mark.parametrize("fn,a,b,params,ctx,expected", [
    (algo.cross, [1, 2, 3], [2, 2, 2], (), {}, [F, T, F]),
    (algo.rcross, [3, 2, 1], [2, 2, 2], (), {}, [F, T, F]),
    # equality is "at" but not "before"
    (algo.cross, [2, 3], [2, 2], (), {}, [F, F]),
    (algo.rcross, [2, 1], [2, 2], (), {}, [F, F]),
    # a NaN at i - 1 blocks the crossing; skipped in the NaN-skipping mode
    (algo.cross, [1, nan, 3], [2, 2, 2], (), {}, [F, F, F]),
    (algo.cross, [1, 1, 3], [2, nan, 2], (), {}, [F, F, F]),
    (algo.cross, [1, nan, 3], [2, 2, 2], (), dict(flags=SKIP), [F, F, T]),
    (algo.cross, [1, nan, 3], [2, 2, 2], (), dict(flags=SKIP | FLAG_STRICT), [F, F, T]),
    (algo.rcross, [3, 1, nan, 1], [2, 2, 2, 2], (), dict(flags=SKIP), [F, T, F, F]),
    # a group's first bar never sees the previous group
    (algo.cross, [1, 3, 1, 3], [2, 2, 2, 2], (), dict(groups=2), [F, T, F, T]),
    (algo.cross, [1, 1, 3, 1], [2, 2, 2, 2], (), dict(groups=2, flags=SKIP), [F, F, F, F]),
    # start = 1: bar 0 is the previous bar by default; the NaN-skipping mode
    # does not look before the range
    (algo.cross, [1, 3, 1], [2, 2, 2], (), dict(start=1), [F, T, F]),
    (algo.cross, [1, 3, 1], [2, 2, 2], (), dict(start=1, flags=SKIP), [F, F, F]),
    (algo.cross, [1, 3, 1, 3], [2, 2, 2, 2], (), dict(end=-1), [F, T, F, F]),
    (algo.longcross, [1, 1, 3, 1, 3], [2, 2, 2, 2, 2], (2,), {}, [F, F, T, F, F]),
    (algo.rlongcross, [3, 3, 1, 3, 1], [2, 2, 2, 2, 2], (2,), {}, [F, F, T, F, F]),
    # n = 0: every bar at or above, in every mode
    (algo.longcross, [1, 2, nan, 3], [2, 2, 2, nan], (0,), {}, [F, T, F, F]),
    (algo.longcross, [1, 2, nan, 3], [2, 2, 2, nan], (0,), dict(flags=SKIP | FLAG_STRICT), [F, T, F, F]),
    (algo.rlongcross, [1, 2, 3], [2, 2, 2], (0,), {}, [T, T, F]),
    # a NaN breaks the run by default and is invisible when skipped
    (algo.longcross, [1, nan, 1, 3], [2, 2, 2, 2], (2,), {}, [F, F, F, F]),
    (algo.longcross, [1, nan, 1, 3], [2, 2, 2, 2], (2,), dict(flags=SKIP), [F, F, F, T]),
    (algo.longcross, [1, 1, nan, 3], [2, 2, 2, 2], (2,), dict(flags=SKIP | FLAG_STRICT), [F, F, F, T]),
    # the run before the range counts by default, not when skipping NaN
    (algo.longcross, [1, 1, 3], [2, 2, 2], (2,), dict(start=2), [F, F, T]),
    (algo.longcross, [1, 1, 3], [2, 2, 2], (2,), dict(start=2, flags=SKIP), [F, F, F]),
    (algo.longcross, [1, 1, 1, 3], [2, 2, 2, 2], (2,), dict(start=1, flags=SKIP), [F, F, F, T]),
    # n longer than the group
    (algo.longcross, [1, 1, 3], [2, 2, 2], (3,), {}, [F, F, F]),
    (algo.longcross, [1, 1, 3], [2, 2, 2], (U64_MAX,), dict(start=2), [F, F, F]),
    (algo.rlongcross, [3, 3, 1], [2, 2, 2], (U64_MAX,), dict(flags=SKIP), [F, F, F]),
])
def test_examples(fn, a, b, params, ctx, expected):
    algo.set_ctx(**ctx)
    r = call(fn, a, b, *params)
    assert r.dtype == np.bool_
    np.testing.assert_array_equal(r, expected)


def reference(a, b, n=None, up=True, flags=0, start=0, end=0, groups=0):
    """From the definition: the bar is at or above (below) and the previous
    bar, or the n previous bars, were below (above). By default the previous
    bars are positions and may precede the range; when skipping NaN they are
    the previous valid pairs inside the range."""
    def before(j):
        return a[j] < b[j] if up else a[j] > b[j]

    def at(j):
        return a[j] >= b[j] if up else a[j] <= b[j]

    def valid(j):
        return not (math.isnan(a[j]) or math.isnan(b[j]))

    out = np.zeros(len(a), bool)
    need = 1 if n is None else n
    for off, length in group_slices(len(a), groups):
        s, e = resolve(start, end, length)
        for i in range(off + s, off + e):
            if not at(i):
                continue
            if flags & FLAG_SKIP_NAN:
                previous = [j for j in range(off + s, i) if valid(j)][::-1][:need]
            else:
                previous = list(range(i - 1, max(off, i - need) - 1, -1))
            out[i] = len(previous) == need and all(before(j) for j in previous)
    return out


def test_against_the_definition():
    rng = np.random.default_rng(3)
    for _ in range(300):
        n_values, ctx = random_layout(rng, max_n=120)
        a = np.round(random_series(rng, n_values, nan_fraction=0.15))   # rounding makes ties common
        b = np.round(random_series(rng, n_values, nan_fraction=0.15))
        flags = int(rng.choice([0, FLAG_SKIP_NAN, FLAG_STRICT, FLAG_SKIP_NAN | FLAG_STRICT]))
        n = int(rng.choice([0, 1, 2, 3, 7, 200]))
        algo.set_ctx(flags=flags, **ctx)
        for up, fn, long_fn in ((True, algo.cross, algo.longcross), (False, algo.rcross, algo.rlongcross)):
            np.testing.assert_array_equal(call(fn, a, b), reference(a, b, None, up, flags, **ctx))
            np.testing.assert_array_equal(call(long_fn, a, b, n), reference(a, b, n, up, flags, **ctx))


def test_mirror_images_and_the_long_form_of_one_bar():
    rng = np.random.default_rng(4)
    a, b = random_series(rng, 5000, 0.1), random_series(rng, 5000, 0.1)
    clean_a, clean_b = np.nan_to_num(a), np.nan_to_num(b)
    for flags in (0, FLAG_SKIP_NAN):
        algo.set_ctx(flags=flags, groups=9, start=3)
        np.testing.assert_array_equal(call(algo.rcross, a, b), call(algo.cross, -a, -b))
        np.testing.assert_array_equal(call(algo.rlongcross, a, b, 4), call(algo.longcross, -a, -b, 4))
        np.testing.assert_array_equal(call(algo.longcross, clean_a, clean_b, 1), call(algo.cross, clean_a, clean_b))
        assert call(algo.cross, a, b).any()


@pytest.mark.parametrize("fn,params", [(algo.cross, ()), (algo.rcross, ()), (algo.longcross, (2,)),
                                       (algo.rlongcross, (U64_MAX,))])
def test_bad_input(fn, params):
    r, x = np.ones(4, bool), np.ones(4)
    message = escape("invalid input (expected bool, float, float)")
    for args in ((r, x.astype(np.float32), x.astype(np.float32)),   # float64 only
                 ([r], [x], [x]),                                  # no list batches
                 (np.empty(4), x, x)):                             # a float result
        with pytest.raises(ValueError, match=message):
            fn(*args, *params)
    with pytest.raises(ValueError, match=escape("failed to get mutable slice")):
        fn(np.ones(8, bool)[::2], x, x, *params)
    with pytest.raises(ValueError, match=escape("failed to get slice")):
        fn(r, x, np.ones(8)[::2], *params)
    for a, b, bad in ((np.ones(3), x, 3), (x, np.ones(5), 5), (np.ones(2), np.ones(1), 2)):
        with pytest.raises(ValueError, match=escape(f"result length (4) should be the same as as input length ({bad})")):
            fn(r, a, b, *params)
        assert r.all()

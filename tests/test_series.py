"""Shifts and bar counters: ref, ref_v, barslast, barssince, last."""

import re

import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, MODES, SENTINEL, assert_identical, assert_same, group_slices,
                     random_layout, random_series, resolve, run)

nan = np.nan
T, F = True, False
U64_MAX = 2**64 - 1


def bools(*values):
    return np.array(values, dtype=bool)


def u64(*values):
    return np.array(values, dtype=np.uint64)


def escape(message):
    return f"^{re.escape(message)}$"


def ref_reference(x, periods, flags=0, start=0, end=0, groups=0):
    """`periods` an int (ref) or an array (ref_v), read per bar."""
    x = np.asarray(x, np.float64)
    out = np.full(len(x), nan)
    for off, length in group_slices(len(x), groups):
        xs = x[off:off + length]
        s, e = resolve(start, end, length)
        values = []   # the non-NaN values of the range so far
        for i in range(s, e):
            p = int(periods[off + i]) if isinstance(periods, np.ndarray) else periods
            if flags & FLAG_SKIP_NAN:
                if np.isnan(xs[i]):
                    continue
                values.append(xs[i])
                k = len(values) - 1
                if k >= p:
                    out[off + i] = values[k - p]
            elif i >= p:
                out[off + i] = xs[i - p]
            elif not flags & FLAG_STRICT:
                out[off + i] = xs[0]
    return out


def counter_reference(name, cond, start=0, end=0, groups=0):
    cond = np.asarray(cond, bool)
    out = np.full(len(cond), nan)
    for off, length in group_slices(len(cond), groups):
        c = cond[off:off + length]
        s, e = resolve(start, end, length)
        for i in range(s, e):
            trues = [j for j in range(s, i + 1) if c[j]]
            if name == "barslast" and trues:
                out[off + i] = i - trues[-1]
            elif name == "barssince" and trues:
                out[off + i] = i - trues[0]
            elif name == "last":
                run_ = 0
                while run_ <= i and c[i - run_]:
                    run_ += 1
                out[off + i] = run_
    return out


# -- documented examples ----------------------------------------------------------------

@pytest.mark.parametrize("mode,x,p,start,expected", [
    ("default", [1, 2, 3, 4], 2, 0, [1, 1, 1, 2]),
    ("strict", [1, 2, 3, 4], 2, 0, [nan, nan, 1, 2]),
    ("skip_nan", [1, 2, 3, 4], 2, 0, [nan, nan, 1, 2]),
    ("strict_skip_nan", [1, 2, 3, 4], 2, 0, [nan, nan, 1, 2]),
    ("skip_nan", [1, nan, 3, 4], 1, 0, [nan, nan, 1, 3]),
    ("default", [1, nan, 3, 4], 1, 0, [1, 1, nan, 3]),
    ("strict", [nan, 2, 3], 1, 0, [nan, nan, 2]),
    ("default", [nan, 2, 3], 5, 0, [nan, nan, nan]),          # clamped to the first bar, NaN or not
    ("default", [1, 2, 3, 4], 1, 2, [nan, nan, 2, 3]),         # reads before start
    ("skip_nan", [1, 2, 3, 4], 1, 2, [nan, nan, nan, 3]),      # never does
    ("default", [1, 2, 3, 4], 9, 1, [nan, 1, 1, 1]),
    ("strict", [1, 2, 3, 4], 4, 0, [nan] * 4),
    ("skip_nan", [1, 2, 3, 4], 4, 0, [nan] * 4),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_ref_examples(mode, x, p, start, expected, dtype):
    algo.set_ctx(flags=MODES[mode], start=start)
    assert_same(run(algo.ref, x, params=(p,), dtype=dtype), np.array(expected, dtype))


@pytest.mark.parametrize("mode", MODES)
def test_ref_zero_copies_the_range(mode):
    algo.set_ctx(flags=MODES[mode], start=1, end=-1)
    x = np.array([1, -0.0, nan, np.inf, 5])
    assert_identical(run(algo.ref, x, params=(0,)), [nan, -0.0, nan, np.inf, nan])


@pytest.mark.parametrize("mode,x,periods,expected", [
    ("default", [10, 20, 30, 40], [0, 5, 1, 3], [10, 10, 20, 10]),
    ("strict", [10, 20, 30, 40], [0, 5, 1, 3], [10, nan, 20, 10]),
    ("skip_nan", [10, nan, 30, 40], [0, 0, 1, 2], [10, nan, 10, 10]),
    ("skip_nan", [10, nan, 30, 40], [1, 0, 5, 1], [nan, nan, nan, 30]),
    ("strict_skip_nan", [10, 20, 30, 40], [0, 1, 1, U64_MAX], [10, 10, 20, nan]),
    ("default", [10, 20, 30], [U64_MAX, 2**63, 2], [10, 10, 10]),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_ref_v_examples(mode, x, periods, expected, dtype):
    algo.set_ctx(flags=MODES[mode])
    assert_same(run(algo.ref_v, x, u64(*periods), dtype=dtype), np.array(expected, dtype))


@pytest.mark.parametrize("name,cond,start,expected", [
    ("barslast", [F, T, F, F, T, F], 0, [nan, 0, 1, 2, 0, 1]),
    ("barssince", [F, T, F, F, T, F], 0, [nan, 0, 1, 2, 3, 4]),
    ("last", [F, T, F, F, T, F], 0, [0, 1, 0, 0, 1, 0]),
    ("barslast", [F, F, F], 0, [nan, nan, nan]),
    ("barssince", [F, F, F], 0, [nan, nan, nan]),
    ("last", [F, F, F], 0, [0, 0, 0]),
    ("last", [T, T, T, F], 2, [nan, nan, 3, 0]),             # a run begun before start counts in full
    ("last", [F, T, T, T], 3, [nan, nan, nan, 3]),
    ("barslast", [T, F, F, T], 1, [nan, nan, nan, 0]),       # a true bar before start does not count
    ("barssince", [T, F, T, F], 1, [nan, nan, 0, 1]),
])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_counter_examples(name, cond, start, expected, mode, dtype):
    algo.set_ctx(start=start, flags=MODES[mode])   # the counters ignore the window mode
    r = run(getattr(algo, name), bools(*cond), dtype=dtype)
    assert r.dtype == dtype
    assert_same(r, expected)


# -- randomised comparisons -------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_ref_matches_recomputation(mode, dtype):
    rng = np.random.default_rng(11 + MODES[mode])
    for _ in range(12):
        n, where = random_layout(rng, max_n=150)
        algo.set_ctx(flags=MODES[mode], **where)
        x = random_series(rng, n, nan_fraction=0.2, dtype=dtype)
        p = int(rng.choice([0, 1, 2, 5, 40, 300]))
        assert_same(run(algo.ref, x, params=(p,), dtype=dtype), ref_reference(x, p, MODES[mode], **where))
        periods = rng.integers(0, 8, n).astype(np.uint64)
        periods[rng.random(n) < 0.05] = U64_MAX
        assert_same(run(algo.ref_v, x, periods, dtype=dtype), ref_reference(x, periods, MODES[mode], **where))


def test_ref_agrees_with_pandas_shift():
    rng = np.random.default_rng(2)
    x = random_series(rng, 2000)
    for p in (1, 3, 250):
        shifted = pd.Series(x).shift(p)
        algo.set_ctx(flags=FLAG_STRICT)
        assert_same(run(algo.ref, x, params=(p,)), shifted.to_numpy())
        algo.set_ctx(flags=0)
        assert_same(run(algo.ref, x, params=(p,)), shifted.fillna({i: x[0] for i in range(p)}).to_numpy())
        algo.set_ctx(flags=FLAG_SKIP_NAN)
        present = ~np.isnan(x)
        expected = np.full(len(x), nan)
        expected[present] = pd.Series(x[present]).shift(p).to_numpy()
        assert_same(run(algo.ref, x, params=(p,)), expected)


@pytest.mark.parametrize("name", ["barslast", "barssince", "last"])
def test_counters_match_recomputation(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    for _ in range(15):
        n, where = random_layout(rng, max_n=120)
        algo.set_ctx(**where)
        cond = rng.random(n) < rng.choice([0.05, 0.5, 0.9])
        dtype = np.float32 if rng.random() < 0.3 else np.float64
        assert_same(run(getattr(algo, name), cond, dtype=dtype), counter_reference(name, cond, **where))


def test_counters_agree_with_numpy():
    rng = np.random.default_rng(8)
    cond = rng.random(5000) < 0.3
    idx = np.arange(len(cond))
    latest = np.maximum.accumulate(np.where(cond, idx, -1))
    assert_same(run(algo.barslast, cond), np.where(latest >= 0, idx - latest, nan))
    first = np.argmax(cond)
    assert_same(run(algo.barssince, cond), np.where(idx >= first, idx - first, nan))
    latest_false = np.maximum.accumulate(np.where(cond, -1, idx))
    assert_same(run(algo.last, cond), idx - latest_false)


def test_any_non_zero_byte_is_true():
    raw = np.array([0, 2, 255, 0, 1, 9], np.uint8)
    cond = raw.view(bool)
    assert_same(run(algo.barslast, cond), [nan, 0, 0, 1, 0, 0])
    assert_same(run(algo.barssince, cond), [nan, 0, 1, 2, 3, 4])
    assert_same(run(algo.last, cond), [0, 1, 2, 0, 1, 2])


@pytest.mark.parametrize("periods", [2**32 + 1, 2**63, U64_MAX])
@pytest.mark.parametrize("mode", MODES)
def test_ref_huge_periods(periods, mode):
    # nothing is sized by the period, and i - periods is never formed
    algo.set_ctx(flags=MODES[mode], start=1)
    expected = [nan, 1, 1, 1] if mode == "default" else [nan] * 4
    assert_same(run(algo.ref, [1, 2, 3, 4], params=(periods,)), expected)
    assert_same(run(algo.ref_v, [1, 2, 3, 4], np.full(4, periods, np.uint64)), expected)


@pytest.mark.parametrize("name,make", [
    ("ref", lambda rng, n: (random_series(rng, n), 3)),
    ("ref", lambda rng, n: (random_series(rng, n), 0)),
    ("ref_v", lambda rng, n: (random_series(rng, n), rng.integers(0, 9, n).astype(np.uint64))),
    ("barslast", lambda rng, n: (rng.random(n) < 0.2,)),
    ("barssince", lambda rng, n: (rng.random(n) < 0.01,)),
    ("last", lambda rng, n: (rng.random(n) < 0.8,)),
])
@pytest.mark.parametrize("mode", MODES)
def test_groups_start_afresh(name, make, mode):
    rng = np.random.default_rng(4)
    args = make(rng, 997)
    algo.set_ctx(flags=MODES[mode], groups=13, start=3, end=-2)
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    params = tuple(a for a in args if not isinstance(a, np.ndarray))
    whole = run(getattr(algo, name), *arrays, params=params)
    algo.set_ctx(flags=MODES[mode], groups=0, start=3, end=-2)
    for off, length in group_slices(997, 13):
        part = run(getattr(algo, name), *(a[off:off + length] for a in arrays), params=params)
        assert_same(whole[off:off + length], part)


# -- errors, batches and the argument patterns -------------------------------------------

@pytest.mark.parametrize("name,second", [("ref", np.ones(4)), ("barslast", np.ones(4, bool)),
                                         ("barssince", np.ones(4, bool)), ("last", np.ones(4, bool))])
def test_length_mismatch_writes_nothing(name, second):
    r = np.full(5, SENTINEL)
    args = (2,) if name == "ref" else ()
    with pytest.raises(ValueError, match=escape("result length (5) should be the same as as input length (4)")):
        getattr(algo, name)(r, second, *args)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("nx,np_,second", [(3, 5, 3), (5, 4, 4), (3, 4, 3)])
def test_ref_v_length_mismatch_names_input_then_periods(nx, np_, second):
    r = np.full(5, SENTINEL)
    with pytest.raises(ValueError, match=escape(f"result length (5) should be the same as as input length ({second})")):
        algo.ref_v(r, np.ones(nx), np.ones(np_, np.uint64))
    assert (r == SENTINEL).all()


def test_argument_pattern_messages():
    with pytest.raises(ValueError, match="^invalid input$"):
        algo.ref(np.empty(3), np.ones(3, np.float32), 1)
    with pytest.raises(ValueError, match="^invalid input$"):
        algo.barslast(np.empty(3), np.ones(3))            # a float condition
    with pytest.raises(ValueError, match="^invalid input$"):
        algo.last(np.empty(3, np.float32), np.ones(6, bool)[::2])
    with pytest.raises(ValueError, match="^failed to get slice$"):
        algo.last(np.empty(3), np.ones(6, bool)[::2])
    with pytest.raises(ValueError, match=escape("invalid input (expected float, float, int)")):
        algo.ref_v(np.empty(3), np.ones(3), np.ones(3, np.int64))
    with pytest.raises(ValueError, match="^invalid input list$"):
        algo.ref_v([np.empty(3)], [np.ones(3, np.float32)], [np.ones(3, np.uint64)])
    with pytest.raises(ValueError, match="^failed to get slice$"):
        algo.ref_v(np.empty(3, np.float32), np.ones(3, np.float32), np.ones(6, np.uint64)[::2])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_batches_match_single_calls(dtype):
    rng = np.random.default_rng(9)
    algo.set_ctx(start=1, groups=2, flags=FLAG_SKIP_NAN)
    xs = [random_series(rng, n, nan_fraction=0.3, dtype=dtype) for n in (30, 5, 0)]
    ps = [rng.integers(0, 4, len(x)).astype(np.uint64) for x in xs]
    cs = [rng.random(len(x)) < 0.4 for x in xs]
    for name, args, single in [
        ("ref", (xs, 2), lambda k: run(algo.ref, xs[k], params=(2,), dtype=dtype)),
        ("ref_v", (xs, ps), lambda k: run(algo.ref_v, xs[k], ps[k], dtype=dtype)),
        ("barslast", (cs,), lambda k: run(algo.barslast, cs[k], dtype=dtype)),
        ("barssince", (cs,), lambda k: run(algo.barssince, cs[k], dtype=dtype)),
        ("last", (cs,), lambda k: run(algo.last, cs[k], dtype=dtype)),
    ]:
        rs = [np.full(len(x), SENTINEL, dtype) for x in xs]
        assert getattr(algo, name)(rs, *args) is None
        for k, r in enumerate(rs):
            assert_same(r, single(k))


@pytest.mark.parametrize("name,signature,doc", [
    ("ref", "(r, input, periods)", "Right shift input array by `periods`, r[i] = input[i - periods]"),
    ("ref_v", "(r, input, periods)", "Right shift input array by variable `periods`, r[i] = input[i - periods[i]]"),
    ("barslast", "(r, input)", "Calculate number of bars since last condition true"),
    ("barssince", "(r, input)", "Calculate number of bars since first condition true"),
    ("last", "(r, condition)", "Count consecutive periods where condition is true up to the current bar"),
])
def test_signatures_and_docstrings(name, signature, doc):
    fn = getattr(algo, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc

"""Boolean windows and counts: all, any, count, count_v, backset, filter."""

import re

import numpy as np
import pandas as pd
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, MODES, SENTINEL, assert_same, group_slices, random_layout, resolve,
                     run)

nan = np.nan
T, F = True, False
U64_MAX = 2**64 - 1
BOOL_RESULT = ("all", "any", "backset", "filter")


def bools(*values):
    return np.array(values, dtype=bool)


def u64(*values):
    return np.array(values, dtype=np.uint64)


def escape(message):
    return f"^{re.escape(message)}$"


def call(name, cond, *params, dtype=np.float64):
    """Runs a function on a result pre-filled with true (bool) or a sentinel."""
    fn = getattr(algo, name)
    if name in BOOL_RESULT:
        r = np.ones(len(cond), bool)
        assert fn(r, cond, *params) is None
        return r
    if name == "count_v":
        return run(fn, cond, *params, dtype=dtype)
    return run(fn, cond, params=params, dtype=dtype)


# -- references: each window recomputed on its own --------------------------------------

def reference(name, cond, p, flags=0, start=0, end=0, groups=0):
    """The result of `name` recomputed bar by bar from its definition;
    `p` is an int or, for count_v, an array."""
    cond = np.asarray(cond, bool)
    boolean = name in BOOL_RESULT
    out = np.zeros(len(cond), bool) if boolean else np.full(len(cond), nan)
    strict = bool(flags & FLAG_STRICT)
    for off, length in group_slices(len(cond), groups):
        c = cond[off:off + length]
        s, e = resolve(start, end, length)
        for i in range(s, e):
            g = int(p[off + i]) if name == "count_v" else p
            if name in ("all", "any"):
                w = c[:i + 1] if g == 0 else c[max(0, i - g + 1):i + 1]
                if g and strict and i < g - 1:
                    continue
                out[off + i] = w.all() if name == "all" else w.any()
            elif name == "count":
                w = c[s:i + 1] if g == 0 else c[max(0, i - g + 1):i + 1]
                if g == 0 or not strict or i >= g - 1:
                    out[off + i] = w.sum()
            elif name == "count_v":
                w = c[:i + 1] if g == 0 else c[max(0, i - g + 1):i + 1]
                if g == 0 or not strict or i >= g - 1:
                    out[off + i] = w.sum()
            elif name == "backset":
                out[off + i] = g > 0 and c[i:min(e, i + g)].any()
        if name == "filter":
            quiet = 0
            for i in range(e):
                if quiet:
                    quiet -= 1
                    accepted = False
                else:
                    accepted = bool(c[i])
                    quiet = (p if p else 2**70) if accepted else 0
                if i >= s:
                    out[off + i] = accepted
    return out


# -- documented examples ----------------------------------------------------------------

@pytest.mark.parametrize("name,flags,start,cond,p,expected", [
    ("all", 0, 0, [T, T, F, T, T], 2, [T, T, F, F, T]),
    ("all", FLAG_STRICT, 0, [T, T, F, T, T], 2, [F, T, F, F, T]),
    ("all", 0, 0, [T, T, F, T, T], 0, [T, T, F, F, F]),
    ("all", FLAG_STRICT, 0, [T, T, F, T, T], 0, [T, T, F, F, F]),   # cumulative: no warm-up
    ("all", 0, 2, [T, T, F, T], 0, [F, F, F, F]),                   # from bar 0, not from start
    ("all", 0, 2, [F, T, T, T], 2, [F, F, T, T]),                   # window reaches before start
    ("any", 0, 0, [F, T, F], 0, [F, T, T]),
    ("any", 0, 0, [F, T, F, F, F], 2, [F, T, T, F, F]),
    ("any", FLAG_STRICT, 0, [T, F, F], 2, [F, T, F]),
    ("any", 0, 2, [T, F, F, F], 0, [F, F, T, T]),
    ("count", 0, 0, [T, F, T, T], 2, [1, 1, 1, 2]),
    ("count", FLAG_STRICT, 0, [T, F, T, T], 2, [nan, 1, 1, 2]),
    ("count", 0, 0, [T, F, T, T], 0, [1, 1, 2, 3]),
    ("count", FLAG_STRICT, 0, [T, F, T, T], 0, [1, 1, 2, 3]),
    ("count", 0, 2, [T, T, F, T], 0, [nan, nan, 0, 1]),              # from start
    ("count", FLAG_STRICT, 2, [T, T, F, T], 3, [nan, nan, 2, 2]),     # pre-loaded, full at bar 2
    ("count", FLAG_SKIP_NAN, 0, [T, F, T, T], 2, [1, 1, 1, 2]),     # the flag means nothing here
    ("backset", 0, 0, [F, F, F, T, F], 3, [F, T, T, T, F]),
    ("backset", 0, 0, [F, F, F, T, F], 0, [F, F, F, F, F]),
    ("backset", 0, 0, [T, F, F], 3, [T, F, F]),
    ("backset", FLAG_STRICT, 2, [F, F, F, T, F], 3, [F, F, T, T, F]),  # never before start
    ("filter", 0, 0, [T, T, T, T, F, T], 2, [T, F, F, T, F, F]),
    ("filter", 0, 0, [T, T, T, T, F, T], 0, [T, F, F, F, F, F]),
    ("filter", 0, 1, [T, T, T], 0, [F, F, F]),                        # accepted before start
    ("filter", 0, 2, [F, T, T, F, T], 1, [F, F, F, F, T]),            # silenced across start
])
def test_documented_examples(name, flags, start, cond, p, expected):
    algo.set_ctx(flags=flags, start=start)
    r = call(name, bools(*cond), p)
    assert r.dtype == (bool if name in BOOL_RESULT else np.float64)
    assert_same(r, np.array(expected, float))


@pytest.mark.parametrize("flags,periods,expected", [
    (0, [1, 2, 0, 3], [1, 1, 2, 2]),
    (FLAG_STRICT, [1, 2, 0, 3], [1, 1, 2, 2]),
    (FLAG_STRICT, [3, 3, 3, 3], [nan, nan, 2, 2]),
    (FLAG_SKIP_NAN, [3, 3, 3, 3], [1, 1, 2, 2]),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_count_v_examples(flags, periods, expected, dtype):
    algo.set_ctx(flags=flags)
    r = run(algo.count_v, bools(T, F, T, T), u64(*periods), dtype=dtype)
    assert r.dtype == dtype
    assert_same(r, expected)


def test_count_v_zero_counts_from_the_first_bar_and_count_zero_from_start():
    algo.set_ctx(start=2)
    cond = bools(T, T, F, T)
    assert_same(run(algo.count_v, cond, u64(0, 0, 0, 0)), [nan, nan, 2, 3])
    assert_same(run(algo.count, cond, params=(0,)), [nan, nan, 0, 1])


# -- randomised comparisons -------------------------------------------------------------

@pytest.mark.parametrize("name", ["all", "any", "count", "count_v", "backset", "filter"])
@pytest.mark.parametrize("mode", MODES)
def test_matches_bar_by_bar_recomputation(name, mode):
    rng = np.random.default_rng(sum(map(ord, name)) + 7 * MODES[mode])
    for _ in range(12):
        n, where = random_layout(rng, max_n=120)
        algo.set_ctx(flags=MODES[mode], **where)
        cond = rng.random(n) < rng.choice([0.2, 0.6, 0.95])
        if name == "count_v":
            p = rng.integers(0, 12, n).astype(np.uint64)
            p[rng.random(n) < 0.05] = U64_MAX
        else:
            p = int(rng.choice([0, 1, 2, 3, 7, 40, 200]))
        dtype = np.float32 if rng.random() < 0.3 else np.float64
        expected = reference(name, cond, p, MODES[mode], **where)
        assert_same(call(name, cond, p, dtype=dtype), expected)


def test_counts_agree_with_pandas_and_numpy():
    rng = np.random.default_rng(5)
    cond = rng.random(3000) < 0.4
    for p in (1, 5, 64):
        rolling = pd.Series(cond.astype(float)).rolling(p, min_periods=1).sum().to_numpy()
        assert_same(run(algo.count, cond, params=(p,)), rolling)
        assert_same(run(algo.all, cond, params=(p,), result_dtype=np.bool_), rolling == np.minimum(np.arange(3000) + 1, p))
        assert_same(run(algo.any, cond, params=(p,), result_dtype=np.bool_), rolling > 0)
    assert_same(run(algo.count, cond, params=(0,)), np.cumsum(cond))
    assert_same(run(algo.count_v, cond, np.zeros(3000, np.uint64)), np.cumsum(cond))
    assert_same(run(algo.all, cond, params=(0,), result_dtype=np.bool_), np.logical_and.accumulate(cond))
    assert_same(run(algo.any, cond, params=(0,), result_dtype=np.bool_), np.logical_or.accumulate(cond))


def window_counts(cond, p, origin=0):
    """Trues in the window of length p at each bar (from `origin` on), by prefix counts."""
    prefix = np.concatenate([[0], np.cumsum(cond)])
    i = np.arange(len(cond))
    return prefix[i + 1] - prefix[np.maximum(origin, i - p + 1)]


@pytest.mark.parametrize("p", [1, 2, 15, 16, 17, 40, 63, 64, 65, 130, 300])
@pytest.mark.parametrize("density", [0.02, 0.5, 0.98])
def test_long_slices_agree_with_prefix_counts(p, density):
    # long enough for the block path, with counts around 16 and 127 and runs
    rng = np.random.default_rng(p)
    raw = (rng.random(5000) < density).astype(np.uint8)
    raw[1000:1400] = 0
    raw[2000:2400] = 1
    raw[rng.random(5000) < 0.01] = 200   # other true bytes
    cond = raw.view(bool)
    trues = window_counts(raw != 0, p)
    full = np.arange(5000) >= p - 1
    for flags in (0, FLAG_STRICT):
        algo.set_ctx(flags=flags)
        strict_full = full if flags else True
        assert_same(call("count", cond, p), np.where(strict_full, trues, nan))
        assert_same(call("any", cond, p), (trues > 0) & strict_full)
        assert_same(call("all", cond, p), (trues == np.minimum(np.arange(5000) + 1, p)) & strict_full)
    algo.set_ctx(start=777, end=-5)
    expected = np.zeros(5000, bool)
    expected[777:4995] = (trues > 0)[777:4995]
    assert_same(call("any", cond, p), expected)


def test_every_short_window_length():
    rng = np.random.default_rng(64)
    inside = np.arange(700) >= 37
    for density in (0.1, 0.5, 0.9):
        cond = rng.random(700) < density
        algo.set_ctx(start=37)   # the window reaches before start
        for p in range(1, 70):
            trues = window_counts(cond, p)
            assert_same(call("any", cond, p), (trues > 0) & inside)
            assert_same(call("all", cond, p), (trues == np.minimum(np.arange(700) + 1, p)) & inside)


# -- bytes, huge periods, groups ---------------------------------------------------------

def test_any_non_zero_byte_is_one_true_bar():
    raw = np.array([2, 255, 0, 1, 128, 0, 7], np.uint8)
    cond, plain = raw.view(bool), raw != 0
    for name in ("all", "any", "count", "backset", "filter"):
        for p in (0, 2, 3):
            assert_same(call(name, cond, p), call(name, plain, p))
    assert_same(run(algo.count_v, cond, u64(0, 2, 3, 0, 9, 1, 2)), run(algo.count_v, plain, u64(0, 2, 3, 0, 9, 1, 2)))
    assert_same(run(algo.count, cond, params=(3,)), [1, 2, 2, 2, 2, 2, 2])


@pytest.mark.parametrize("periods", [2**32 + 1, 2**63, U64_MAX])
@pytest.mark.parametrize("flags", [0, FLAG_STRICT])
def test_huge_periods(periods, flags):
    # windows longer than any slice: cumulative from bar 0 (or nothing in strict
    # mode); nothing is sized by the period
    algo.set_ctx(flags=flags, start=2)
    cond = bools(T, F, T, T, F, T)
    strict = bool(flags)
    assert_same(call("all", cond, periods), [F] * 6)
    assert_same(call("any", cond, periods), [F, F] + [not strict] * 4)
    assert_same(call("count", cond, periods), [nan] * 6 if strict else [nan, nan, 2, 3, 3, 4])
    assert_same(run(algo.count_v, cond, np.full(6, periods, np.uint64)),
                [nan] * 6 if strict else [nan, nan, 2, 3, 3, 4])
    assert_same(call("backset", cond, periods), [F, F, T, T, T, T])
    assert_same(call("filter", cond, periods), [F] * 6)     # the signal at bar 0 silences the rest


@pytest.mark.parametrize("name", ["all", "any", "count", "count_v", "backset", "filter"])
def test_groups_start_afresh_and_outside_the_range_is_empty(name):
    algo.set_ctx(groups=3, start=1, end=-1)
    cond = bools(T, T, T, T, F, T, T, T, F, T, T, T)
    p = u64(*[3] * 12) if name == "count_v" else 3
    r = call(name, cond, p)
    outside = [0, 3, 4, 7, 8, 11]
    if name in BOOL_RESULT:
        assert not r[outside].any()
    else:
        assert np.isnan(r[outside]).all()
    assert_same(r, reference(name, cond, p, start=1, end=-1, groups=3))


def test_backset_zero_clears_the_whole_array():
    algo.set_ctx(groups=2, start=1, end=-1)
    r = np.ones(6, bool)
    algo.backset(r, bools(T, T, T, T, T, T), 0)
    assert not r.any()


# -- errors, batches and the argument patterns -------------------------------------------

@pytest.mark.parametrize("name", ["all", "any", "backset", "filter", "count"])
def test_length_mismatch_writes_nothing(name):
    boolean = name in BOOL_RESULT
    r = np.ones(5, bool) if boolean else np.full(5, SENTINEL)
    before = r.copy()
    with pytest.raises(ValueError, match=escape("result length (5) should be the same as as input length (4)")):
        getattr(algo, name)(r, np.ones(4, bool), 2)
    np.testing.assert_array_equal(r, before)


@pytest.mark.parametrize("nc,np_,second", [(3, 5, 3), (5, 4, 4), (3, 4, 3)])
def test_count_v_length_mismatch_names_input_then_periods(nc, np_, second):
    r = np.full(5, SENTINEL)
    with pytest.raises(ValueError, match=escape(f"result length (5) should be the same as as input length ({second})")):
        algo.count_v(r, np.ones(nc, bool), np.ones(np_, np.uint64))
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("make,message", [
    (lambda: (np.empty(3), np.ones(3, bool)), "invalid input (expected bool, bool)"),      # float result
    (lambda: (np.ones(3, bool), np.ones(3)), "invalid input (expected bool, bool)"),
    (lambda: (np.ones(3, bool), np.ones(3, np.uint8)), "invalid input (expected bool, bool)"),
    (lambda: ((np.ones(3, bool),), (np.ones(3, bool),)), "invalid input (expected bool, bool)"),
    (lambda: ([np.ones(3, bool)], np.ones(3, bool)), "invalid input (expected bool, bool)"),
    (lambda: ([np.ones(3, bool)], [np.ones(3)]), "invalid input list (expected bool, bool)"),
    (lambda: ([np.ones(3)], [np.ones(3, bool)]), "invalid input list (expected bool, bool)"),
    (lambda: ([np.ones(3, bool)] * 2, [np.ones(3, bool)]), "length mismatch"),
    (lambda: (np.zeros(6, bool)[::2], np.ones(3, bool)), "failed to get mutable slice"),
    (lambda: (np.ones(3, bool), np.ones(6, bool)[::2]), "failed to get slice"),
])
@pytest.mark.parametrize("name", ["all", "any", "backset", "filter"])
def test_pattern_b_messages(make, message, name):
    with pytest.raises(ValueError, match=escape(message)):
        getattr(algo, name)(*make(), 2)


@pytest.mark.parametrize("name,extra,list_extra", [
    ("count", (2,), (2,)),
    ("count_v", (np.full(3, 2, np.uint64),), ([np.full(3, 2, np.uint64)],)),
])
def test_float_result_patterns(name, extra, list_extra):
    fn = getattr(algo, name)
    plain = name == "count"
    nothing = "invalid input" if plain else "invalid input (expected float, bool, int)"
    with pytest.raises(ValueError, match=escape(nothing)):
        fn(np.empty(3), np.ones(3), *extra)             # a float condition
    with pytest.raises(ValueError, match=escape(nothing)):
        fn(np.ones(3, bool), np.ones(3, bool), *extra)   # a bool result
    with pytest.raises(ValueError, match=escape("invalid input" if plain else "failed to get mutable slice")):
        fn(np.empty(6, np.float32)[::2], np.ones(3, bool), *extra)
    with pytest.raises(ValueError, match=escape("invalid input" if plain else "invalid input list")):
        fn([np.empty(3)], [np.ones(3)], *list_extra)


def test_strided_list_item_fails_only_its_problem():
    rs = [np.ones(4, bool), np.zeros(8, bool)[::2]]
    with pytest.raises(ValueError, match="^invalid input$"):
        algo.all(rs, [bools(T, F, T, T), bools(T, T, T, T)], 2)
    np.testing.assert_array_equal(rs[0], [T, F, F, T])


@pytest.mark.parametrize("name", ["all", "any", "count", "count_v", "backset", "filter"])
def test_batches_match_single_calls(name):
    rng = np.random.default_rng(3)
    algo.set_ctx(start=1, groups=2, flags=FLAG_STRICT)
    conds = [rng.random(n) < 0.5 for n in (40, 7, 0)]
    boolean = name in BOOL_RESULT
    rs = [np.ones(len(c), bool) if boolean else np.full(len(c), SENTINEL) for c in conds]
    if name == "count_v":
        ps = [rng.integers(0, 5, len(c)).astype(np.uint64) for c in conds]
        assert algo.count_v(rs, conds, ps) is None
        singles = [run(algo.count_v, c, p) for c, p in zip(conds, ps)]
    else:
        assert getattr(algo, name)(rs, conds, 3) is None
        singles = [call(name, c, 3) for c in conds]
    for r, single in zip(rs, singles):
        assert_same(r, single)
    if name in ("count", "count_v"):
        rs32 = [np.full(len(c), SENTINEL, np.float32) for c in conds]
        args = (ps,) if name == "count_v" else (3,)
        getattr(algo, name)(rs32, conds, *args)
        for r, single in zip(rs32, singles):
            assert_same(r, single)


@pytest.mark.parametrize("name,signature,doc", [
    ("all", "(r, condition, periods)",
     "Check if condition is always true within moving window of `periods` (or cumulative if `periods` is 0)"),
    ("any", "(r, condition, periods)",
     "Check if condition is true at least once within moving window of `periods` (or cumulative if `periods` is 0)"),
    ("count", "(r, input, periods)", "Calculate number of periods where condition is true in passed `periods` window"),
    ("count_v", "(r, input, periods)",
     "Calculate number of periods where condition is true in passed variable `periods` window"),
    ("backset", "(r, condition, periods)",
     "If condition is true, set current position and previous `periods - 1` periods (total `periods` bars) to true"),
    ("filter", "(r, condition, periods)",
     "Filter consecutive signals: once condition is true, set subsequent `periods` periods to false"),
])
def test_signatures_and_docstrings(name, signature, doc):
    fn = getattr(algo, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc


def test_keyword_arguments():
    cond = bools(T, T, F)
    r = np.zeros(3, bool)
    algo.all(periods=2, condition=cond, r=r)
    np.testing.assert_array_equal(r, [T, T, F])
    assert_same(run(lambda r, c: algo.count(r, periods=0, input=c), cond), [1, 2, 2])

"""Rolling beta, Jensen's alpha and Sharpe ratio of return series."""

import math
import re

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import (FLAG_SKIP_NAN, FLAG_STRICT, MODES, SENTINEL, assert_identical, assert_quiet_nan_fill, assert_same,
                     group_slices, random_layout, random_series, resolve, run)

nan, inf = np.nan, np.inf
U64_MAX = 2**64 - 1
DTYPES = [np.float64, np.float32]
PAIR = ("beta", "alpha")


def escape(message):
    return f"^{re.escape(message)}$"


def call(name, a, b=None, p=3, dtype=np.float64):
    fn = getattr(algo, name)
    return run(fn, a, b, params=(p,), dtype=dtype) if name in PAIR else run(fn, a, params=(p,), dtype=dtype)


def formula(name, values, dtype):
    """The metric of one window from sums in the element type; the sums are
    given as (n, sa, sb, sab, sbb) or (n, s, s2)."""
    dt = np.dtype(dtype).type
    with np.errstate(all="ignore"):
        if name == "sharpe":
            n, s, s2 = values
            n = dt(n)
            mean = s / n
            var = s2 / n - mean * mean
            return nan if var <= 0 else mean / np.sqrt(var)
        n, sa, sb, sab, sbb = values
        n = dt(n)
        d = sbb * n - sb * sb
        if d == 0:
            return nan
        beta = (sab * n - sb * sa) / d
        return beta if name == "beta" else (sa - sb * beta) / n


def replay(name, a, b=None, p=3, flags=0, start=0, end=0, groups=0, dtype=np.float64):
    """Every step as specified, in the element type: running sums in the
    default mode (add the entering entry, then remove the leaving one), fresh
    sums newest first in the NaN-skipping mode. Windows of equal finite
    values (the benchmark's for beta and alpha) give NaN."""
    dt = np.dtype(dtype).type
    a = np.asarray(a, dtype)
    b = a if b is None else np.asarray(b, dtype)
    out = np.full(len(a), nan)
    strict = bool(flags & FLAG_STRICT)

    def valid(j):
        return not (math.isnan(a[j]) or math.isnan(b[j]))

    def terms(j):
        if name == "sharpe":
            return [a[j], a[j] * a[j]]
        return [a[j], b[j], a[j] * b[j], b[j] * b[j]]

    def flat(js):
        v = b[js]
        return len(v) >= 2 and np.isfinite(v).all() and (v == v[0]).all()

    with np.errstate(all="ignore"):
        for off, length in group_slices(len(a), groups):
            s, e = resolve(start, end, length)
            if not flags & FLAG_SKIP_NAN:
                sums, invalid = [dt(0)] * (2 if name == "sharpe" else 4), 0
                for j in range(max(0, s - p), s):
                    if valid(off + j):
                        sums = [x + t for x, t in zip(sums, terms(off + j))]
                    else:
                        invalid += 1
                for i in range(s, e):
                    if valid(off + i):
                        sums = [x + t for x, t in zip(sums, terms(off + i))]
                    else:
                        invalid += 1
                    if i >= p:
                        if valid(off + i - p):
                            sums = [x - t for x, t in zip(sums, terms(off + i - p))]
                        else:
                            invalid -= 1
                    n = min(i + 1, p)
                    if invalid or n < 2 or (strict and i < p - 1):
                        continue
                    if flat(np.arange(off + i - n + 1, off + i + 1)):
                        continue
                    out[off + i] = formula(name, [n] + sums, dtype)
            else:
                for i in range(s, e):
                    if not valid(off + i):
                        continue
                    sums, taken, passed = [dt(0)] * (2 if name == "sharpe" else 4), [], False
                    for j in range(i, -1, -1):
                        if len(taken) == p:
                            break
                        if valid(off + j):
                            sums = [x + t for x, t in zip(sums, terms(off + j))]
                            taken.append(off + j)
                        else:
                            passed = True
                    n = len(taken)
                    if n < 2 or (strict and (n != p or passed or taken[-1] != off + i - p + 1)):
                        continue
                    if flat(np.array(taken)):
                        continue
                    out[off + i] = formula(name, [n] + sums, dtype)
    return out


def least_squares(name, a, b=None, p=3, flags=0):
    """Independent oracle in float64: beta and alpha by a per-window
    least-squares fit of the asset on the benchmark, Sharpe from NumPy's
    mean and population standard deviation; window choice as specified."""
    a = np.asarray(a, np.float64)
    b = a if b is None else np.asarray(b, np.float64)
    ok = ~(np.isnan(a) | np.isnan(b))
    out = np.full(len(a), nan)
    for i in range(len(a)):
        if not ok[i]:
            continue
        if flags & FLAG_SKIP_NAN:
            js = np.flatnonzero(ok[:i + 1])[-p:]
            if flags & FLAG_STRICT and (len(js) != p or js[0] != i - p + 1):
                continue
        else:
            js = np.arange(max(0, i - p + 1), i + 1)
            if not ok[js].all() or (flags & FLAG_STRICT and i < p - 1):
                continue
        if len(js) < 2:
            continue
        if name == "sharpe":
            out[i] = a[js].mean() / a[js].std()
        else:
            slope, intercept = np.polyfit(b[js], a[js], 1)
            out[i] = slope if name == "beta" else intercept
    return out


# -- worked examples ----------------------------------------------------------------------

@pytest.mark.parametrize("name,flags,expected", [
    ("beta", 0, [nan, 1, 1.5]),
    ("alpha", 0, [nan, 0, -2 / 3]),
    ("beta", FLAG_STRICT, [nan, nan, 1.5]),
    ("alpha", FLAG_STRICT, [nan, nan, -2 / 3]),
    ("beta", FLAG_SKIP_NAN, [nan, 1, 1.5]),
    ("beta", FLAG_SKIP_NAN | FLAG_STRICT, [nan, nan, 1.5]),
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_documented_beta_and_alpha(name, flags, expected, dtype):
    algo.set_ctx(flags=flags)
    assert_same(call(name, [1, 2, 4], [1, 2, 3], 3, dtype), expected, rtol=1e-6)


@pytest.mark.parametrize("flags,expected", [(0, [nan, 3, 2.449489742783178]),
                                            (FLAG_STRICT, [nan, nan, 2.449489742783178])])
@pytest.mark.parametrize("dtype", DTYPES)
def test_documented_sharpe(flags, expected, dtype):
    algo.set_ctx(flags=flags)
    assert_same(call("sharpe", [1, 2, 3], p=3, dtype=dtype), expected, rtol=1e-6)


@pytest.mark.parametrize("mode,expected_written", [
    # a NaN benchmark blanks the p positions from it in the default mode, only its own when NaN-skipping
    ("default", [1, 1, 0, 0, 0, 1, 1]),
    ("skip_nan", [1, 1, 0, 1, 1, 1, 1]),
])
@pytest.mark.parametrize("name", PAIR)
def test_nan_in_the_benchmark(mode, expected_written, name):
    a = np.array([1.0, 3, 2, 5, 4, 7, 6, 9])
    b = np.array([2.0, 1, 3, nan, 5, 4, 6, 8])
    algo.set_ctx(flags=MODES[mode])
    r = call(name, a, b, 3)
    assert list((~np.isnan(r[1:])).astype(int)) == expected_written


def test_nan_skipping_reaches_before_start():
    a, b = np.array([1.0, 2, nan, 4, 6, 5]), np.array([1.0, 2, 3, 3, 5, 4])
    algo.set_ctx(flags=FLAG_SKIP_NAN, start=3)
    r = call("beta", a, b, 3)
    assert np.isnan(r[:3]).all()
    # position 3 already uses the pairs at 0 and 1
    assert_same(r[3:], least_squares("beta", a, b, 3, FLAG_SKIP_NAN)[3:], rtol=1e-12)
    assert not np.isnan(r[3])


@pytest.mark.parametrize("name,p", [("beta", 3), ("alpha", 2), ("sharpe", 4)])
@pytest.mark.parametrize("mode", MODES)
def test_positions_outside_the_range_are_quiet_nan(name, p, mode):
    algo.set_ctx(flags=MODES[mode], start=2, end=-2)
    a = np.array([1.0, 4, 2, 8, 5, nan, 7, 3, 9, 6])
    r = call(name, a, a[::-1].copy(), p)
    assert np.isnan(r[:2]).all() and np.isnan(r[-2:]).all() and np.isnan(r[5])
    assert_quiet_nan_fill(r)


# -- flat windows -------------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_flat_series_after_varied_history(mode, dtype):
    """Returns held at 1.1 give sharpe NaN, a benchmark held at 1.1 gives beta
    and alpha NaN, although the running sums still hold the history's residue."""
    rng = np.random.default_rng(4)
    held = np.concatenate([rng.normal(size=300) * 50, np.full(40, 1.1)]).astype(dtype)
    other = rng.normal(size=340).astype(dtype)
    algo.set_ctx(flags=MODES[mode])
    p = 20
    for name, a, b in (("sharpe", held, None), ("beta", other, held), ("alpha", other, held)):
        r = call(name, a, b, p, dtype)
        assert np.isnan(r[300 + p - 1:]).all(), name
        assert not np.isnan(r[300 - 5:300 + p - 2]).any(), name   # windows with some history stay computed
    # a flat asset against a varied benchmark is a fine regression: beta 0
    r = call("beta", held, other, p, dtype)
    assert_same(r[300 + p - 1:], np.zeros(40 - p + 1), atol=1e-3)


def test_the_sums_alone_would_not_see_a_flat_window():
    rng = np.random.default_rng(3)
    x = np.concatenate([rng.normal(size=300), np.full(40, 1.1)])
    p = 20
    s = s2 = 0.0
    replayed = {}
    for i in range(len(x)):
        s, s2 = s + x[i], s2 + x[i] * x[i]
        if i >= p:
            s, s2 = s - x[i - p], s2 - x[i - p] * x[i - p]
        mean = s / p
        var = s2 / p - mean * mean
        if i >= 300 + p - 1 and var > 0:
            replayed[i] = mean / math.sqrt(var)
    # the specified test lets some of these windows through with a huge ratio
    assert replayed and max(abs(v) for v in replayed.values()) > 1e7
    assert np.isnan(call("sharpe", x, p=p)[list(replayed)]).all()


# -- exact replay and an independent oracle -----------------------------------------------

@pytest.mark.parametrize("name", ["beta", "alpha", "sharpe"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", DTYPES)
def test_matches_a_step_by_step_replay(name, mode, dtype):
    rng = np.random.default_rng(60 + MODES[mode] + 7 * DTYPES.index(dtype))
    for _ in range(6):
        n, where = random_layout(rng, max_n=160)
        algo.set_ctx(flags=MODES[mode], **where)
        a = random_series(rng, n, nan_fraction=0.1, dtype=dtype)
        b = random_series(rng, n, nan_fraction=0.1, dtype=dtype)
        b[rng.random(n) < 0.1] = 0.5   # repeated values, short flat runs
        for p in (int(rng.choice([2, 3, 5, 30, 400])), 2):
            expected = replay(name, a, b if name in PAIR else None, p, MODES[mode], dtype=dtype, **where)
            assert_identical(call(name, a, b, p, dtype), expected)


def look_back_replay(name, a, b, p, flags, start, end, groups, dtype):
    """The NaN-skipping mode vectorised over positions, with the same
    operations in the same order: each window's sums taken newest entry first
    in the element type."""
    dt = np.dtype(dtype).type
    b = a if b is None else b
    out = np.full(len(a), nan)
    with np.errstate(all="ignore"):
        for off, length in group_slices(len(a), groups):
            s, e = resolve(start, end, length)
            u, v = a[off:off + length], b[off:off + length]
            pos = np.flatnonzero(~(np.isnan(u) | np.isnan(v)))
            if not len(pos):
                continue
            u, v = u[pos], v[pos]
            slot = np.arange(len(pos))
            count = np.minimum(slot + 1, p)
            sums = [np.zeros(len(pos), dtype) for _ in range(2 if name == "sharpe" else 4)]
            todo = slot[(pos >= s) & (pos < e)]
            for t in range(int(count.max())):
                m = todo[t < count[todo]]
                x, y = u[m - t], v[m - t]
                terms = [x, x * x] if name == "sharpe" else [x, y, x * y, y * y]
                for total, term in zip(sums, terms):
                    total[m] += term
            n = count.astype(dtype)
            if name == "sharpe":
                mean = sums[0] / n
                var = sums[1] / n - mean * mean
                value = np.where(var <= 0, nan, mean / np.sqrt(var))
            else:
                d = sums[3] * n - sums[1] * sums[1]
                beta = (sums[2] * n - sums[1] * sums[0]) / d
                value = beta if name == "beta" else (sums[0] - sums[1] * beta) / n
                value = np.where(d == 0, nan, value)
            run = np.ones(len(pos), np.int64)   # equal finite values of the flat series ending at each entry
            for k in range(1, len(pos)):
                run[k] = run[k - 1] + 1 if v[k] == v[k - 1] else 1
            flat = (run >= count) & np.isfinite(v)
            keep = (count >= 2) & ~flat & (pos >= s) & (pos < e)
            if flags & FLAG_STRICT:
                keep &= (count == p) & (pos[np.maximum(slot - count + 1, 0)] == pos - p + 1)
            out[off + pos[keep]] = value[keep].astype(dt)
    return out


@pytest.mark.parametrize("name", ["beta", "alpha", "sharpe"])
@pytest.mark.parametrize("mode", ["skip_nan", "strict_skip_nan"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_nan_skipping_across_position_blocks(name, mode, dtype):
    """Long slices are cut into blocks of positions computed apart, several
    windows at a time: the same bits as one window after the other, across
    block edges, NaN runs, flat stretches, ranges and group slices."""
    rng = np.random.default_rng(80 + MODES[mode] + 7 * DTYPES.index(dtype))
    n = 3 * 4096 + 300
    a = random_series(rng, n, nan_fraction=0.1, dtype=dtype)
    b = random_series(rng, n, nan_fraction=0.1, dtype=dtype)
    b[4090:4130] = 0.25                      # flat benchmark over a block edge
    a[8180:8200] = nan                       # a NaN run up to an edge
    a[:300] = rng.normal(size=300) > 0       # few distinct values: equal neighbours
    for p, (start, end, groups) in ((2, (0, 0, 0)), (17, (4000, -5, 0)), (300, (0, 0, 3)), (4200, (-3000, 0, 0))):
        algo.set_ctx(flags=MODES[mode], start=start, end=end, groups=groups)
        expected = look_back_replay(name, a, b if name in PAIR else None, p, MODES[mode], start, end, groups, dtype)
        assert_identical(call(name, a, b, p, dtype), expected)
        assert p > 20 or np.isfinite(expected).sum() > 50


@pytest.mark.parametrize("name", ["beta", "alpha", "sharpe"])
@pytest.mark.parametrize("mode", MODES)
def test_agrees_with_least_squares(name, mode):
    rng = np.random.default_rng(5)
    b = rng.normal(size=600) * 0.01
    a = 0.8 * b + rng.normal(size=600) * 0.005 + 0.001
    a[rng.random(600) < 0.05] = nan
    b[rng.random(600) < 0.05] = nan
    algo.set_ctx(flags=MODES[mode])
    for p in (2, 5, 60):
        assert_same(call(name, a, b, p), least_squares(name, a, b if name in PAIR else None, p, MODES[mode]),
                    rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("name", ["beta", "sharpe"])
def test_groups_and_huge_periods(name):
    rng = np.random.default_rng(6)
    a, b = random_series(rng, 500, 0.05), random_series(rng, 500, 0.05)
    for flags in MODES.values():
        algo.set_ctx(flags=flags, groups=5, start=3, end=-2)
        for p in (7, U64_MAX):
            expected = replay(name, a, b if name in PAIR else None, min(p, 10**6), flags, start=3, end=-2, groups=5)
            assert_identical(call(name, a, b, p), expected)


# -- errors and argument patterns ---------------------------------------------------------

@pytest.mark.parametrize("name", ["beta", "alpha", "sharpe"])
@pytest.mark.parametrize("periods", [0, 1])
def test_periods_below_two_are_refused(name, periods):
    r = np.full(4, SENTINEL)
    args = (np.ones(4), np.ones(4)) if name in PAIR else (np.ones(4),)
    with pytest.raises(ValueError, match=escape(f"invalid period: {name} requires periods >= 2, got {periods}")):
        getattr(algo, name)(r, *args, periods)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("name,lengths,second", [
    ("beta", (5, 5), 5), ("beta", (6, 5), 6), ("beta", (4, 7), 7), ("alpha", (3, 3), 3), ("sharpe", (6,), 6),
])
def test_length_errors_come_before_the_period_check(name, lengths, second):
    r = np.full(4, SENTINEL)
    with pytest.raises(ValueError, match=escape(f"result length (4) should be the same as as input length ({second})")):
        getattr(algo, name)(r, *(np.ones(k) for k in lengths), 1)
    assert (r == SENTINEL).all()


@pytest.mark.parametrize("name", ["beta", "alpha", "sharpe"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_batches_match_single_calls(name, dtype):
    rng = np.random.default_rng(8)
    algo.set_ctx(flags=FLAG_SKIP_NAN, start=2)
    sizes = (30, 7, 0)
    xs = [random_series(rng, n, dtype=dtype) for n in sizes]
    ys = [random_series(rng, n, dtype=dtype) for n in sizes]
    rs = [np.full(n, SENTINEL, dtype) for n in sizes]
    args = (xs, ys) if name in PAIR else (xs,)
    assert getattr(algo, name)(rs, *args, 4) is None
    for k, r in enumerate(rs):
        assert_same(r, call(name, xs[k], ys[k], 4, dtype))


def test_pattern_c_messages():
    with pytest.raises(ValueError, match="^invalid input list$"):
        algo.beta([np.empty(3)], [np.ones(3)], [np.ones(3, np.float32)], 2)
    with pytest.raises(ValueError, match="^failed to get slice$"):
        algo.alpha(np.empty(3), np.ones(3), np.ones(6)[::2], 2)
    with pytest.raises(ValueError, match="^invalid input$"):
        algo.sharpe(np.empty(3), np.ones(3, np.float32), 2)


@pytest.mark.parametrize("name,signature,doc", [
    ("beta", "(r, input, benchmark, periods)", "Rolling Beta coefficient of asset returns against benchmark returns."),
    ("alpha", "(r, input, benchmark, periods)", "Rolling Jensen's Alpha of asset returns against benchmark returns."),
    ("sharpe", "(r, input, periods)", "Rolling Sharpe Ratio of returns."),
])
def test_signature_and_docstring(name, signature, doc):
    fn = getattr(algo, name)
    assert fn.__text_signature__ == signature and fn.__doc__ == doc

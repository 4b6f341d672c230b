"""Corporate-action price adjustment (fw_split, bw_split and their factors)
and the future return (fret)."""

import math

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import SENTINEL, assert_identical, assert_same, group_slices, resolve, run

SPLITS = ["fw_split", "bw_split", "fw_split_factor", "bw_split_factor"]
DTYPES = [np.float64, np.float32]


def split(name, price, d=None, t=None, v=None, w=None, dtype=np.float64):
    zero = np.zeros(len(price))
    args = [price] + [zero if a is None else a for a in (d, t, v, w)]
    return run(getattr(algo, name), *args, dtype=dtype)


# ---------------------------------------------------------------- reference
#
# The definitions, step by step: each action transforms every earlier (or
# later) price in turn; the factors walk the bars with a backward search for
# the reference price. All arithmetic in the arrays' element type.

def _action(dt, d, t, v, w, i):
    z = lambda a: dt.type(0) if math.isnan(a[i]) else dt.type(a[i])
    D, T, V, W = z(d), z(t), z(v), z(w)
    return D, V * W, (T + dt.type(1)) + V, D != 0 or T != 0 or V != 0


def _ratio(dt, price, s, i, D, VW, S):
    P = next((price[k] for k in range(i - 1, s - 1, -1) if price[k] > 0), None)
    if P is not None and S > 0:
        N = VW + (P - D)
        if N > 0:
            return N / (S * P)
    return dt.type(1) / S


def reference(name, price, d, t, v, w, groups=0, start=0, end=0):
    dt = price.dtype
    out = np.full(len(price), np.nan, dt)
    with np.errstate(all="ignore"):
        for off, n in group_slices(len(price), groups):
            sl = slice(off, off + n)
            p, D_, T_, V_, W_ = (a[sl] for a in (price, d, t, v, w))
            s, e = resolve(start, end, n)
            if s >= e:
                continue
            r = out[sl]
            acts = [(i, *_action(dt, D_, T_, V_, W_, i)) for i in range(s + 1, e)]
            acts = [a[:4] for a in acts if a[4]]
            if name in ("fw_split", "bw_split"):
                r[s:e] = p[s:e]
                for i, D, VW, S in (acts if name == "fw_split" else acts[::-1]):
                    seg = slice(s, i) if name == "fw_split" else slice(i, e)
                    x = r[seg]
                    y = (VW + (x - D)) / S if name == "fw_split" else (D + S * x) - VW
                    r[seg] = np.where(np.isnan(x), x, y)
            else:
                ratios = {i: _ratio(dt, p, s, i, D, VW, S) for i, D, VW, S in acts}
                use = lambda q: q > 0 and np.isfinite(q)
                f = dt.type(1)
                if name == "fw_split_factor":
                    for i in range(e - 1, s - 1, -1):
                        r[i] = f
                        if i in ratios and i > s and use(ratios[i]):
                            f = f * ratios[i]
                else:
                    r[s] = f
                    for i in range(s + 1, e):
                        if i in ratios and use(ratios[i]):
                            f = f / ratios[i]
                        r[i] = f
    return out


def random_actions(rng, n, rate, dtype):
    """Prices with NaN, zero and negative entries; actions of every kind,
    including degenerate share multipliers, with NaN sprinkled in every input."""
    price = np.exp(rng.normal(size=n).cumsum() * 0.05) * 20
    price[rng.random(n) < 0.05] = np.nan
    price[rng.random(n) < 0.02] = 0
    price[rng.random(n) < 0.02] *= -1
    act = rng.random(n) < rate
    kind = rng.integers(0, 6, n)
    d = np.where(act & (kind % 2 == 0), rng.uniform(0, 2, n), 0)
    t = np.where(act & (kind >= 2), rng.choice([0.1, 0.3, 1.0, -1.0, -2.0], n), 0)
    v = np.where(act & (kind >= 3), rng.uniform(0, 0.5, n), 0)
    w = np.where(rng.random(n) < 0.5, rng.uniform(0, 10, n), 0)  # a right price alone is no action
    for a in (d, t, v, w):
        a[rng.random(n) < 0.03] = np.nan
    return [a.astype(dtype) for a in (price, d, t, v, w)]


# ---------------------------------------------------------------- examples

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name,price,d,t,expected", [
    ("fw_split", [10, 10, 5], [0, 0, 0], [0, 0, 1], [5, 5, 5]),
    ("bw_split", [10, 10, 5], [0, 0, 0], [0, 0, 1], [10, 10, 10]),
    ("fw_split_factor", [10, 10, 5], [0, 0, 0], [0, 0, 1], [0.5, 0.5, 1]),
    ("bw_split_factor", [10, 10, 5], [0, 0, 0], [0, 0, 1], [1, 1, 2]),
    ("fw_split", [10, 9], [0, 1], [0, 0], [9, 9]),
    ("bw_split", [10, 9], [0, 1], [0, 0], [10, 10]),
    ("fw_split_factor", [10, 9], [0, 1], [0, 0], [0.9, 1]),
    ("bw_split_factor", [10, 9], [0, 1], [0, 0], [1, 1 / 0.9]),
])
def test_documented_examples(name, price, d, t, expected, dtype):
    r = split(name, np.array(price, float), np.array(d, float), np.array(t, float), dtype=dtype)
    assert r.dtype == dtype
    assert_same(r, np.array(expected, dtype))


@pytest.mark.parametrize("name", SPLITS)
def test_rights_issue_and_dividend_on_one_bar(name):
    # D = 1, T = 0.2, V = 0.3 at price 4: S = 1.5, ex-action price (1.2 + 9) / 1.5 = 6.8.
    price = np.array([10.0, 10.0, 6.8])
    d, t, v, w = (np.array([0, 0, x]) for x in (1.0, 0.2, 0.3, 4.0))
    expected = {"fw_split": [6.8, 6.8, 6.8], "bw_split": [10, 10, 10.0],
                "fw_split_factor": [0.68, 0.68, 1], "bw_split_factor": [1, 1, 1 / 0.68]}[name]
    assert_same(split(name, price, d, t, v, w), expected, rtol=1e-14)


@pytest.mark.parametrize("name", SPLITS)
def test_actions_take_effect_only_after_the_first_bar_of_the_range(name):
    price = np.array([10.0, 10, 10, 5, 5])
    t = np.array([1.0, 1, 0, 0, 0])  # on bar 0 and bar 1
    algo.set_ctx(start=1)
    r = split(name, price, t=t)
    assert math.isnan(r[0])
    untouched = {"fw_split": price[1:], "bw_split": price[1:], "fw_split_factor": 1, "bw_split_factor": 1}[name]
    assert_same(r[1:], np.broadcast_to(untouched, 4))


@pytest.mark.parametrize("name", SPLITS)
def test_a_right_price_alone_is_no_action(name):
    price = np.array([10.0, 10, 5])
    r = split(name, price, w=np.array([0, 0, 3.0]))
    assert_same(r, price if name in ("fw_split", "bw_split") else np.ones(3))


@pytest.mark.parametrize("name,expected", [
    ("fw_split_factor", [0.5, 0.5, 0.5, 1]),
    ("bw_split_factor", [1, 1, 1, 2]),
])
def test_factor_without_a_positive_earlier_price_uses_one_over_s(name, expected):
    # Every price before the action is NaN, zero or negative: the dividend is ignored.
    price = np.array([np.nan, 0, -3, 7])
    r = split(name, price, d=np.array([0, 0, 0, 2.0]), t=np.array([0, 0, 0, 1.0]))
    assert_same(r, expected)


@pytest.mark.parametrize("name", SPLITS)
def test_reference_price_skips_nan_zero_and_negative_prices(name):
    price = np.array([10.0, np.nan, 0, -1, 9])
    d = np.array([0, 0, 0, 0, 1.0])
    r = split(name, price, d=d)
    expected = {"fw_split": [9, np.nan, -1, -2, 9], "bw_split": [10, np.nan, 0, -1, 10],
                "fw_split_factor": [0.9, 0.9, 0.9, 0.9, 1], "bw_split_factor": [1, 1, 1, 1, 1 / 0.9]}[name]
    assert_same(r, expected, rtol=1e-15)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("which", ["dividend", "transfer_shares", "right_shares", "right_price"])
@pytest.mark.parametrize("name", SPLITS)
def test_nan_in_an_action_input_counts_as_zero(name, which, dtype):
    rng = np.random.default_rng(5)
    arrays = random_actions(rng, 300, 0.2, dtype)
    k = ["price", "dividend", "transfer_shares", "right_shares", "right_price"].index(which)
    holes = rng.random(300) < 0.3
    with_nan, with_zero = [a.copy() for a in arrays], [a.copy() for a in arrays]
    with_nan[k][holes], with_zero[k][holes] = np.nan, 0
    assert_identical(split(name, *with_nan, dtype=dtype), split(name, *with_zero, dtype=dtype))


@pytest.mark.parametrize("name", ["fw_split", "bw_split"])
def test_nan_price_stays_nan_bit_for_bit(name):
    odd = np.array([0xFFF8000000000123], np.uint64).view(np.float64)[0]
    price = np.array([10.0, odd, 10, 5, odd, 5])
    r = split(name, price, t=np.array([0, 0, 0, 1.0, 0, 0]))
    assert r.view(np.uint64)[1] == r.view(np.uint64)[4] == 0xFFF8000000000123


# ---------------------------------------------------------------- against the definition

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n,rate,groups,start,end", [
    (200, 0.1, 0, 0, 0),
    (1800, 0.004, 3, 0, 0),     # long stretches without actions
    (1200, 0.5, 2, 5, -7),      # more actions per group than are gathered at once
    (900, 1.0, 3, 3, 250),      # an action on every bar
    (60, 0.3, 20, -2, 0),       # three bars per group, two in range
    (50, 0.3, 50, 0, 0),        # one bar per group: nothing to adjust
])
@pytest.mark.parametrize("name", SPLITS)
def test_matches_the_definition_bit_for_bit(name, n, rate, groups, start, end, dtype):
    rng = np.random.default_rng(n + groups)
    arrays = random_actions(rng, n, rate, dtype)
    algo.set_ctx(groups=groups, start=start, end=end)
    assert_identical(split(name, *arrays, dtype=dtype), reference(name, *arrays, groups, start, end))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", SPLITS)
def test_infinite_and_degenerate_inputs_match_the_definition(name, dtype):
    rng = np.random.default_rng(9)
    price, d, t, v, w = random_actions(rng, 400, 0.3, dtype)
    for a, vals in ((price, [np.inf, -np.inf, -0.0]), (d, [np.inf, -1.0]), (t, [np.inf, -np.inf]),
                    (v, [np.inf, -1.0]), (w, [np.inf, -np.inf])):
        a[rng.integers(0, 400, 12)] = rng.choice(vals, 12)
    assert_identical(split(name, price, d, t, v, w, dtype=dtype), reference(name, price, d, t, v, w))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("which", [1, 2, 3])
def test_what_counts_as_an_action_among_many_quiet_bars(which, dtype):
    # Bars without actions are skipped in runs; one odd value decides alone.
    info = np.finfo(dtype)
    nan_bits = np.array([0x7FF0000000000001, 0xFFF8000000000123], np.uint64).view(np.float64)
    odd = [0.0, -0.0, np.nan, *nan_bits, info.smallest_subnormal, -info.smallest_subnormal, info.tiny, info.max,
           np.inf, -np.inf, 1.0]
    price = np.linspace(10, 20, 300).astype(dtype)
    for x in odd:
        arrays = [price] + [np.zeros(300, dtype) for _ in range(4)]
        with np.errstate(all="ignore"):
            arrays[which][190] = x
        for name in SPLITS:
            assert_identical(split(name, *arrays, dtype=dtype), reference(name, *arrays))


def ex_action_path(rng, n, rate, groups, dtype):
    """Prices constant between actions that open at the theoretical ex-action
    price ((V x W) + (P - D)) / S, where the two models agree."""
    price, d, t, v, w = (np.zeros(n) for _ in range(5))
    for off, length in group_slices(n, groups):
        p = rng.uniform(5, 50)
        for i in range(off, off + length):
            if i > off and rng.random() < rate:
                d[i] = rng.choice([0, rng.uniform(0, 0.1 * p)])
                t[i] = rng.choice([0, 0.1, 0.5, 1.0])
                v[i] = rng.choice([0, rng.uniform(0.1, 0.3)])
                w[i] = rng.uniform(0.5, 1) * p
                p = (v[i] * w[i] + (p - d[i])) / ((t[i] + 1) + v[i])
            price[i] = p
    return [a.astype(dtype) for a in (price, d, t, v, w)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("groups,start,end", [(1, 0, 0), (4, 0, 0), (4, 3, -2)])
@pytest.mark.parametrize("direction", ["fw", "bw"])
def test_prices_reconcile_with_factors_on_the_ex_action_path(direction, groups, start, end, dtype):
    rng = np.random.default_rng(groups + start)
    arrays = ex_action_path(rng, 800, 0.05, groups, dtype)
    algo.set_ctx(groups=groups, start=start, end=end)
    adjusted = split(f"{direction}_split", *arrays, dtype=dtype)
    factor = split(f"{direction}_split_factor", *arrays, dtype=dtype)
    assert_same(adjusted, arrays[0].astype(np.float64) * factor, rtol=1e-12 if dtype == np.float64 else 2e-5)
    assert np.isnan(adjusted).sum() == len(adjusted) - sum(
        max(0, resolve(start, end, n)[1] - resolve(start, end, n)[0]) for _, n in group_slices(800, groups))


@pytest.mark.parametrize("name", ["fw_split_factor", "bw_split_factor"])
def test_a_share_multiplier_of_zero_is_ignored_by_the_factors(name):
    # T = -1, V = 0 gives S = 0: the ratio 1 / S is infinite and would turn
    # every later factor into infinity or 0.
    price = np.array([10.0, 10, 10, 5, 5])
    t = np.array([0, -1.0, 0, 1, 0])
    expected = [0.5, 0.5, 0.5, 1, 1] if name == "fw_split_factor" else [1, 1, 1, 2, 2]
    assert_same(split(name, price, t=t), expected)


# ---------------------------------------------------------------- call frame

def six(n=6, dtype=np.float64):
    return [np.full(n, SENTINEL, dtype)] + [np.ones(n, dtype) for _ in range(5)]


@pytest.mark.parametrize("name", SPLITS)
def test_split_signatures_and_docstrings(name):
    fn = getattr(algo, name)
    assert fn.__text_signature__ == "(r, price, dividend, transfer_shares, right_shares, right_price)"
    assert fn.__doc__ == {"bw_split": "Backward split and dividend adjustment",
                          "fw_split": "Forward split and dividend adjustment",
                          "bw_split_factor": "Backward split factor calculation",
                          "fw_split_factor": "Forward split factor calculation"}[name]
    assert algo.fret.__text_signature__ == "(r, open, close, is_calc, delay, periods)"
    assert algo.fret.__doc__ == "Future Return"


@pytest.mark.parametrize("name", SPLITS + ["fret"])
@pytest.mark.parametrize("groups,n,expected", [
    (3, 10, "result length (10) should be the same as as input length (9)"),
    (3, 2, "result length (2) should be the same as as input length (3)"),
    (2, 5, "result length (5) should be the same as as input length (4)"),
])
def test_lengths_off_the_grid_fail_and_write_nothing(name, groups, n, expected):
    arrays = six(n)[:4] if name == "fret" else six(n)
    extra = (0, 1) if name == "fret" else ()
    algo.set_ctx(groups=groups)
    with pytest.raises(ValueError, match=f"^{expected.replace('(', '[(]').replace(')', '[)]')}$"):
        getattr(algo, name)(*arrays, *extra)
    assert (arrays[0] == SENTINEL).all()


@pytest.mark.parametrize("name", SPLITS + ["fret"])
def test_length_mismatch_names_the_first_differing_input_and_zero_length_succeeds(name):
    count = 4 if name == "fret" else 6
    extra = (0, 1) if name == "fret" else ()
    fn = getattr(algo, name)
    for k in range(1, count):
        arrays = six(5)[:count]
        arrays[k] = np.ones(7)
        arrays[-1] = np.ones(9) if k != count - 1 else arrays[-1]
        with pytest.raises(ValueError, match=rf"result length \(5\) .* input length \(7\)"):
            fn(*arrays, *extra)
        assert (arrays[0] == SENTINEL).all()
    algo.set_ctx(groups=3)  # an empty call succeeds before the grid is checked
    assert fn(*six(0)[:count], *extra) is None


@pytest.mark.parametrize("name", SPLITS + ["fret"])
def test_arguments_that_fit_no_width(name):
    count = 4 if name == "fret" else 6
    extra = (0, 1) if name == "fret" else ()
    fn = getattr(algo, name)
    cases = []
    for k in range(count):  # one array of the other width, in each place
        for dtype, other in ((np.float64, np.float32), (np.float32, np.float64)):
            arrays = six(4, dtype)[:count]
            arrays[k] = arrays[k].astype(other)
            cases.append(arrays)
    cases.append([[a] for a in six(4)[:count]])                  # list batches are not accepted
    cases.append(six(4)[:count - 1] + [[1.0] * 4])               # a list of floats
    cases.append(six(4)[:count - 1] + [np.ones(4, np.int64)])
    cases.append([np.empty(4, np.float16)] * count)
    for arrays in cases:
        with pytest.raises(ValueError, match="^invalid input$"):
            fn(*arrays, *extra)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", SPLITS + ["fret"])
def test_non_contiguous_arrays(name, dtype):
    count = 4 if name == "fret" else 6
    extra = (0, 1) if name == "fret" else ()
    fn = getattr(algo, name)
    for k in range(count):
        arrays = six(4, dtype)[:count]
        arrays[k] = np.repeat(arrays[k], 2)[::2]
        message = "failed to get mutable slice" if k == 0 else "failed to get slice"
        with pytest.raises(ValueError, match=f"^{message}$"):
            fn(*arrays, *extra)


@pytest.mark.parametrize("name", SPLITS + ["fret"])
def test_result_may_not_overlap_an_input(name):
    count = 4 if name == "fret" else 6
    extra = (0, 1) if name == "fret" else ()
    arrays = six(4)[:count]
    price = arrays[1].copy()
    arrays[0] = arrays[1]
    with pytest.raises(Exception):
        getattr(algo, name)(*arrays, *extra)
    np.testing.assert_array_equal(arrays[1], price)


def test_fret_scalar_conversion_errors_name_the_parameter():
    arrays = six(4)[:4]
    for delay, periods, error, word in ((-1, 1, OverflowError, "delay"), (0, 2**64, OverflowError, "periods"),
                                        (1.5, 1, TypeError, "delay"), (0, "2", TypeError, "periods")):
        with pytest.raises(error, match=word):
            algo.fret(*arrays, delay, periods)
    assert (arrays[0] == SENTINEL).all()


# ---------------------------------------------------------------- fret

def fret_reference(o, c, g, delay, periods, groups=0, start=0, end=0):
    """The future return recomputed with NumPy, group slice by group slice."""
    out = np.full(len(o), np.nan, o.dtype)
    with np.errstate(all="ignore"):
        for off, n in group_slices(len(o), groups):
            s, e = resolve(start, end, n)
            if periods == 0:
                continue
            i = np.arange(s, max(s, e - (delay + periods - 1))) + off
            entry, gate, exit_ = o[i + delay], g[i + delay], c[i + delay + periods - 1]
            ok = (gate != 0) & ~np.isnan(gate) & (entry != 0) & ~np.isnan(entry) & ~np.isnan(exit_)
            out[i] = np.where(ok, (exit_ - entry) / entry, np.nan)
    return out


def test_fret_documented_example():
    o = np.array([10.0, 11, 12, 13])
    r = run(algo.fret, o, o + 0.5, np.ones(4), params=(1, 2))
    assert_same(r, [(12.5 - 11) / 11, (13.5 - 12) / 12, np.nan, np.nan])


def test_fret_gate_is_read_at_the_entry_bar_and_the_range_end_bounds_the_exit():
    o = np.array([10.0, 11, 12, 13, 14])
    c = o + 1
    r = run(algo.fret, o, c, np.array([1, 1, 0, np.nan, 1]), params=(1, 1))
    assert_same(r, [1 / 11, np.nan, np.nan, 1 / 14, np.nan])
    algo.set_ctx(end=3)
    r = run(algo.fret, o[:4], c[:4], np.ones(4), params=(0, 2))
    assert_same(r, [(12 - 10) / 10, (13 - 11) / 11, np.nan, np.nan])


@pytest.mark.parametrize("delay,periods", [
    (0, 0), (5, 0),                       # periods = 0
    (3, 4), (4, 1),                       # the exit of every bar lies at or beyond the end
    (2**64 - 1, 2),                       # delay + periods - 1 would wrap to 0
    (2**64 - 1, 1), (0, 2**64 - 1), (2**63, 2**63 + 1), (2**64 - 1, 2**64 - 1),
])
def test_fret_reach_beyond_the_range_leaves_nan(delay, periods):
    o = np.arange(1.0, 5)
    r = run(algo.fret, o, o + 1, np.ones(4), params=(delay, periods))
    assert np.isnan(r).all()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("delay,periods,groups,start,end", [
    (0, 1, 0, 0, 0), (1, 2, 0, 0, 0), (2, 5, 4, 0, 0), (0, 3, 8, 10, -5), (3, 1, 2, -40, 195), (7, 30, 4, 0, 0),
])
def test_fret_matches_numpy(delay, periods, groups, start, end, dtype):
    rng = np.random.default_rng(delay * 10 + periods)
    n = 400
    o = np.exp(rng.normal(size=n).cumsum() * 0.02).astype(dtype)
    c = (o * np.exp(rng.normal(size=n) * 0.01)).astype(dtype)
    o[rng.random(n) < 0.05] = np.nan
    o[rng.random(n) < 0.05] = 0
    c[rng.random(n) < 0.05] = np.nan
    g = rng.choice([1.0, 0.0, np.nan, -2.0, 0.5], n, p=[0.6, 0.15, 0.1, 0.1, 0.05]).astype(dtype)
    algo.set_ctx(groups=groups, start=start, end=end)
    r = run(algo.fret, o, c, g, params=(delay, periods), dtype=dtype)
    assert r.dtype == dtype
    assert_identical(r, fret_reference(o, c, g, delay, periods, groups, start, end))

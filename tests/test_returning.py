"""The returning functions of quorbel.algo.ta: the same numbers as the exact
in-place functions, settings per call that never leak, array-likes in and
the caller's container out, and clear errors for layouts that cannot be right."""

import threading

import numpy as np
import pandas as pd
import pytest

import quorbel.algo as qa
import quorbel.algo._algo as algo
import quorbel.algo.ta as ta
from quorbel.algo._signatures import BOOL, EXACT_GRID, FLOAT, INT, LEAVES_POSITIONS, PERIODS, read

SIGNATURES = read()
SCALARS = {"periods": 5, "n": 5, "m": 2, "k": 3, "bins": 4, "q": 0.3, "weight": 0.4, "amount": 3.0, "delay": 1}


def make_args(sig, rng, n, dtype=np.float64):
    """Arguments after `r` for a function, by the kinds of its parameters."""
    out = []
    for p in sig.params:
        if p.kind == FLOAT and p.name == "weight":
            out.append(rng.random(n).astype(dtype))
        elif p.kind == FLOAT and p.name == "category":
            out.append(rng.integers(0, 4, n).astype(dtype))
        elif p.kind == FLOAT:
            x = rng.normal(size=n).cumsum() + 50
            x[rng.random(n) < 0.1] = np.nan
            out.append(x.astype(dtype))
        elif p.kind == BOOL:
            out.append(rng.random(n) < 0.4)
        elif p.kind == PERIODS:
            out.append(rng.integers(0, 8, n).astype(np.uint64))
        else:
            out.append(SCALARS.get(p.name, 3 if p.kind == INT else 0.5))
    return out


def exact(name, args, dtype, **ctx):
    """The in-place function under the process-wide context."""
    sig = SIGNATURES[name]
    n = len(next(a for a in args if isinstance(a, np.ndarray)))
    if sig.result == BOOL:
        r = np.zeros(n, bool)
    else:
        r = np.full(n, np.nan, dtype) if name in LEAVES_POSITIONS else np.empty(n, dtype)
    qa.set_ctx(**{"start": 0, "end": 0, "groups": 0, "flags": 0, **ctx})
    try:
        getattr(algo, name)(r, *args)
    finally:
        qa.set_ctx(start=0, end=0, groups=0, flags=0)
    return r


SETTINGS = [
    ({}, {}),
    ({"skip_nan": True}, {"flags": qa.FLAG_SKIP_NAN}),
    ({"strict": True, "groups": 4}, {"flags": qa.FLAG_STRICT, "groups": 4}),
    ({"start": 3, "end": -2, "groups": 2, "skip_nan": True, "strict": True},
     {"start": 3, "end": -2, "groups": 2, "flags": 3}),
]


@pytest.mark.parametrize("name", sorted(SIGNATURES))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_same_numbers_as_the_exact_function(name, dtype):
    if name in ("cross", "rcross", "longcross", "rlongcross") or \
            not any(p.kind == FLOAT for p in SIGNATURES[name].params):
        dtype = np.float64  # no float input to take the width from: float64
    rng = np.random.default_rng(len(name))
    args = make_args(SIGNATURES[name], rng, 48, dtype)
    for settings, ctx in SETTINGS:
        want = exact(name, args, dtype, **ctx)
        got = getattr(ta, name)(*args, **settings)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want, err_msg=f"{name} {settings}")


def test_settings_are_per_call_and_leave_the_context_alone():
    x = np.arange(12.0)
    qa.set_ctx(groups=3, flags=qa.FLAG_STRICT)     # left over from earlier work
    got = ta.ma(x, 2)
    np.testing.assert_array_equal(got, [0.0, 0.5, *(np.arange(1, 11) + 0.5)])
    # the caller's context is still in force for the exact functions
    r = np.empty(12)
    qa.ma(r, x, 2)
    np.testing.assert_array_equal(r, exact("ma", [x, 2], np.float64, groups=3, flags=qa.FLAG_STRICT))


def test_threads_with_different_settings_do_not_see_each_other():
    rng = np.random.default_rng(1)
    x = rng.normal(size=4000)
    settings = [dict(groups=g, strict=s) for g in (1, 4, 8, 20) for s in (False, True)]
    want = [ta.ma(x, 7, **kw) for kw in settings]
    failures = []

    def work(k):
        for _ in range(100):
            if not np.array_equal(ta.ma(x, 7, **settings[k]), want[k], equal_nan=True):
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(settings))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_containers_in_and_out():
    pl = pytest.importorskip("polars")
    x = np.array([1.0, 2.0, 4.0, 8.0])
    want = np.array([1.0, 1.5, 3.0, 6.0])
    # lists and exact integer dtypes
    np.testing.assert_array_equal(ta.ma([1, 2, 4, 8], 2), want)
    np.testing.assert_array_equal(ta.ma(np.array([1, 2, 4, 8], np.int64), 2), want)
    assert ta.ma(x.astype(np.float32), 2).dtype == np.float32
    # pandas keeps index and name
    s = pd.Series(x, index=pd.date_range("2024-01-01", periods=4), name="close")
    got = ta.ma(s, 2)
    assert isinstance(got, pd.Series) and got.name == "close" and got.index.equals(s.index)
    np.testing.assert_array_equal(got.to_numpy(), want)
    # nullable pandas floats: NA becomes NaN
    got = ta.ma(pd.Series([1.0, None, 4.0], dtype="Float64"), 1)
    np.testing.assert_array_equal(got.to_numpy(), [1.0, np.nan, 4.0])
    # polars
    got = ta.ma(pl.Series("close", x), 2)
    assert isinstance(got, pl.Series) and got.name == "close"
    np.testing.assert_array_equal(got.to_numpy(), want)
    # bool results stay bool; conditions from 0/1 integers
    got = ta.all(np.array([1, 1, 0, 1]), 2)
    assert got.dtype == np.bool_


def test_two_dimensional_panels_hold_one_instrument_per_row():
    rng = np.random.default_rng(2)
    grid = rng.normal(size=(5, 30))
    got = ta.ma(grid, 4, strict=True)
    assert got.shape == grid.shape
    for row, want in zip(grid, got):
        np.testing.assert_array_equal(ta.ma(row, 4, strict=True), want)
    frame = pd.DataFrame(grid.T, columns=list("abcde"))        # time x instruments
    wide = ta.ma(frame, 4, strict=True)
    assert isinstance(wide, pd.DataFrame) and list(wide.columns) == list("abcde")
    np.testing.assert_array_equal(wide.to_numpy(), got.T)
    # a non-contiguous view is copied, not refused
    np.testing.assert_array_equal(ta.ma(grid[:, ::2], 3), ta.ma(np.ascontiguousarray(grid[:, ::2]), 3))


def test_list_of_series_of_unequal_length():
    rng = np.random.default_rng(3)
    xs = [rng.normal(size=n) for n in (5, 17, 1, 40)]
    got = ta.ema(xs, 4, skip_nan=True)
    assert len(got) == 4
    for x, r in zip(xs, got):
        np.testing.assert_array_equal(r, ta.ema(x, 4, skip_nan=True))


def test_mixed_containers_take_the_general_path():
    cond = np.array([True, False, True])
    np.testing.assert_array_equal(ta.where(cond, [1.0, 2.0, 3.0], np.array([4.0, 5.0, 6.0])), [1.0, 5.0, 3.0])
    np.testing.assert_array_equal(ta.where(cond, np.array([1.0, 2.0, 3.0]), [4, 5, 6]), [1.0, 5.0, 3.0])


def test_out_is_written_and_returned():
    x = np.arange(6.0)
    out = np.empty(6)
    assert ta.sum(x, 2, out=out) is out
    np.testing.assert_array_equal(out, [0, 1, 3, 5, 7, 9])
    with pytest.raises(TypeError, match="out: expected dtype float64"):
        ta.sum(x, 2, out=np.empty(6, np.float32))
    with pytest.raises(ValueError, match="out has shape"):
        ta.sum(x, 2, out=np.empty(5))


@pytest.mark.parametrize("call, error, text", [
    (lambda: ta.ma(np.arange(10.0), 2, groups=3), ValueError, "cannot hold 3 instruments"),
    (lambda: ta.ma("abc", 2), TypeError, "input: expected"),
    (lambda: ta.ma(np.array(["a", "b"]), 2), TypeError, "input: expected numbers"),
    (lambda: ta.ma(np.array([2**60, 1]), 2), TypeError, "2\\*\\*53"),
    (lambda: ta.sumif(np.ones(4), np.array([0, 2, 1, 0]), 2), TypeError, "condition: expected conditions"),
    (lambda: ta.ma_v(np.ones(4), np.array([1, -1, 2, 3]), ), ValueError, "must not be negative"),
    (lambda: ta.cov(np.ones(4), np.ones(5), 2), ValueError, "x has shape \\(4,\\) but y has shape \\(5,\\)"),
    (lambda: ta.ma(np.ones((2, 3, 4)), 2), ValueError, "3 dimensions"),
    (lambda: ta.ma(np.ones((2, 3)), 2, groups=3), ValueError, "contradicts"),
    (lambda: ta.ma(np.ones(3), -1), OverflowError, None),
    (lambda: ta.ema(np.ones(3), 2, start=1.5), TypeError, "ema\\(\\)"),
    (lambda: ta.ema(np.ones(3), 2, start=2**40), OverflowError, "ema\\(\\).*2\\*\\*31"),
    # a setting is a choice, never read by truthiness: fast path, general path and batches alike
    (lambda: ta.ma(np.ones(3), 2, skip_nan="no"), TypeError, "skip_nan: expected True or False, got 'no'"),
    (lambda: ta.ma(np.ones(3), 2, strict=None), TypeError, "strict: expected True or False, got None"),
    (lambda: ta.cov([1.0, 2.0], [3.0, 4.0], 2, strict=2), TypeError, "strict: expected True or False"),
    (lambda: ta.ma([np.ones(3), np.ones(2)], 2, skip_nan=1), TypeError, "skip_nan: expected True or False"),
])
def test_clear_errors(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_pandas_layout_errors():
    idx = pd.to_datetime(["2024-01-03", "2024-01-01", "2024-01-02"])
    with pytest.raises(ValueError, match="not sorted"):
        ta.ma(pd.Series([1.0, 2.0, 3.0], index=idx), 2)
    a = pd.Series([1.0, 2.0, 3.0], index=[0, 1, 2])
    b = pd.Series([1.0, 2.0, 3.0], index=[2, 1, 0])
    with pytest.raises(ValueError, match="different indexes"):
        ta.cov(a, b, 2)


def test_wide_frames_must_match_in_columns_and_index():
    import polars as pl
    rng = np.random.default_rng(3)
    x = pd.DataFrame(rng.normal(size=(30, 3)), columns=["a", "b", "c"],
                     index=pd.bdate_range("2024-01-01", periods=30))
    y = x + rng.normal(size=x.shape)
    got = ta.corr2(x, y, 10)
    for col in x.columns:  # pandas pairs by label: the oracle
        np.testing.assert_allclose(got[col], x[col].rolling(10).corr(y[col]), rtol=1e-9, atol=1e-12)
    for other, text in [(y[["b", "a", "c"]], "different columns"), (y[["a", "b"]].assign(d=1.0), "different columns"),
                        (y.set_axis(y.index + pd.Timedelta(days=1)), "different indexes")]:
        with pytest.raises(ValueError, match=f"{text}.*DataFrame.align"):
            ta.corr2(x, other, 10)
    with pytest.raises(ValueError, match="different columns"):
        ta.corr2(pl.from_pandas(x), pl.from_pandas(y[["c", "b", "a"]]), 10)
    np.testing.assert_array_equal(ta.corr2(pl.from_pandas(x), pl.from_pandas(y), 10).to_numpy(), got.to_numpy())


def test_grid_functions_need_an_exact_grid():
    grid = np.random.default_rng(4).normal(size=(6, 10))
    got = ta.cc_zscore(grid)
    np.testing.assert_array_equal(got.ravel(), exact("cc_zscore", [grid.ravel()], np.float64, groups=6))
    with pytest.raises(ValueError, match="cannot hold"):
        ta.cc_zscore(grid.ravel()[:-1], groups=6)


def test_docstrings_and_signatures():
    import inspect
    assert list(inspect.signature(ta.cov).parameters)[:3] == ["x", "y", "periods"]
    doc = ta.ma.__doc__
    assert doc.startswith("Simple Moving Average")
    assert "skip_nan" in doc and ">>> ta.ma(" in doc
    assert set(ta.__all__) == set(algo.__all__) - {"set_ctx"}
    assert qa.__version__


def _periods_zero_call(name, rng, nan=True, **settings):
    """Calls a function with periods 0 (every position's period 0 for the
    per-position kind) and, alongside, with a window as long as the series."""
    sig = SIGNATURES[name]
    n = 24
    args = make_args(sig, rng, n)
    if not nan:
        args = [np.nan_to_num(a, nan=1.0) if isinstance(a, np.ndarray) and a.dtype.kind == "f" else a
                for a in args]
    i = [p.name for p in sig.params].index("periods")
    per_position = sig.params[i].kind == PERIODS
    groups = 2 if name in EXACT_GRID else None

    def call(periods, **kw):
        a = list(args)
        a[i] = np.full(n, periods, np.uint64) if per_position else periods
        return getattr(ta, name)(*a, groups=groups, **kw)
    return args, call, n


PERIODS_NAMES = sorted(name for name, sig in SIGNATURES.items() if any(p.name == "periods" for p in sig.params))


@pytest.mark.parametrize("name", PERIODS_NAMES)
def test_docstrings_say_what_periods_zero_does(name):
    from quorbel.algo import _docs
    kind, line = _docs.PERIODS_ZERO[name]
    assert line in getattr(ta, name).__doc__
    rng = np.random.default_rng(7)
    if kind == _docs.ERROR:
        _, call, _ = _periods_zero_call(name, rng)
        with pytest.raises(ValueError):
            call(0)
        return
    # NaN-free inputs where NaN would hide the difference between the kinds
    with_nan = kind == _docs.ALL_NAN or name in ("entropy", "ref", "ref_v", "count_nans", "rank")
    args, call, n = _periods_zero_call(name, rng, nan=with_nan)
    got = np.asarray(call(0), dtype=np.float64)
    strict = np.asarray(call(0, strict=True), dtype=np.float64)
    if kind == _docs.ALL_NAN:
        assert np.isnan(got).all() and np.isnan(strict).all()
    elif kind == _docs.CUMULATIVE:
        # a window as long as the series holds the whole history (a cumulative
        # result may still be NaN until its first contribution)
        full = np.asarray(call(n), dtype=np.float64)
        written = ~np.isnan(got)
        assert written[written.argmax():].all() and written[n // 2:].all()
        np.testing.assert_array_equal(got[written], full[written])
        if "strict has no effect" in line:
            np.testing.assert_array_equal(strict, got)
    else:
        x = args[0]
        if name == "ema_v":
            expected, expected_strict = np.full(n, x[0]), None
        elif name == "entropy":
            expected, expected_strict = np.where(np.isnan(x), np.nan, 0.0), np.full(n, np.nan)
        elif name in ("ref", "ref_v"):
            expected, expected_strict = x, x
        elif name == "backset":
            expected, expected_strict = np.zeros(n), np.zeros(n)
        elif name == "count_nans":
            expected, expected_strict = np.zeros(n), np.zeros(n)
        elif name == "rank":
            expected = expected_strict = np.where(np.isnan(x), 0.0, 1.0)
        else:
            pytest.fail(f"no check for {name}")
        np.testing.assert_array_equal(got, expected)
        if expected_strict is not None:
            np.testing.assert_array_equal(strict, expected_strict)

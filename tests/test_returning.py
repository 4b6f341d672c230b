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

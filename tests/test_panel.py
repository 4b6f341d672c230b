"""Long tables: per-instrument results in time order, aligned back to the
frame's own rows, for pandas and polars, equal and unequal lengths, sorted
and shuffled rows; cross-sections on the union of time stamps."""

import numpy as np
import pandas as pd
import pytest

import quorbel.algo.ta as ta
from quorbel.algo import panel


def long_frame(lengths, seed=0, shuffle=True):
    rng = np.random.default_rng(seed)
    parts = []
    for k, n in enumerate(lengths):
        # instruments start on different days, so time stamps only partly overlap
        dates = pd.bdate_range("2020-01-01", periods=n) + pd.Timedelta(days=7 * k)
        close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
        close[rng.random(n) < 0.05] = np.nan
        parts.append(pd.DataFrame({"ticker": f"T{k:02d}", "date": dates, "close": close,
                                   "volume": rng.integers(1, 1000, n)}))
    df = pd.concat(parts, ignore_index=True)
    if shuffle:
        df = df.sample(frac=1.0, random_state=seed)
    return df


def per_instrument(df, fn):
    """The oracle: pandas groups the rows, each group is sorted by time."""
    out = pd.Series(np.nan, index=df.index)
    for _, g in df.groupby("ticker"):
        g = g.sort_values("date")
        out[g.index] = fn(g)
    return out


@pytest.mark.parametrize("lengths, shuffle", [([50] * 6, False), ([50] * 6, True), ([30, 1, 75, 12], True)])
def test_per_instrument_results_align_with_the_rows(lengths, shuffle):
    df = long_frame(lengths, shuffle=shuffle)
    got = panel.apply(df, "ma", "close", 5, by="ticker", time="date")
    assert isinstance(got, pd.Series) and got.index.equals(df.index) and got.name == "ma"
    want = per_instrument(df, lambda g: ta.ma(g["close"].to_numpy(), 5))
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    # an independent oracle where no value is missing: pandas' own rolling mean
    full = df.assign(close=df["close"].fillna(1.0))
    got = panel.apply(full, "ma", "close", 5, by="ticker", time="date")
    oracle = full.sort_values("date").groupby("ticker")["close"].transform(
        lambda s: s.rolling(5, min_periods=1).mean())
    np.testing.assert_allclose(got.to_numpy(), oracle.reindex(full.index).to_numpy(), rtol=1e-12)


def test_several_columns_settings_and_names():
    df = long_frame([40, 25, 60], seed=1)
    got = panel.apply(df, ta.cov, "close", "volume", 6, by="ticker", time="date", skip_nan=True, name="c")
    want = per_instrument(df, lambda g: ta.cov(g["close"].to_numpy(), g["volume"].to_numpy(), 6, skip_nan=True))
    assert got.name == "c"
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())


def test_polars_frames_give_polars_series_in_row_order():
    pl = pytest.importorskip("polars")
    df = long_frame([30, 45, 10], seed=2)
    frame = pl.DataFrame({"ticker": df["ticker"].tolist(), "date": df["date"].to_numpy(),
                          "close": df["close"].to_numpy()})
    got = panel.apply(frame, "ema", "close", 4, by="ticker", time="date")
    assert isinstance(got, pl.Series)
    want = panel.apply(df, "ema", "close", 4, by="ticker", time="date")
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())


def test_cross_sections_on_the_union_of_time_stamps():
    df = long_frame([20, 20, 25, 18], seed=3)
    got = panel.apply(df, "cc_zscore", "close", by="ticker", time="date")
    grid = df.pivot(index="ticker", columns="date", values="close")     # missing bars are NaN
    # instruments in order of first appearance, as the panel lays them out: a
    # cross-section is summed in instrument order
    grid = grid.reindex(pd.unique(df["ticker"]))
    want = pd.DataFrame(ta.cc_zscore(grid.to_numpy()), index=grid.index, columns=grid.columns)
    expected = [want.at[t, d] for t, d in zip(df["ticker"], df["date"])]
    np.testing.assert_array_equal(got.to_numpy(), expected)


def test_layout_errors():
    df = long_frame([5, 5], shuffle=False)
    dup = pd.concat([df, df.iloc[[3]]])
    with pytest.raises(ValueError, match="more than one row for instrument 'T00'"):
        panel.apply(dup, "ma", "close", 2, by="ticker", time="date")
    with pytest.raises(ValueError, match="column 'px' is not in the frame"):
        panel.apply(df, "ma", "px", 2, by="ticker", time="date")
    with pytest.raises(TypeError, match="ma takes \\(input, periods\\)"):
        panel.apply(df, "ma", "close", by="ticker", time="date")
    with pytest.raises(TypeError, match="column 'ticker' does not hold numbers"):
        panel.apply(df, "ma", "ticker", 2, by="ticker", time="date")
    with pytest.raises(TypeError, match="expected a pandas or polars DataFrame"):
        panel.apply(df.to_dict(), "ma", "close", 2, by="ticker", time="date")
    with pytest.raises(ValueError, match="not a function"):
        panel.apply(df, "no_such", "close", by="ticker", time="date")
    with pytest.raises(TypeError, match="skip_nan: expected True or False"):  # also with no row to compute
        panel.apply(df.iloc[:0], "ma", "close", 2, by="ticker", time="date", skip_nan="no")


@pytest.mark.parametrize("kind", ["pandas", "pandas sorted", "pandas sorted str", "pandas string", "pandas category",
                                  "polars"])
@pytest.mark.parametrize("func, args", [("ma", ("close", 3)), ("any", ("up", 2)), ("cc_rank", ("close",))])
def test_rows_without_instrument_or_time_are_left_out(kind, func, args):
    df = long_frame([60, 40, 80], seed=5, shuffle="sorted" not in kind)
    df["ticker"] = df["ticker"].astype(object)
    df["up"] = df["close"].diff() > 0
    rng = np.random.default_rng(5)
    missing_key = rng.random(len(df)) < 0.1
    missing_time = rng.random(len(df)) < 0.1
    holey = df.copy()
    # a missing key of each flavour: None and NaN (pandas), null (polars)
    holey.loc[missing_key, "ticker"] = np.where(np.arange(missing_key.sum()) % 2, None, np.nan)
    holey.loc[missing_time, "date"] = pd.NaT
    dropped = missing_key | missing_time
    if kind in ("pandas category", "pandas sorted str", "pandas string"):
        # keys held in pandas' own storage (Arrow-backed where pyarrow is there)
        holey["ticker"] = holey["ticker"].astype(kind.split()[-1])
    # the oracle: the same computation on the rows that have both
    want = panel.apply(df[~dropped], func, *args, by="ticker", time="date")
    if kind == "polars":
        pl = pytest.importorskip("polars")
        got = panel.apply(pl.from_pandas(holey), func, *args, by="ticker", time="date")
        assert len(got) == len(df) and got.null_count() == dropped.sum()
        assert got.is_null().to_numpy().tolist() == dropped.tolist()
        got = got.to_numpy()[~dropped]
    else:
        got = panel.apply(holey, func, *args, by="ticker", time="date")
        assert got.index.equals(holey.index) and got[dropped].isna().all()
        got = got.to_numpy()[~dropped]
    np.testing.assert_array_equal(np.asarray(got, dtype=want.dtype), want.to_numpy())

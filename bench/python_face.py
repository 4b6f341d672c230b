"""Benchmark cases of the Python face: the returning functions' per-call cost
and the long-table panel path against polars and pandas."""

import numpy as np

import quorbel.algo as qa
import quorbel.algo.ta as ta
from harness import case, series
from quorbel.algo import panel

try:
    import pandas as pd
except ImportError:  # pragma: no cover
    pd = None
try:
    import polars as pl
except ImportError:  # pragma: no cover
    pl = None


@case("returning ma p=20, 100 values (cost over the exact function)")
def _():
    x = series(100)
    r = np.empty_like(x)
    return {"ta.ma": lambda: ta.ma(x, 20), "exact ma": lambda: qa.ma(r, x, 20)}


def long_table(instruments, bars, shuffle, unequal):
    rng = np.random.default_rng(0)
    lengths = rng.integers(bars // 2, bars + 1, instruments) if unequal else np.full(instruments, bars)
    names = np.array([f"T{i:04d}" for i in range(instruments)], dtype=object)
    dates = pd.bdate_range("2000-01-03", periods=bars).to_numpy()
    ticker = np.repeat(names, lengths)
    date = np.concatenate([dates[bars - n:] for n in lengths])
    close = rng.normal(size=len(ticker)).cumsum()
    df = pd.DataFrame({"ticker": ticker, "date": date, "close": close})
    if shuffle:
        df = df.sample(frac=1.0, random_state=1).reset_index(drop=True)
    return df


def panel_case(shuffle, unequal):
    df = long_table(4000, 2500, shuffle, unequal)
    out = {"panel.apply (pandas)": lambda: panel.apply(df, "ma", "close", 20, by="ticker", time="date")}
    if pl is not None:
        pf = pl.DataFrame({"ticker": df["ticker"].to_numpy().astype(str), "date": df["date"].to_numpy(),
                           "close": df["close"].to_numpy()})
        out["panel.apply (polars)"] = lambda: panel.apply(pf, "ma", "close", 20, by="ticker", time="date")
        expr = pl.col("close").rolling_mean(20, min_samples=1).over("ticker")
        if shuffle:
            # the same result needs the rows in time order first, and back after
            out["polars sort + over + restore"] = lambda: (
                pf.with_row_index("row").sort("ticker", "date").with_columns(expr.alias("ma")).sort("row"))
        else:
            out["polars over"] = lambda: pf.with_columns(expr.alias("ma"))
    if not shuffle and not unequal:
        out["pandas groupby().rolling()"] = lambda: (
            df.groupby("ticker", sort=False)["close"].rolling(20, min_periods=1).mean())
    return out


@case("panel ma p=20 per ticker, 4000 x 2500 long frame, sorted rows")
def _():
    return panel_case(False, False)


@case("panel ma p=20 per ticker, 4000 x 2500 long frame, shuffled rows")
def _():
    return panel_case(True, False)


@case("panel ma p=20 per ticker, 4000 x 1250..2500 long frame (unequal), sorted rows")
def _():
    return panel_case(False, True)

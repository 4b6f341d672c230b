"""A sample market made on the spot: 40 instruments x 500 trading days in one
long table. Indicators per instrument and across instruments, a small table,
and a chart (PNG) of one instrument and of the whole cross-section.

    python examples/demo.py [chart.png]
"""

import sys

import numpy as np
import pandas as pd

import quorbel.algo.ta as ta
from quorbel.algo import panel

rng = np.random.default_rng(2026)
tickers = [f"{a}{b}" for a in "ABCDEFGH" for b in "XYZUV"]          # 40 instruments
days = pd.bdate_range("2024-01-01", periods=500)
drift = rng.normal(0.0003, 0.0008, len(tickers))
returns = rng.normal(drift[:, None], 0.018, (len(tickers), len(days)))
close = 100 * np.exp(np.cumsum(returns, axis=1))
close[3, 200:205] = np.nan                                          # a few missing quotes

# the long table a data vendor would give: one row per (ticker, day), any row order
df = pd.DataFrame({"ticker": np.repeat(tickers, len(days)), "date": np.tile(days, len(tickers)),
                   "close": close.ravel()}).sample(frac=1.0, random_state=7)

# per instrument, in time order, aligned back to the rows: one line each
df["ma20"] = panel.apply(df, "ma", "close", 20, by="ticker", time="date")
df["ma60"] = panel.apply(df, "ma", "close", 60, by="ticker", time="date", skip_nan=True)
df["sd20"] = panel.apply(df, "stddev", "close", 20, by="ticker", time="date", skip_nan=True)
df["drawdown"] = panel.apply(df, "max_drawdown", "close", 120, by="ticker", time="date")
df["ret20"] = df["close"] / panel.apply(df, "ref", "close", 20, by="ticker", time="date") - 1
# across instruments at every day: percentage rank of the 20-day return
df["rank20"] = panel.apply(df, "cc_rank", "ret20", by="ticker", time="date")

last = df[df["date"] == days[-1]].set_index("ticker").sort_values("rank20", ascending=False)
print(f"{len(tickers)} instruments x {len(days)} days; the last day, best and worst 20-day returns:\n")
print(last[["close", "ma20", "ma60", "sd20", "drawdown", "ret20", "rank20"]].iloc[[0, 1, 2, -3, -2, -1]]
      .round(3).to_string())

# the same indicators straight from arrays: one row per instrument
bands = ta.ma(close, 20, skip_nan=True) + 2 * np.array([[-1.0], [1.0]])[:, :, None] * ta.stddev(
    close, 20, skip_nan=True)

out = sys.argv[1] if len(sys.argv) > 1 else "demo.png"
try:
    import matplotlib
except ImportError:
    print("\n(matplotlib is not installed: no chart)")
    sys.exit(0)
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

k = tickers.index(last.index[0])
one = df[df["ticker"] == tickers[k]].sort_values("date")
fig, (ax1, ax2, ax3) = plt.subplots(3, 1, figsize=(10, 9), gridspec_kw={"height_ratios": [3, 1.2, 2.5]})
ax1.plot(days, close[k], color="#333", lw=1, label=f"{tickers[k]} close")
ax1.plot(one["date"], one["ma20"], color="#d0602a", lw=1.2, label="ma 20")
ax1.plot(one["date"], one["ma60"], color="#2a6fd0", lw=1.2, label="ma 60")
ax1.fill_between(days, bands[0, k], bands[1, k], color="#d0602a", alpha=0.12, label="ma 20 ± 2 stddev")
ax1.legend(loc="upper left", fontsize=8)
ax1.set_title(f"{tickers[k]}: the best 20-day return on the last day")
ax2.fill_between(one["date"], one["drawdown"], color="#a33", alpha=0.5)
ax2.set_ylabel("max drawdown\n(120 days)", fontsize=8)
ranks = df.pivot(index="ticker", columns="date", values="rank20").loc[tickers]
im = ax3.imshow(ranks.to_numpy(), aspect="auto", cmap="RdYlGn", interpolation="nearest",
                extent=(0, len(days), len(tickers), 0))
ax3.set_yticks(np.arange(len(tickers))[::5] + 0.5, tickers[::5], fontsize=7)
ax3.set_xlabel("trading day")
ax3.set_title("cross-sectional rank of the 20-day return (cc_rank)", fontsize=9)
fig.colorbar(im, ax=ax3, fraction=0.025)
fig.tight_layout()
fig.savefig(out, dpi=80)
print(f"\nchart written to {out}")

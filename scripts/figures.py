"""Draws the pictures of the docs (docs/images/*.png) with matplotlib from
what the functions compute."""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import quorbel.algo.ta as ta  # noqa: E402

IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"


def window_modes():
    x = np.array([3.0, 5.0, np.nan, 4.0, 6.0, 8.0, np.nan, np.nan, 7.0, 5.0, 6.0, 9.0])
    start = 2
    modes = [("default", {}), ("strict=True", {"strict": True}), ("skip_nan=True", {"skip_nan": True}),
             ("skip_nan=True, strict=True", {"skip_nan": True, "strict": True})]
    fig, axes = plt.subplots(len(modes), 1, figsize=(9, 7.5), sharex=True)
    t = np.arange(len(x))
    for ax, (label, kw) in zip(axes, modes):
        r = ta.ma(x, 3, start=start, **kw)
        ax.bar(t, np.nan_to_num(x), color=["#c8d3e0" if not np.isnan(v) else "white" for v in x],
               edgecolor="#5a6b80", width=0.7, label="input")
        for i in np.flatnonzero(np.isnan(x)):
            ax.text(i, 0.5, "NaN", ha="center", va="bottom", fontsize=8, color="#a33")
        ok = ~np.isnan(r)
        ax.plot(t[ok], r[ok], "o", color="#d0602a", label="ma(x, 3)")
        for i in np.flatnonzero(~ok):
            ax.plot(i, 10.5, "x", color="#999")
        ax.axvspan(-0.5, start - 0.5, color="#eee", zorder=0)
        ax.set_ylim(0, 11.5)
        ax.set_ylabel(label, rotation=0, ha="right", va="center", fontsize=9)
        ax.set_yticks([])
    fig.legend(*axes[0].get_legend_handles_labels(), loc="lower right", fontsize=8, ncol=2)
    axes[0].set_title("ma(x, 3, start=2) in the four window modes: dots are results, "
                      "crosses positions left NaN;\nthe grey band lies before start (read by the default "
                      "modes' first windows, never written)", fontsize=9)
    axes[-1].set_xticks(t)
    axes[-1].set_xlabel("position")
    fig.tight_layout()
    fig.savefig(IMAGES / "window-modes.png", dpi=90)


if __name__ == "__main__":
    IMAGES.mkdir(parents=True, exist_ok=True)
    window_modes()

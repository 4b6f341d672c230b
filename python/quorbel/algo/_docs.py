"""Docstrings of the returning functions, made from the extension's own
docstring, the signature, the window modes the function honours (found by
running it) and an example computed on the spot, so they cannot go stale."""

from __future__ import annotations

import numpy as np

from . import _algo
from ._signatures import BOOL, CROSS_SECTIONAL, EXACT_GRID, FLOAT, INT, PERIODS, REAL

_EXAMPLE = {
    FLOAT: ([1.0, 2.0, 4.0, 3.0, 5.0, 8.0], [2.0, 1.0, 3.0, 5.0, 4.0, 6.0], [1.0, 1.0, 2.0, 2.0, 1.0, 3.0]),
    BOOL: ([False, True, False, False, True, True],),
    PERIODS: ([1, 2, 3, 1, 2, 3],),
}
_SCALARS = {"m": 1, "k": 2, "bins": 3, "q": 0.5, "weight": 0.5, "amount": 5.0}

_KIND_TEXT = {
    FLOAT: "array-like of numbers",
    BOOL: "array-like of conditions (bool)",
    PERIODS: "array-like of whole periods >= 0, one per position",
    INT: "int >= 0",
    REAL: "float",
}

# What `periods` = 0 does, per function: the kind of behaviour (checked
# against the functions themselves by the tests) and the line for the docs.
CUMULATIVE, ALL_NAN, ERROR, OTHER = "cumulative", "all NaN", "error", "other"
_ALL_NAN = "periods=0 gives NaN at every position (no error)."
_PER_POSITION_NAN = "A period of 0 gives NaN at its position (no error)."
_FROM_START = ("periods=0 means a cumulative window: everything from `start` up to each position "
               "(strict has no effect).")
_FROM_FIRST = "A period of 0 means a cumulative window from the instrument's first position."
_TOO_SHORT = "periods=0 is an error (ValueError): periods must be at least 2."
PERIODS_ZERO = {
    "ma": (ALL_NAN, _ALL_NAN),
    "ma_v": (ALL_NAN, _PER_POSITION_NAN),
    "lwma": (ALL_NAN, _ALL_NAN),
    "lwma_v": (ALL_NAN, _PER_POSITION_NAN),
    "ema": (ERROR, "periods=0 is an error (ValueError): the smoothing factor 2 / (periods + 1) would exceed 1."),
    "ema_v": (OTHER, "A period of 0 gives its position a weight of 0: the average so far is carried "
                     "through unchanged."),
    "weighted_delay": (ALL_NAN, "periods=0 gives NaN everywhere, whatever `start` and `end` (no error)."),
    "sum": (CUMULATIVE, _FROM_START),
    "sumif": (CUMULATIVE, _FROM_START),
    "product": (CUMULATIVE, _FROM_START),
    "hhv": (CUMULATIVE, _FROM_START),
    "llv": (CUMULATIVE, _FROM_START),
    "hhvbars": (CUMULATIVE, _FROM_START),
    "llvbars": (CUMULATIVE, _FROM_START),
    "hhv_v": (CUMULATIVE, _FROM_FIRST),
    "llv_v": (CUMULATIVE, _FROM_FIRST),
    "hhvbars_v": (CUMULATIVE, _FROM_FIRST),
    "llvbars_v": (CUMULATIVE, _FROM_FIRST),
    "min_max_diff": (ALL_NAN, _ALL_NAN),
    "max_drawdown": (ERROR, "periods=0 is an error (ValueError): periods must be at least 1."),
    "var": (ALL_NAN, _ALL_NAN),
    "stddev": (ALL_NAN, _ALL_NAN),
    "zscore": (ALL_NAN, _ALL_NAN),
    "cov": (ALL_NAN, _ALL_NAN),
    "corr2": (ALL_NAN, _ALL_NAN),
    "regbeta": (ALL_NAN, _ALL_NAN),
    "regresi": (ALL_NAN, _ALL_NAN),
    "slope": (ALL_NAN, _ALL_NAN),
    "intercept": (ALL_NAN, _ALL_NAN),
    "corr": (ALL_NAN, _ALL_NAN),
    "skewness": (ALL_NAN, _ALL_NAN),
    "kurtosis": (ALL_NAN, _ALL_NAN),
    "moment": (ALL_NAN, _ALL_NAN),
    "entropy": (OTHER, "periods=0 is an empty window: 0 at every non-NaN position, NaN everywhere with "
                       "strict=True."),
    "beta": (ERROR, _TOO_SHORT),
    "alpha": (ERROR, _TOO_SHORT),
    "sharpe": (ERROR, _TOO_SHORT),
    "ref": (OTHER, "periods=0 is no shift: the result is the input."),
    "ref_v": (OTHER, "A period of 0 is no shift: the input's own value at that position."),
    "all": (CUMULATIVE, "periods=0 means a cumulative window from the instrument's first position "
                        "(strict has no effect)."),
    "any": (CUMULATIVE, "periods=0 means a cumulative window from the instrument's first position "
                        "(strict has no effect)."),
    "count": (CUMULATIVE, "periods=0 counts cumulatively from `start` (strict has no effect)."),
    "count_v": (CUMULATIVE, "A period of 0 counts cumulatively from the instrument's first position, "
                            "whatever `start` is."),
    "backset": (OTHER, "periods=0 marks nothing: the result is False everywhere."),
    "filter": (CUMULATIVE, "periods=0 keeps only the first signal: every later one falls within its reach."),
    "count_nans": (OTHER, "periods=0 is an empty window: 0 at every position, also with strict=True."),
    "rank": (OTHER, "periods=0 ranks each value alone: 1 at a number, 0 at NaN."),
    "quantile": (ALL_NAN, _ALL_NAN),
    "fret": (ALL_NAN, _ALL_NAN),
}


def _scalar(p):
    return _SCALARS.get(p.name, 3 if p.kind == INT else 0.5)


def _arguments(info, example):
    used = {FLOAT: 0, BOOL: 0, PERIODS: 0}
    out = []
    for p in info.sig.params:
        if p.is_array:
            choices = example[p.kind]
            out.append(choices[min(used[p.kind], len(choices) - 1)])
            used[p.kind] += 1
        else:
            out.append(_scalar(p))
    return out


def _varied_example(n):
    # irregular enough that every window mode shows where it matters
    t = np.arange(n)
    x = 50 + np.vstack([np.sin(t * 0.7), np.cos(t * 1.3), np.sin(t * 2.1 + 1)]) * [[3.0], [2.0], [1.0]]
    x[:, (t % 5 == 3) | (t % 11 == 7)] = np.nan
    return {FLOAT: tuple(x), BOOL: (np.sin(t * 1.7) > 0,), PERIODS: ((t * 7 % 5).astype(np.uint64),)}


def _modes(info):
    """Which of skip_nan and strict change this function's results."""
    from ._returning import run
    groups = 4 if info.name in EXACT_GRID else None
    args = _arguments(info, _varied_example(48))
    arrays = tuple(a for a, p in zip(args, info.sig.params) if p.is_array)
    scalars = tuple(a for a, p in zip(args, info.sig.params) if not p.is_array)
    results = {}
    try:
        for mode in ((False, False), (True, False), (False, True)):
            r = run(info, arrays, scalars, None, groups, None, None, *mode)
            results[mode] = np.asarray(r, dtype=np.float64)
    except Exception:  # pragma: no cover - documentation must never break the import
        return None
    same = lambda a, b: np.array_equal(a, b, equal_nan=True)  # noqa: E731
    return (not same(results[(False, False)], results[(True, False)]),
            not same(results[(False, False)], results[(False, True)]))


def _example(info):
    from ._returning import run
    args = _arguments(info, _EXAMPLE)
    arrays = tuple(a for a, p in zip(args, info.sig.params) if p.is_array)
    scalars = tuple(a for a, p in zip(args, info.sig.params) if not p.is_array)
    groups = 2 if info.name in EXACT_GRID else None
    try:
        r = np.asarray(run(info, arrays, scalars, None, groups, None, None, False, False))
    except Exception as e:  # pragma: no cover
        return None, str(e)
    call = ", ".join(repr(a) for a in args) + (f", groups={groups}" if groups else "")
    return f">>> ta.{info.name}({call})", repr(r if r.dtype == np.bool_ else np.round(r, 4))


def docstring(info) -> str:
    lines = [(_algo_doc(info.name) or info.name).strip(), ""]
    lines.append("Parameters")
    lines.append("----------")
    for p in info.sig.params:
        lines.append(f"{p.name} : {_KIND_TEXT[p.kind]}")
    lines.append("out, groups, start, end, skip_nan, strict : per-call settings (see quorbel.algo.ta)")
    lines.append("")
    lines.append("Returns")
    lines.append("-------")
    kind = "bool conditions" if info.bool_result else "floats of the inputs' width (float64 or float32)"
    lines.append(f"The result, {kind}, in the container of the first input (array, pandas or polars Series).")
    lines.append("")
    lines.append("Notes")
    lines.append("-----")
    if info.name in CROSS_SECTIONAL:
        lines.append("Cross-sectional: computed across the instruments at each time step, on a grid of "
                     "`groups` instruments x equal numbers of time steps (one row per instrument in 2-D).")
    elif info.name in EXACT_GRID:
        lines.append("The input must be an exact grid of `groups` instruments of equal length.")
    if info.name in PERIODS_ZERO:
        lines.append(PERIODS_ZERO[info.name][1])
    modes = _modes(info)
    if modes is not None:
        skip, strict = modes
        lines.append("Window modes: " + ("skip_nan=True forms each window from the last values that are not "
                                         "NaN" if skip else "skip_nan has no effect") + "; " +
                     ("strict=True gives a value only for complete windows" if strict else
                      "strict has no effect") + ".")
    lines.append("NaN marks a missing value in inputs and results; positions without a result are NaN"
                 + (" (False for conditions)." if info.bool_result else "."))
    call, shown = _example(info)
    if call:
        lines += ["", "Examples", "--------", call, shown]
    return "\n".join(lines)


def _algo_doc(name):
    return getattr(_algo, name).__doc__

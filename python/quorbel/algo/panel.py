"""Indicators per instrument on long tables: one row per (instrument, time).

    >>> from quorbel.algo import panel
    >>> df["ma20"] = panel.apply(df, "ma", "close", 20, by="ticker", time="date")

:func:`apply` takes a pandas or polars DataFrame, computes a function of
:mod:`quorbel.algo.ta` for every instrument in time order and gives the
result back aligned to the frame's own rows (a pandas Series with the
frame's index, or a polars Series in row order), whatever order the rows
come in.

- Per-instrument functions (moving averages, rolling statistics, signals,
  ...) see each instrument's rows sorted by time. Instruments of unequal
  length are fine: they are computed as independent series in parallel.
- Cross-sectional functions (``cc_rank``, ``cc_zscore``, ``bins``,
  ``group_rank``, ``group_zscore``, ``neutralize``) and the price-adjustment
  functions need every instrument on one time grid: the table is laid out
  as instruments x the union of all time stamps, and a bar an instrument
  lacks is NaN there (so it takes no part in a cross-section). Their results
  are read back for the rows that exist.

Rows with a missing instrument key (None, NaN, null) or a missing time
(NaT, NaN, null) belong to no instrument's series: they are left out of the
computation and get NaN in the result (null in a polars result; pandas
gives ``<NA>`` for a condition result with such rows). Rows with the same
(instrument, time) are an error, as is a frame without the named columns.
"""

from __future__ import annotations

import numpy as np

from . import ta as _ta
from ._returning import check_flags
from ._signatures import EXACT_GRID, FLOAT

__all__ = ["apply"]


def _is_polars(frame) -> bool:
    return type(frame).__module__.startswith("polars")


def _column(frame, name, what, extension=False):
    if _is_polars(frame):
        if name not in frame.columns:
            raise ValueError(f"panel: {what} column {name!r} is not in the frame")
        return frame.get_column(name).to_numpy()
    if name in frame.columns:
        col = frame[name]
    elif name in (frame.index.names or ()):
        col = frame.index.get_level_values(name)
    else:
        raise ValueError(f"panel: {what} column {name!r} is not in the frame")
    if isinstance(col.dtype, np.dtype):
        return col.to_numpy()
    if extension:
        return col.array
    if what != "value":
        return np.asarray(col)
    try:
        return col.to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        raise TypeError(f"panel.apply: column {name!r} does not hold numbers") from None


def _codes(frame, by):
    """Dense instrument codes, one per row, their count, and which rows have
    no instrument (None where every row has one). Where each instrument's
    rows are already together (the usual layout) the codes number the runs,
    found by comparing neighbours: far cheaper than hashing every key. A
    missing key never equals its neighbours (NaN equals nothing), so it
    starts a run of its own and only the runs' first keys need a look."""
    if _is_polars(frame):
        key = frame.get_column(by) if by in frame.columns else None
        if key is None:
            raise ValueError(f"panel: instrument column {by!r} is not in the frame")
        missing = _polars_missing(key)
        if missing is not None:
            return None, 0, missing
        runs = key.rle_id().to_numpy()
        count = int(runs[-1]) + 1 if len(runs) else 0
        unique = key.n_unique()
        if count == unique:
            return runs, count, None
        # hashed codes (sorting strings would cost far more)
        import polars as pl
        codes = key.cast(pl.String).cast(pl.Categorical).to_physical().to_numpy().astype(np.int64)
        if int(codes.max()) + 1 != unique:  # a global string cache leaves gaps
            codes = np.unique(codes, return_inverse=True)[1]
        return codes, unique, None
    import pandas as pd
    col = frame[by] if by in frame.columns else None
    if col is not None and getattr(col.dtype, "name", "") == "category":
        keys = col.cat.codes.to_numpy()
        missing = keys < 0
        if missing.any():
            return None, 0, missing
    else:
        keys = _column(frame, by, "instrument", extension=True)
    if len(keys) == 0:
        return np.zeros(0, np.int64), 0, None
    if isinstance(keys.dtype, np.dtype):
        change = keys[1:] != keys[:-1]
    else:
        # compared in the column's own storage: turning Arrow-backed strings
        # into Python objects would cost more than the whole computation
        change = keys[1:] != keys[:-1]
        if not isinstance(change, np.ndarray):
            change = change.to_numpy(dtype=bool, na_value=True)
    starts = np.flatnonzero(change) + 1
    heads = keys[np.concatenate(([0], starts))]
    # rows in no particular order make runs of about one row: hash them instead
    if 4 * len(heads) <= len(keys):
        if pd.isna(heads).any():
            return None, 0, np.asarray(pd.isna(keys), dtype=bool)
        if len(set(heads.tolist())) == len(heads):
            runs = np.zeros(len(keys), np.int64)
            runs[starts] = 1
            return np.cumsum(runs, out=runs), len(heads), None
    codes, uniques = pd.factorize(keys)
    missing = codes < 0
    return codes, len(uniques), (missing if missing.any() else None)


def _polars_missing(col):
    """Which rows of a polars column are null (or NaN), or None where none is."""
    nan = col.dtype.is_float() and bool(col.is_nan().any())
    if not col.null_count() and not nan:
        return None
    miss = col.is_null()
    if nan:
        miss = miss | col.is_nan().fill_null(False)
    return miss.to_numpy()


def _time_missing(frame, time):
    """Which rows have no time, or None where every row has one."""
    if _is_polars(frame):
        if time not in frame.columns:
            raise ValueError(f"panel: time column {time!r} is not in the frame")
        return _polars_missing(frame.get_column(time))
    t = np.asarray(_column(frame, time, "time"))
    if t.dtype.kind in "mM":
        miss = np.isnat(t)
    elif t.dtype.kind in "fc":
        miss = np.isnan(t)
    elif t.dtype.kind == "O":
        import pandas as pd
        miss = np.asarray(pd.isna(t), dtype=bool)
    else:
        return None
    return miss if miss.any() else None


def _time_key(frame, time):
    if _is_polars(frame):
        if time not in frame.columns:
            raise ValueError(f"panel: time column {time!r} is not in the frame")
        t = frame.get_column(time).to_physical().to_numpy()
    else:
        t = np.asarray(_column(frame, time, "time"))
    if t.dtype.kind in "mM":
        return t.view(np.int64)
    return t


def _layout(frame, by, time, inst, count):
    """Instrument codes, their count, the time keys, the row order that sorts
    the table by (instrument, time), or None where it already is, and the
    instruments' lengths."""
    t = _time_key(frame, time)
    # sorted means: codes never fall, and where time does not rise the code
    # does (a handful of places); two passes over the rows instead of five
    stuck = np.flatnonzero(~(t[1:] > t[:-1]))
    order = None
    if not ((inst[1:] >= inst[:-1]).all() and (inst[stuck + 1] > inst[stuck]).all()):
        order = _sort_order(frame, by, time, inst, count, t)
        inst = inst[order]
        t = t[order]
        dup = (inst[1:] == inst[:-1]) & (t[1:] == t[:-1])
        if dup.any():
            row = int(order[int(np.argmax(dup)) + 1])
            raise ValueError(f"panel: more than one row for instrument {_cell(frame, by, row)!r} "
                             f"at time {_cell(frame, time, row)!r}")
    lengths = np.bincount(inst, minlength=count)
    return inst, count, t, order, lengths


def _sort_order(frame, by, time, inst, count, t):
    """The row order by (instrument, time), stable."""
    try:
        import pandas as pd
        tcodes, steps = pd.factorize(t, sort=True)
    except ImportError:
        steps, tcodes = np.unique(t, return_inverse=True)
    if count <= 1 << 16 and len(steps) <= 1 << 16:
        # two stable passes of NumPy's radix sort on 16-bit codes: O(n)
        by_time = np.argsort(tcodes.astype(np.uint16), kind="stable")
        return by_time[np.argsort(inst[by_time].astype(np.uint16), kind="stable")]
    return np.lexsort((t, inst))


def _cell(frame, column, row):
    if _is_polars(frame):
        return frame.get_column(column)[row]
    return _column(frame, column, "")[row]


def _function(func):
    name = func if isinstance(func, str) else getattr(func, "__name__", None)
    sig = None
    if name is not None:
        try:
            getattr(_ta, name)
            sig = _ta._SIGNATURES[name]
        except (AttributeError, KeyError):
            sig = None
    if sig is None:
        raise ValueError(f"panel: {func!r} is not a function of quorbel.algo")
    return name, sig


def apply(frame, func, *args, by, time, name=None, start=None, end=None, skip_nan=False, strict=False):
    """Computes ``func`` per instrument of a long table, in time order.

    ``func`` is a function of :mod:`quorbel.algo.ta` or its name. ``args``
    are its arguments without the result: a column name (or an array with one
    value per row) for every array argument, a value for every parameter.
    ``by`` names the instrument column and ``time`` the time column (index
    levels of a pandas frame work too). ``start``, ``end``, ``skip_nan`` and
    ``strict`` are the usual per-call settings, applied to each instrument.

    Returns the result aligned to the frame's rows: a pandas Series with the
    frame's index, or a polars Series, named ``name`` (default: the
    function's name). It has the frame's row count and order.

    Rows with a missing instrument key (None, NaN, null) or a missing time
    (NaT, NaN, null) are left out of the computation, as pandas' groupby
    leaves out missing keys; their result is NaN (null in a polars Series;
    ``<NA>`` in pandas' nullable ``boolean`` dtype for a condition result).
    """
    if not (_is_polars(frame) and hasattr(frame, "height")) and not hasattr(frame, "index"):
        raise TypeError(f"panel.apply: frame: expected a pandas or polars DataFrame, got {type(frame).__name__}"
                        + (" (collect() a LazyFrame first)" if type(frame).__name__ == "LazyFrame" else ""))
    fname, sig = _function(func)
    check_flags("panel.apply", skip_nan, strict)
    fn = getattr(_ta, fname)
    params = sig.params
    if len(args) != len(params):
        wanted = ", ".join(p.name for p in params)
        raise TypeError(f"panel.apply: {fname} takes ({wanted}), got {len(args)} argument(s)")
    n = frame.height if _is_polars(frame) else len(frame)
    inst, count, no_key = _codes(frame, by)
    no_time = _time_missing(frame, time)
    if no_key is not None or no_time is not None:
        present = ~no_key if no_time is None else ~no_time if no_key is None else ~(no_key | no_time)
        return _apply_present(frame, present, fname, sig, args, by, time, name, start, end, skip_nan, strict)
    inst, count, t, order, lengths = _layout(frame, by, time, inst, count)

    values = []
    for p, a in zip(params, args):
        if not p.is_array:
            values.append(a)
            continue
        col = _column(frame, a, "value") if isinstance(a, str) else np.asarray(a)
        if len(col) != n:
            raise ValueError(f"panel.apply: {p.name} has {len(col)} values, the frame {n} rows")
        if p.kind == FLOAT and col.dtype.kind not in "f":
            try:
                col = col.astype(np.float64)
            except (TypeError, ValueError):
                raise TypeError(f"panel.apply: {p.name}: column {a!r} does not hold numbers") from None
        values.append(col if order is None else col[order])
    settings = dict(start=start, end=end, skip_nan=skip_nan, strict=strict)
    arrays = [(i, v) for i, (p, v) in enumerate(zip(params, values)) if p.is_array]

    if n == 0:
        r = np.empty(0)
    elif fname in EXACT_GRID and not (lengths == lengths[0]).all():
        r = _on_grid(fn, params, values, arrays, inst, count, t, settings)
    elif (lengths == lengths[0]).all():
        r = np.asarray(fn(*values, groups=count, **settings))
    else:
        bounds = np.cumsum(lengths)[:-1]
        batch = list(values)
        for i, v in arrays:
            batch[i] = np.split(v, bounds)
        r = np.concatenate(fn(*batch, **settings))

    if order is not None:
        back = np.empty_like(r)
        back[order] = r
        r = back
    label = name or fname
    if _is_polars(frame):
        import polars as pl
        return pl.Series(label, r)
    import pandas as pd
    # r is ours alone: no need for pandas to copy it
    return pd.Series(r, index=frame.index, name=label, copy=False)


def _pl_mask(mask):
    import polars as pl
    return pl.Series(mask, dtype=pl.Boolean)


def _apply_present(frame, present, fname, sig, args, by, time, name, start, end, skip_nan, strict):
    """Computes on the rows that have an instrument and a time; the others
    get a missing value in the result."""
    n = len(present)
    rows = np.flatnonzero(present)
    sub = frame.filter(_pl_mask(present)) if _is_polars(frame) else frame.iloc[rows]
    sub_args = []
    for p, a in zip(sig.params, args):
        if p.is_array and not isinstance(a, str):
            col = np.asarray(a)
            if len(col) != n:
                raise ValueError(f"panel.apply: {p.name} has {len(col)} values, the frame {n} rows")
            a = col[rows]
        sub_args.append(a)
    got = apply(sub, fname, *sub_args, by=by, time=time, name=name, start=start, end=end, skip_nan=skip_nan,
                strict=strict)
    label = got.name
    if _is_polars(frame):
        import polars as pl
        # scatter the computed rows back; the others stay null
        index = np.full(n, -1, np.int64)
        index[rows] = np.arange(len(rows))
        idx = pl.Series(index).set(_pl_mask(~present), None)
        return got.gather(idx).alias(label)
    import pandas as pd
    values = got.to_numpy()
    if values.dtype == np.bool_:
        out = pd.array(np.zeros(n, bool), dtype="boolean")
        out[:] = pd.NA
        out[rows] = values
        return pd.Series(out, index=frame.index, name=label)
    out = np.full(n, np.nan, values.dtype)
    out[rows] = values
    return pd.Series(out, index=frame.index, name=label, copy=False)


def _on_grid(fn, params, values, arrays, inst, count, t, settings):
    """Lays the rows out as instruments x all time stamps (missing bars NaN,
    or False for conditions), computes there and reads back the rows."""
    steps, tcodes = np.unique(t, return_inverse=True)
    width = len(steps)
    grid_values = list(values)
    for i, v in arrays:
        kind = v.dtype.kind
        fill = False if kind == "b" else 0 if kind in "iu" else np.nan
        g = np.full((count, width), fill, dtype=v.dtype)
        g[inst, tcodes] = v
        grid_values[i] = g
    r = np.asarray(fn(*grid_values, **settings))
    return r[inst, tcodes]

"""The machinery behind the returning functions of :mod:`quorbel.algo.ta`:
converting array-likes, checking the layout, allocating the result, applying
the per-call settings and giving the result back in the caller's container."""

from __future__ import annotations

import numpy as np

from . import _algo, _settings
from ._signatures import (BOOL, EXACT_GRID, FLOAT, FLOAT64_ONLY, LEAVES_POSITIONS, PERIODS, Signature)

_F64 = np.dtype(np.float64)
_F32 = np.dtype(np.float32)
_BOOLD = np.dtype(np.bool_)
_U64 = np.dtype(np.uint64)
_EXACT_INT = 2**53  # integers up to this size convert to float64 exactly

# Functions whose extension call takes no list batches.
_NO_LISTS = FLOAT64_ONLY | {"scan_add", "scan_mul", "sumif", "bw_split", "fw_split", "bw_split_factor",
                            "fw_split_factor", "fret"}


class Spec:
    """One function: its extension function and signature, prepared once."""

    __slots__ = ("name", "fn", "sig", "kinds", "names", "bool_result", "float64_only", "fill", "grid", "lists")

    def __init__(self, sig: Signature):
        self.name = sig.name
        self.fn = getattr(_algo, sig.name)
        self.sig = sig
        self.kinds = tuple(p.kind for p in sig.arrays)
        self.names = tuple(p.name for p in sig.arrays)
        self.bool_result = sig.result == BOOL
        self.float64_only = sig.name in FLOAT64_ONLY
        self.fill = sig.name in LEAVES_POSITIONS
        self.grid = sig.name in EXACT_GRID
        self.lists = sig.name not in _NO_LISTS


# --- containers -------------------------------------------------------------

class _Wrap:
    """How to give a result back in the container of the caller's input."""

    __slots__ = ("kind", "index", "name", "columns", "shape")

    def __init__(self, kind, index=None, name=None, columns=None, shape=None):
        self.kind, self.index, self.name, self.columns, self.shape = kind, index, name, columns, shape

    def __call__(self, r):
        if self.kind == "pandas":
            import pandas as pd
            return pd.Series(r, index=self.index, name=self.name, copy=False)
        if self.kind == "pandas-frame":
            import pandas as pd
            return pd.DataFrame(r.reshape(self.shape).T, index=self.index, columns=self.columns, copy=False)
        if self.kind == "polars":
            import polars as pl
            return pl.Series(self.name, r)
        if self.kind == "polars-frame":
            import polars as pl
            grid = r.reshape(self.shape)
            return pl.DataFrame({c: grid[i] for i, c in enumerate(self.columns)})
        return r.reshape(self.shape)


def _what(obj) -> str:
    t = type(obj)
    if isinstance(obj, np.ndarray):
        return f"a {obj.ndim}-D array of {obj.dtype}"
    return f"{t.__module__}.{t.__qualname__}" if t.__module__ not in ("builtins",) else t.__qualname__


def _unpack(info: Spec, pname: str, obj):
    """The NumPy array behind `obj` and how to wrap a result like it."""
    if type(obj) is np.ndarray:
        return obj, None
    mod = type(obj).__module__
    if mod.startswith("pandas"):
        import pandas as pd
        if isinstance(obj, pd.Series):
            if isinstance(obj.dtype, np.dtype):
                a = obj.to_numpy()
            elif info.kinds[info.names.index(pname)] == FLOAT:
                a = obj.to_numpy(dtype=np.float64, na_value=np.nan)
            else:
                a = obj.to_numpy()
            return a, _Wrap("pandas", index=obj.index, name=obj.name)
        if isinstance(obj, pd.DataFrame):
            # a wide frame: rows are time steps, columns instruments
            return (np.ascontiguousarray(obj.to_numpy().T),
                    _Wrap("pandas-frame", index=obj.index, columns=obj.columns, shape=(obj.shape[1], obj.shape[0])))
    if mod.startswith("polars"):
        import polars as pl
        if isinstance(obj, pl.Series):
            return obj.to_numpy(), _Wrap("polars", name=obj.name)
        if isinstance(obj, pl.DataFrame):
            return (np.ascontiguousarray(obj.to_numpy().T),
                    _Wrap("polars-frame", columns=obj.columns, shape=(obj.width, obj.height)))
    if isinstance(obj, np.ndarray) or isinstance(obj, (list, tuple)) or hasattr(obj, "__array__"):
        try:
            return np.asarray(obj), None
        except (TypeError, ValueError):
            pass
    raise TypeError(f"{info.name}(): {pname}: expected an array-like (NumPy array, list, pandas or polars "
                    f"Series), got {_what(obj)}")


def _bad_dtype(info, pname, a, expected):
    return TypeError(f"{info.name}(): {pname}: expected {expected}, got {_what(a)}")


def _as_float(info: Spec, pname: str, a: np.ndarray) -> np.ndarray:
    dt = a.dtype
    if dt is _F64 or dt is _F32:
        return a
    k = dt.kind
    if k == "f":
        if dt.itemsize <= 4:
            return a.astype(_F32)
        b = a.astype(_F64)
        if dt.itemsize > 8 and not np.array_equal(b.astype(dt), a, equal_nan=True):
            raise TypeError(f"{info.name}(): {pname}: {dt} values do not fit float64 exactly")
        return b
    if k == "b" or (k in "iu" and dt.itemsize <= 4):
        return a.astype(_F64)
    if k in "iu":
        if a.size and (int(a.max()) > _EXACT_INT or (k == "i" and int(a.min()) < -_EXACT_INT)):
            raise TypeError(f"{info.name}(): {pname}: integers beyond 2**53 do not convert to float64 exactly")
        return a.astype(_F64)
    if k == "O":
        try:
            return a.astype(_F64)
        except (TypeError, ValueError):
            pass
    raise _bad_dtype(info, pname, a, "numbers (float, int or bool)")


def _as_bool(info: Spec, pname: str, a: np.ndarray) -> np.ndarray:
    dt = a.dtype
    if dt is _BOOLD:
        return a
    if dt.kind in "iuf" and ((a == 0) | (a == 1)).all():
        return a.astype(_BOOLD)
    if dt.kind == "O":
        try:
            b = a.astype(_BOOLD)
            if np.array_equal(b, a):
                return b
        except (TypeError, ValueError):
            pass
    raise _bad_dtype(info, pname, a, "conditions (bool, or 0/1 values)")


def _as_periods(info: Spec, pname: str, a: np.ndarray) -> np.ndarray:
    dt = a.dtype
    if dt is _U64:
        return a
    if dt.kind == "u" or dt.kind == "b":
        return a.astype(_U64)
    if dt.kind == "i":
        if a.size and int(a.min()) < 0:
            raise ValueError(f"{info.name}(): {pname}: periods must not be negative")
        return a.astype(_U64)
    if dt.kind == "f":
        ok = np.isfinite(a) & (a >= 0) & (a == np.floor(a))
        if ok.all():
            return a.astype(_U64)
    raise _bad_dtype(info, pname, a, "whole non-negative periods (an integer array)")


_CONVERT = {FLOAT: _as_float, BOOL: _as_bool, PERIODS: _as_periods}


# --- one call ---------------------------------------------------------------

def _flag(info, pname, value):
    # truthiness would read "no" or None as a choice; only a real bool is one
    if type(value) is bool or type(value) is np.bool_:
        return bool(value)
    raise TypeError(f"{info.name}(): {pname}: expected True or False, got {value!r} ({_what(value)})")


def check_flags(owner, skip_nan, strict):
    """The same check for the layers that call the returning functions later
    (or not at all, on an empty table): refuse a bad setting up front."""
    for pname, value in (("skip_nan", skip_nan), ("strict", strict)):
        if type(value) is not bool and type(value) is not np.bool_:
            raise TypeError(f"{owner}: {pname}: expected True or False, got {value!r} ({_what(value)})")


def _settings_args(info, groups, start, end, skip_nan, strict):
    flags = (1 if _flag(info, "skip_nan", skip_nan) else 0) | (2 if _flag(info, "strict", strict) else 0)
    return (0 if start is None else start, 0 if end is None else end, groups, flags)


def _check_same_index(info, wraps):
    """Series must share their index, wide frames their index and columns:
    values are paired by position, so different labels would pair the wrong
    rows or instruments without a word."""
    first = {}
    for pname, w in wraps:
        if w is None or w.kind == "array":
            continue
        seen = first.setdefault(w.kind, (pname, w))
        if seen[1] is w:
            continue
        other, v = seen
        if w.kind in ("pandas", "pandas-frame") and w.index is not v.index and not w.index.equals(v.index):
            raise ValueError(f"{info.name}(): {other} and {pname} have different indexes; align them first "
                             f"(for example with {'Series' if w.kind == 'pandas' else 'DataFrame'}.align)")
        if w.kind == "pandas-frame" and w.columns is not v.columns and not w.columns.equals(v.columns):
            raise ValueError(f"{info.name}(): {other} and {pname} have different columns (instruments); align "
                             "them first (for example with DataFrame.align)")
        if w.kind == "polars-frame" and list(w.columns) != list(v.columns):
            raise ValueError(f"{info.name}(): {other} and {pname} have different columns (instruments); select "
                             "the same columns in the same order first")


def _check_time_order(info, wrap, groups):
    if wrap is None or wrap.kind != "pandas" or groups > 1:
        return
    index = wrap.index
    if getattr(index, "inferred_type", "") in ("datetime64", "date", "period") or \
            index.dtype.kind == "M":
        if not index.is_monotonic_increasing:
            raise ValueError(f"{info.name}(): the series' time index is not sorted; sort it first "
                             "(Series.sort_index())")


def _prepare(info: Spec, values, groups):
    """Converts the array arguments; returns (flat arrays, n, groups, wrap,
    the result's shape)."""
    wraps = []
    arrays = []
    for pname, kind, obj in zip(info.names, info.kinds, values):
        a, w = _unpack(info, pname, obj)
        wraps.append((pname, w))
        arrays.append(_CONVERT[kind](info, pname, a))
    # one float width for all float arguments
    floats = [i for i, k in enumerate(info.kinds) if k == FLOAT]
    if floats:
        width = _F64 if info.float64_only or any(arrays[i].dtype is not _F32 for i in floats) else _F32
        for i in floats:
            if arrays[i].dtype is not width:
                arrays[i] = arrays[i].astype(width)
    first = arrays[0]
    shape = first.shape
    for (pname, _), a in zip(wraps, arrays):
        if a.ndim not in (1, 2):
            raise ValueError(f"{info.name}(): {pname}: expected a 1-D series or a 2-D panel (instruments x time), "
                             f"got {a.ndim} dimensions")
        if a.shape != shape:
            raise ValueError(f"{info.name}(): {info.names[0]} has shape {shape} but {pname} has shape {a.shape}")
    if len(shape) == 2:
        rows = shape[0]
        if groups is not None and groups != rows and rows > 0:
            raise ValueError(f"{info.name}(): a 2-D panel holds one instrument per row ({rows}); "
                             f"groups={groups} contradicts it")
        groups = rows
    n = first.size
    if groups is None:
        groups = 1
    elif type(groups) is not int:
        try:
            import operator
            groups = operator.index(groups)
        except TypeError:
            raise TypeError(f"{info.name}(): groups: expected an integer, got {_what(groups)}") from None
    if groups < 0:
        raise ValueError(f"{info.name}(): groups must not be negative, got {groups}")
    if groups > 1 and n % groups:
        raise ValueError(f"{info.name}(): {n} values cannot hold {groups} instruments of equal length; for "
                         "instruments of unequal length use quorbel.algo.panel or pass a list of series")
    # arrays received over a network (Dask workers) may be misaligned, which the extension refuses
    arrays = [a if a.flags.c_contiguous and a.flags.aligned else np.require(a, requirements="CA") for a in arrays]
    if len(shape) == 2:
        arrays = [a.reshape(-1) for a in arrays]
    _check_same_index(info, wraps)
    wrap = next((w for _, w in wraps if w is not None), None)
    _check_time_order(info, wrap, groups)
    if wrap is None and len(shape) == 2:
        wrap = _Wrap("array", shape=shape)
    if wrap is not None and wrap.shape is not None:
        shape = wrap.shape
    return arrays, n, groups, wrap, shape


def _result(info: Spec, out, n, like, shape):
    dtype = _BOOLD if info.bool_result else like
    if out is None:
        if info.bool_result:
            return np.zeros(n, dtype)
        return np.full(n, np.nan, dtype) if info.fill else np.empty(n, dtype)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{info.name}(): out: expected a NumPy array, got {_what(out)}")
    if out.dtype != dtype:
        raise TypeError(f"{info.name}(): out: expected dtype {dtype}, got {out.dtype}")
    if out.size != n or (out.ndim == 2 and out.shape != shape):
        raise ValueError(f"{info.name}(): out has shape {out.shape}, the result needs {shape}")
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError(f"{info.name}(): out must be a writeable, contiguous array")
    return out.reshape(-1)


def _float_width(info, arrays):
    for kind, a in zip(info.kinds, arrays):
        if kind == FLOAT:
            return a.dtype
    return _F64


def run(info: Spec, values, scalars, out, groups, start, end, skip_nan, strict):
    _flag(info, "skip_nan", skip_nan)
    _flag(info, "strict", strict)
    first = values[0]
    if type(first) is list and first and not isinstance(first[0], (int, float, bool, np.number, np.bool_)):
        return _run_batch(info, values, scalars, out, groups, start, end, skip_nan, strict)
    arrays, n, groups, wrap, shape = _prepare(info, values, groups)
    r = _result(info, out, n, _float_width(info, arrays), shape)
    ctx = _settings_args(info, groups, start, end, skip_nan, strict)
    _settings.call(info.fn, (r, *arrays, *scalars), *ctx)
    if out is not None:
        r = out
    return r if wrap is None else wrap(r)


def _run_batch(info: Spec, values, scalars, out, groups, start, end, skip_nan, strict):
    """Independent series of any lengths: one result each, computed in parallel."""
    count = len(values[0])
    for pname, v in zip(info.names, values):
        if type(v) is not list or len(v) != count:
            raise ValueError(f"{info.name}(): with a list of series every array argument must be a list of "
                             f"{count} series; {pname} is {_what(v)}")
    if out is not None:
        raise ValueError(f"{info.name}(): out= is not supported with a list of series")
    problems = [_prepare(info, items, groups) for items in zip(*values)]
    widths = {_float_width(info, p[0]) for p in problems}
    if len(widths) > 1:  # one float width for the whole batch
        problems = [([a.astype(_F64) if k == FLOAT else a for k, a in zip(info.kinds, p[0])], *p[1:])
                    for p in problems]
    results = [_result(info, None, p[1], _float_width(info, p[0]), (p[1],)) for p in problems]
    by_groups = {}
    for k, p in enumerate(problems):
        by_groups.setdefault(p[2], []).append(k)
    for g, ks in by_groups.items():
        ctx = _settings_args(info, g, start, end, skip_nan, strict)
        if info.lists:
            args = ([results[k] for k in ks], *([problems[k][0][i] for k in ks] for i in range(len(info.kinds))))
            _settings.call(info.fn, (*args, *scalars), *ctx)
        else:
            for k in ks:
                _settings.call(info.fn, (results[k], *problems[k][0], *scalars), *ctx)
    return [r if p[3] is None else p[3](r) for r, p in zip(results, problems)]


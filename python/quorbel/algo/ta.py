"""Returning functions: every indicator of quorbel.algo as a function that
takes array-likes and gives its result back.

    >>> import quorbel.algo.ta as ta
    >>> ta.ma([1.0, 2.0, 4.0, 8.0], 2)
    array([1. , 1.5, 3. , 6. ])

Each function takes the inputs of its in-place twin in :mod:`quorbel.algo`
(without the result ``r``) and these keyword-only settings, which apply to
that call only: several threads may call returning functions with different
settings at once. (An in-place function of :mod:`quorbel.algo` called on
another thread while a returning call runs may see that call's settings: in
threaded code, use one face or the other.)

``groups``
    How many instruments the input holds back to back (equal lengths). A 2-D
    input holds one instrument per row and needs no ``groups``. For
    instruments of unequal length pass a list of series, or use
    :mod:`quorbel.algo.panel`.
``start``, ``end``
    The range of each instrument's series to compute (negative values count
    from the end; ``end=0`` means the end; a ``start`` past the end still
    computes the last position). Positions outside get NaN.
``skip_nan``
    Form windows from the last ``periods`` non-NaN values instead of the last
    ``periods`` positions (True or False; anything else is a TypeError).
``strict``
    Only complete windows give a value (True or False).
``out``
    A preallocated result array to write into (and return).

Inputs may be NumPy arrays of any float, int or bool dtype (converted where
that is exact), lists, pandas or polars Series (the result is a Series with
the same index or name), wide DataFrames (one column per instrument) and
2-D arrays (one row per instrument). float32 inputs give float32 results.
"""

import numpy as _np

from . import _settings
from ._returning import Spec as _Spec, run as _run
from ._signatures import read as _read
from . import _docs

__all__: list[str] = []

_SETTINGS = "out=None, groups=None, start=None, end=None, skip_nan=False, strict=False"


def _fast_path(info):
    """Source of the common case, checked inline: plain 1-D contiguous arrays of
    the right dtypes and one length, no `out`, no `groups`."""
    arrays = info.sig.arrays
    floats = [p.name for p in arrays if p.kind == "float"]
    types = " and ".join(f"type({p.name}) is _nd" for p in arrays)
    conds = [f"{p.name}.ndim == 1 and {p.name}.flags.c_contiguous and {p.name}.flags.aligned" for p in arrays]
    if floats:
        allowed = "_w is _F64" if info.float64_only else "(_w is _F64 or _w is _F32)"
        conds.append(allowed)
        conds += [f"{name}.dtype is _w" for name in floats[1:]]
    conds += [f"{p.name}.dtype is _B" for p in arrays if p.kind == "bool"]
    conds += [f"{p.name}.dtype is _U64" for p in arrays if p.kind == "periods"]
    first = arrays[0].name
    conds += [f"{p.name}.shape == {first}.shape" for p in arrays[1:]]
    if info.bool_result:
        alloc = f"_zeros({first}.shape[0], _B)"
    elif info.fill:
        alloc = f"_full({first}.shape[0], _nan, _w)"
    else:
        alloc = f"_empty({first}.shape[0], _w)"
    width = f"        _w = {floats[0]}.dtype\n" if floats else "        _w = _F64\n"
    args = ", ".join(p.name for p in info.sig.params)
    # plain bools only: anything else takes the general path, which checks it
    return (f"    if out is None and groups is None and skip_nan.__class__ is _bool and strict.__class__ is _bool "
            f"and {types}:\n"
            f"{width}"
            f"        if {' and '.join(conds)}:\n"
            f"            _r = {alloc}\n"
            f"            _call(_fn, (_r, {args}), start or 0, end or 0, 0, (skip_nan and 1) | (strict and 2))\n"
            f"            return _r\n")


def _define(sig):
    info = _Spec(sig)
    params = ", ".join(p.name for p in sig.params)
    arrays = ", ".join(p.name for p in sig.arrays) + ","
    scalars = "".join(p.name + ", " for p in sig.scalars)
    source = (f"def {sig.name}({params}, *, {_SETTINGS}):\n" + _fast_path(info) +
              f"    return _run(_info, ({arrays}), ({scalars}), out, groups, start, end, skip_nan, strict)\n")
    namespace = {"_run": _run, "_info": info, "_fn": info.fn, "_call": _settings.call, "_nd": _np.ndarray,
                 "_F64": _np.dtype(_np.float64), "_F32": _np.dtype(_np.float32), "_B": _np.dtype(_np.bool_),
                 "_U64": _np.dtype(_np.uint64), "_empty": _np.empty, "_zeros": _np.zeros, "_full": _np.full,
                 "_nan": _np.nan, "_bool": bool}
    exec(source, namespace)  # a real signature for help(), inspect and fast argument binding
    fn = namespace[sig.name]
    fn.__module__ = __name__
    fn.__qualname__ = sig.name
    fn.__doc__ = _docs.docstring(info)
    return fn


_SIGNATURES = _read()
__all__ += list(_SIGNATURES)


def __getattr__(name):
    # a function is made on first use: its docstring runs it once
    sig = _SIGNATURES.get(name)
    if sig is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    fn = globals()[name] = _define(sig)
    return fn


def __dir__():
    return sorted(set(globals()) | set(__all__))

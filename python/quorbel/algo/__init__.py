"""Grouped rolling-window indicators over NumPy arrays.

Two faces of the same functions:

- :mod:`quorbel.algo.ta`: returning functions (``ta.ma(close, 20)``) that take
  array-likes (NumPy, lists, pandas and polars Series) and per-call settings;
- the exact in-place functions here (``ma(r, input, periods)``), which write
  a caller-owned result array and read the process-wide context set with
  :func:`set_ctx`.

:mod:`quorbel.algo.panel` computes per instrument on long pandas or polars
DataFrames.
"""

from importlib import import_module as _import_module

from . import _algo
from ._algo import *  # noqa: F401,F403
from ._settings import FLAG_SKIP_NAN, FLAG_STRICT, set_ctx  # noqa: F401
from ._version import __version__  # noqa: F401

__all__ = [*_algo.__all__, "FLAG_SKIP_NAN", "FLAG_STRICT"]


def __getattr__(name):
    # the submodules load on first use: `quorbel.algo.ta` builds its 79
    # functions and their docstrings when it is first touched
    if name in ("ta", "panel", "dask"):
        return _import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

"""Panels larger than one machine: the functions of :mod:`quorbel.algo.ta`
on Dask arrays, xarray DataArrays and Dask DataFrames, lazily.

    >>> import dask.array as da
    >>> from quorbel.algo import dask as qd
    >>> close = da.from_zarr("close.zarr")          # instruments x time
    >>> ma20 = qd.apply("ma", close, 20)            # lazy, same chunks rule
    >>> ranks = qd.apply("cc_rank", close)          # cross-sectional

Every chunk becomes one call of the returning function on a 2-D block (one
instrument per row), so results are bit for bit those of the same call on
one machine. What a chunk must hold:

- per-instrument functions (all but the cross-sectional ones): whole time
  series, i.e. one chunk along the time axis;
- cross-sectional functions (``cc_rank``, ``cc_zscore``, ``bins``,
  ``group_rank``, ``group_zscore``, ``neutralize``): whole cross-sections,
  i.e. one chunk along the instrument axis (and whole series too when
  ``start``/``end`` are given, since they count along each series).

Arrays chunked otherwise are rechunked (``rechunk=True``, the default) into
chunks of at most ``chunk_bytes`` (default: Dask's ``array.chunk-size``), or
refused with :class:`ChunkError` where ``rechunk=False`` or where even one
whole series (cross-section) does not fit in ``chunk_bytes``.

Dask, xarray and distributed are optional: this module imports Dask when it
is imported, and xarray only in :func:`apply_xarray`.
"""

from __future__ import annotations

import os

import numpy as np
import dask
import dask.array as da

from . import ta as _ta
from ._returning import check_flags
from ._signatures import BOOL, CROSS_SECTIONAL, FLOAT, FLOAT64_ONLY, PERIODS

__all__ = ["ChunkError", "apply", "apply_xarray", "apply_frame", "limit_cpus", "pin_workers", "pool_threads"]


class ChunkError(ValueError):
    """A Dask collection whose chunks cannot hold what the function needs."""


def _signature(func):
    name = func if isinstance(func, str) else getattr(func, "__name__", None)
    sig = _ta._SIGNATURES.get(name) if isinstance(name, str) else None
    if sig is None:
        raise ValueError(f"quorbel.algo.dask: {func!r} is not a function of quorbel.algo")
    return name, sig


def _result_dtype(name, sig, arrays):
    if sig.result == BOOL:
        return np.dtype(np.bool_)
    floats = [a for p, a in zip(sig.arrays, arrays) if p.kind == FLOAT]
    if floats and floats[0].dtype == np.float32 and name not in FLOAT64_ONLY:
        return np.dtype(np.float32)
    return np.dtype(np.float64)


def _chunk_limit(chunk_bytes):
    if chunk_bytes is None:
        chunk_bytes = dask.config.get("array.chunk-size")
    if isinstance(chunk_bytes, str):
        chunk_bytes = dask.utils.parse_bytes(chunk_bytes)
    return int(chunk_bytes)


def _whole_axes(name, settings):
    """The axes (0 = instruments, 1 = time) each chunk must hold whole."""
    if name in CROSS_SECTIONAL:
        if settings.get("start") or settings.get("end"):
            return (0, 1)
        return (0,)
    return (1,)


def _plan(name, shape, itemsize, whole, chunk_bytes):
    """Chunks with the axes in `whole` whole and the other axis cut so that a
    chunk of every array stays within chunk_bytes."""
    if len(whole) == 2:
        need = shape[0] * shape[1] * itemsize
        if need > chunk_bytes:
            raise ChunkError(f"quorbel.algo.dask: {name} with start/end needs the whole panel "
                             f"({need} bytes) in one chunk, more than chunk_bytes={chunk_bytes}")
        return (shape[0], shape[1])
    axis = whole[0]
    other = 1 - axis
    line = shape[axis] * itemsize  # one whole series (axis 1) or cross-section (axis 0)
    if line > chunk_bytes:
        what = "time series" if axis == 1 else "cross-section"
        raise ChunkError(f"quorbel.algo.dask: {name} needs whole {what}s in each chunk, and one "
                         f"takes {line} bytes, more than chunk_bytes={chunk_bytes}; "
                         f"raise chunk_bytes or the workers' memory")
    per = max(1, min(shape[other], chunk_bytes // max(line, 1)))
    chunks = [0, 0]
    chunks[axis] = shape[axis]
    chunks[other] = per
    return tuple(chunks)


def _block(*blocks, fn, params, scalars, settings):
    it = iter(blocks)
    values = [next(it) if p.is_array else scalars[p.name] for p in params]
    return np.asarray(fn(*values, **settings))


def apply(func, *args, rechunk=True, chunk_bytes=None, start=None, end=None, skip_nan=False, strict=False):
    """Computes ``func`` lazily on 2-D Dask arrays (instruments x time).

    ``func`` is a function of :mod:`quorbel.algo.ta` or its name; ``args``
    are its arguments without the result: a 2-D Dask array (or NumPy array)
    of one shape for every array argument, a value for every parameter.
    ``start``, ``end``, ``skip_nan`` and ``strict`` apply to each instrument
    as in :mod:`quorbel.algo.ta`.

    Returns a Dask array of the panel's shape. Chunks that do not hold what
    the function needs (whole time series, or whole cross-sections for the
    cross-sectional functions) are rechunked into chunks of at most
    ``chunk_bytes`` per array, or raise :class:`ChunkError` where
    ``rechunk`` is false or a whole series (cross-section) does not fit.
    """
    name, sig = _signature(func)
    check_flags("quorbel.algo.dask.apply", skip_nan, strict)
    params = sig.params
    if len(args) != len(params):
        wanted = ", ".join(p.name for p in params)
        raise TypeError(f"quorbel.algo.dask.apply: {name} takes ({wanted}), got {len(args)} argument(s)")
    arrays = []
    scalars = {}
    for p, a in zip(params, args):
        if not p.is_array:
            scalars[p.name] = a
            continue
        a = a if isinstance(a, da.Array) else da.asarray(a)
        if a.ndim != 2:
            raise ValueError(f"quorbel.algo.dask.apply: {p.name} must be 2-D (instruments x time), "
                             f"not {a.ndim}-D")
        if p.kind == PERIODS and a.dtype != np.uint64:
            a = a.astype(np.uint64)
        elif p.kind == BOOL and a.dtype != np.bool_:
            a = a.astype(np.bool_)
        arrays.append(a)
    shape = arrays[0].shape
    for p, a in zip(sig.arrays, arrays):
        if a.shape != shape:
            raise ValueError(f"quorbel.algo.dask.apply: {p.name} has shape {a.shape}, "
                             f"{sig.arrays[0].name} {shape}")
    settings = dict(start=start, end=end, skip_nan=skip_nan, strict=strict)
    whole = _whole_axes(name, settings)
    limit = _chunk_limit(chunk_bytes)
    itemsize = max(max(a.dtype.itemsize for a in arrays), 8)
    if any(np.isnan(s) for s in shape):
        raise ChunkError(f"quorbel.algo.dask: {name} needs the panel's shape known (compute_chunk_sizes())")
    fits = all(len(a.chunks[axis]) <= 1 for a in arrays for axis in whole)
    if not fits:
        if not rechunk:
            what = {(1,): "whole time series (one chunk along axis 1)",
                    (0,): "whole cross-sections (one chunk along axis 0)",
                    (0, 1): "the whole panel in one chunk (start/end given)"}[whole]
            raise ChunkError(f"quorbel.algo.dask: {name} needs {what}; the chunks are "
                             f"{arrays[0].chunks}. Rechunk, or pass rechunk=True")
        target = _plan(name, shape, itemsize, whole, limit)
        arrays = [a.rechunk(target) for a in arrays]
    if len({a.chunks for a in arrays}) > 1:
        arrays = list(da.core.unify_chunks(*[x for a in arrays for x in (a, "ij")])[1])
    dtype = _result_dtype(name, sig, arrays)
    fn = getattr(_ta, name)
    return da.map_blocks(_block, *arrays, dtype=dtype, meta=np.empty((0, 0), dtype),
                         token=f"quorbel-{name}", fn=fn, params=params, scalars=scalars, settings=settings)


def apply_xarray(func, *args, instrument="instrument", time="time", **kwargs):
    """Computes ``func`` on xarray DataArrays with ``instrument`` and ``time``
    dimensions (NumPy- or Dask-backed), through :func:`xarray.apply_ufunc`.

    The result is a DataArray with the first array's coordinates, its
    dimensions ordered (instrument, time). Dask-backed arrays follow the
    chunking rules of :func:`apply` (``kwargs`` are its keywords); NumPy-backed
    ones are one call on one machine.
    """
    import xarray as xr

    name, sig = _signature(func)
    params = sig.params
    if len(args) != len(params):
        wanted = ", ".join(p.name for p in params)
        raise TypeError(f"quorbel.algo.dask.apply_xarray: {name} takes ({wanted}), got {len(args)} argument(s)")
    arrays = []
    for p, a in zip(params, args):
        if not p.is_array:
            continue
        if not isinstance(a, xr.DataArray) or set(a.dims) != {instrument, time}:
            dims = getattr(a, "dims", None)
            raise ValueError(f"quorbel.algo.dask.apply_xarray: {p.name} must be a DataArray with "
                             f"dimensions ({instrument!r}, {time!r}), not {dims!r}")
        arrays.append(a)
    settings = {k: kwargs[k] for k in ("start", "end", "skip_nan", "strict") if k in kwargs}

    def compute(*blocks):
        values = []
        it = iter(blocks)
        for p, a in zip(params, args):
            values.append(next(it) if p.is_array else a)
        if any(isinstance(b, da.Array) for b in blocks):
            return apply(name, *values, **kwargs)
        return np.asarray(getattr(_ta, name)(*values, **settings))

    core = [instrument, time]
    return xr.apply_ufunc(compute, *arrays, input_core_dims=[core] * len(arrays), output_core_dims=[core],
                          dask="allowed", keep_attrs=False).rename(name)


def _partitioned_by(frame, by):
    return frame.index.name == by and frame.known_divisions


def apply_frame(frame, func, *args, by, time, name=None, partitioned=False, **settings):
    """Computes ``func`` per instrument of a long Dask DataFrame (one row per
    instrument and time), partition by partition through
    :func:`quorbel.algo.panel.apply`.

    Every instrument must lie in one partition: the frame is indexed by
    ``by`` with known divisions (``frame.set_index(by)``), or the caller
    says so with ``partitioned=True``. Cross-sectional functions need every
    instrument of a time step together, so they take a frame of one
    partition only (use :func:`apply` on a panel otherwise). Returns a Dask
    Series aligned to the frame's rows.
    """
    import dask.dataframe as dd
    from . import panel

    fname, sig = _signature(func)
    if not isinstance(frame, dd.DataFrame):
        raise TypeError(f"quorbel.algo.dask.apply_frame: needs a Dask DataFrame, not {type(frame).__name__}")
    if fname in CROSS_SECTIONAL and frame.npartitions > 1:
        raise ChunkError(f"quorbel.algo.dask: {fname} needs whole cross-sections, which a frame "
                         f"partitioned by instrument does not hold; lay the panel out as instruments x "
                         f"time and use apply()")
    if frame.npartitions > 1 and not partitioned and not _partitioned_by(frame, by):
        raise ChunkError(f"quorbel.algo.dask: {fname} needs each instrument in one partition: index "
                         f"the frame by {by!r} (frame.set_index({by!r})) or pass partitioned=True")
    label = name or fname
    dtype = np.dtype(np.bool_) if sig.result == BOOL else np.dtype(np.float64)

    def part(pdf):
        if len(pdf) == 0:
            import pandas as pd
            return pd.Series(np.empty(0, dtype), index=pdf.index, name=label)
        return panel.apply(pdf, fname, *args, by=by, time=time, name=label, **settings)

    return frame.map_partitions(part, meta=(label, dtype))


# --- the worker pool in Dask worker processes ---------------------------------
#
# The extension's pool has one thread per CPU of the process's affinity mask,
# fixed on its first parallel call; nothing else sizes it. A Dask worker
# process started without a mask would thus run (its threads) x (all CPUs).
# Restricting the mask before the first call sizes the pool to the worker.

def pool_threads() -> int:
    """How many threads the extension's pool takes in this process when it
    is created: the CPUs of the affinity mask (it keeps that size)."""
    return len(os.sched_getaffinity(0))


def limit_cpus(count: int, index: int = 0) -> set[int]:
    """Restricts this process (all its threads) to ``count`` of its CPUs,
    the ``index``-th such share (wrapping around), and returns them. Call it
    before the first quorbel call of the process: the pool takes the mask's
    size when it is created."""
    cpus = sorted(os.sched_getaffinity(0))
    count = max(1, min(int(count), len(cpus)))
    first = (int(index) * count) % len(cpus)
    chosen = {cpus[(first + i) % len(cpus)] for i in range(count)}
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), chosen)
        except OSError:  # a thread that ended meanwhile
            pass
    return chosen


def pin_workers(client):
    """Gives every worker of ``client``'s cluster (present and future) a share
    of its machine's CPUs as large as its thread count, so that the pool of
    each worker process follows what the worker is given. Workers named by
    integers (as a LocalCluster names them) take disjoint shares."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class _Pin(WorkerPlugin):
        name = "quorbel-pin-cpus"

        def setup(self, worker):
            index = worker.name if isinstance(worker.name, int) else 0
            limit_cpus(worker.state.nthreads, index)

    client.register_plugin(_Pin())

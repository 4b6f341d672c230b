"""Dask arrays, xarray and Dask DataFrames: lazily, chunk by chunk, with
results bit for bit those of one call on the whole panel."""

import hashlib
import os

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
xr = pytest.importorskip("xarray")
distributed = pytest.importorskip("distributed")
import dask  # noqa: E402
import pandas as pd  # noqa: E402

import quorbel.algo.ta as ta  # noqa: E402
from quorbel.algo import dask as qd  # noqa: E402
from quorbel.algo.panel import apply as panel_apply  # noqa: E402


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    if a.dtype.kind == "f":
        a, b = a.view(f"u{a.itemsize}"), b.view(f"u{b.itemsize}")
    assert np.array_equal(a, b)


def categories(x):
    """Codes 0..4 (some NaN) made from a panel of uniform values."""
    c = np.floor(x * 5)
    return np.where(x < 0.02, np.nan, c)


def panel(rows, cols, seed=0, nan=0.05):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    x[rng.random((rows, cols)) < nan] = np.nan
    return x


# the three kinds of chunking need: per instrument, cross-sectional, with categories
CASES = [
    ("ma", lambda x, c: (x, 7), {}),
    ("ma", lambda x, c: (x, 7), {"skip_nan": True, "start": 3}),
    ("cc_rank", lambda x, c: (x,), {}),
    ("group_rank", lambda x, c: (c, x), {}),
    ("neutralize", lambda x, c: (c, x), {}),
    ("sum", lambda x, c: (x, 5), {"strict": True}),
]


@pytest.mark.parametrize("name,args,settings", CASES, ids=lambda v: v if isinstance(v, str) else "")
@pytest.mark.parametrize("chunks", [(5, 40), (13, 17), (64, 100)])
def test_array_equals_one_call(name, args, settings, chunks):
    x = panel(30, 100)
    c = categories(np.random.default_rng(1).random(x.shape))
    want = getattr(ta, name)(*args(x, c), **settings)
    lazy = [da.from_array(a, chunks=chunks) if isinstance(a, np.ndarray) else a for a in args(x, c)]
    got = qd.apply(name, *lazy, **settings)
    same_bits(got.compute(scheduler="threads"), want)


def test_calls_on_different_inputs_stay_apart():
    # each call's tasks are keyed by its inputs and settings
    x = da.from_array(panel(6, 30), chunks=(3, 30))
    y = x + 1
    a, b, c = dask.compute(qd.apply("ma", x, 3), qd.apply("ma", y, 3), qd.apply("ma", x, 4))
    same_bits(a, ta.ma(x.compute(), 3))
    same_bits(b, ta.ma(y.compute(), 3))
    same_bits(c, ta.ma(x.compute(), 4))


def test_threads_with_different_settings_do_not_mix():
    # the threaded scheduler runs chunks of all three calls at once
    x = panel(64, 200, nan=0.2)
    lazy = da.from_array(x, chunks=(4, 200))
    calls = [({"skip_nan": True}), ({"strict": True, "start": 5}), ({"end": -7})]
    got = dask.compute(*[qd.apply("ma", lazy, 9, **kw) for kw in calls], scheduler="threads", num_workers=4)
    for kw, g in zip(calls, got):
        same_bits(g, ta.ma(x, 9, **kw))


def test_float32_and_bool_results():
    x = panel(8, 50).astype(np.float32)
    got = qd.apply("ma", da.from_array(x, chunks=(3, 10)), 4)
    assert got.dtype == np.float32
    same_bits(got.compute(), ta.ma(x, 4))
    y = panel(8, 50, seed=2)
    got = qd.apply("cross", da.from_array(x.astype(np.float64), chunks=(3, 50)), da.from_array(y, chunks=4))
    assert got.dtype == np.bool_
    same_bits(got.compute(), ta.cross(x.astype(np.float64), y))


def misaligned(a):
    """A copy of `a` at an odd address, as arrays received over a network can be."""
    buf = np.zeros(a.nbytes + 1, np.uint8)
    m = buf[1:].view(a.dtype).reshape(a.shape)
    m[...] = a
    assert not m.flags.aligned
    return m


@pytest.mark.parametrize("name,x,args", [("ma", panel(1, 60)[0], (5,)), ("ma", panel(4, 30), (5,)),
                                         ("cc_rank", panel(4, 30), ())])
def test_misaligned_blocks_are_computed(name, x, args):
    same_bits(getattr(ta, name)(misaligned(x), *args), getattr(ta, name)(x, *args))


@pytest.mark.parametrize("name,args,chunks,kwargs,message", [
    ("ma", lambda a: (a, 3), (4, 10), {"rechunk": False}, "whole time series"),
    ("cc_rank", lambda a: (a,), (4, 10), {"rechunk": False}, "whole cross-sections"),
    ("ma", lambda a: (a, 3), (4, 10), {"chunk_bytes": 100}, "more than chunk_bytes=100"),
    ("cc_rank", lambda a: (a,), (4, 60), {"chunk_bytes": 100}, "more than chunk_bytes=100"),
    ("cc_rank", lambda a: (a,), (20, 30), {"start": 2, "chunk_bytes": 1000}, "whole panel"),
])
def test_chunks_that_cannot_work_are_refused(name, args, chunks, kwargs, message):
    a = da.from_array(panel(20, 60), chunks=chunks)
    with pytest.raises(qd.ChunkError, match=message):
        qd.apply(name, *args(a), **kwargs)


def test_arguments_are_checked():
    a = da.zeros((4, 6), chunks=2)
    with pytest.raises(ValueError, match="not a function"):
        qd.apply("nope", a)
    with pytest.raises(TypeError, match="takes"):
        qd.apply("ma", a)
    with pytest.raises(ValueError, match="2-D"):
        qd.apply("ma", da.zeros(6), 3)
    with pytest.raises(ValueError, match="shape"):
        qd.apply("group_rank", a, da.zeros((4, 5)))
    with pytest.raises(TypeError, match="strict: expected True or False"):
        qd.apply("ma", a, 3, strict="yes")


@pytest.mark.parametrize("backing", ["numpy", "dask"])
def test_xarray_keeps_coordinates(backing):
    x = panel(6, 40)
    coords = {"instrument": [f"s{i}" for i in range(6)], "time": pd.date_range("2024-01-01", periods=40)}
    # time first: the result comes back as instrument x time whatever the order
    arr = xr.DataArray(x.T, dims=("time", "instrument"), coords=coords)
    if backing == "dask":
        arr = arr.chunk({"instrument": 2, "time": 15})
    got = qd.apply_xarray("ma", arr, 5, skip_nan=True)
    assert got.dims == ("instrument", "time")
    assert got.name == "ma"
    assert (got.instrument.values == coords["instrument"]).all()
    assert (got.time.values == coords["time"].values).all()
    same_bits(got.values, ta.ma(x, 5, skip_nan=True))
    ranks = qd.apply_xarray("cc_rank", arr)
    same_bits(ranks.values, ta.cc_rank(x))
    with pytest.raises(ValueError, match="dimensions"):
        qd.apply_xarray("ma", arr.rename(instrument="asset"), 5)


def long_frame(instruments=7, steps=30, seed=3):
    rng = np.random.default_rng(seed)
    rows = [(f"s{i}", t, rng.standard_normal()) for i in range(instruments) for t in range(steps - i)]
    df = pd.DataFrame(rows, columns=["ticker", "t", "close"])
    return df.sample(frac=1.0, random_state=4)  # rows in no order


def test_dataframe_by_instrument_equals_pandas():
    df = long_frame()
    want = panel_apply(df, "ma", "close", 4, by="ticker", time="t")
    ddf = dd.from_pandas(df, npartitions=3).set_index("ticker")
    assert ddf.npartitions > 1
    got = ddf.assign(ma=qd.apply_frame(ddf, "ma", "close", 4, by="ticker", time="t")).compute()
    back = got.set_index("t", append=True)["ma"].sort_index()
    ref = pd.Series(want.to_numpy(), index=pd.MultiIndex.from_arrays([df["ticker"], df["t"]])).sort_index()
    assert back.index.equals(ref.index)
    same_bits(back.to_numpy(), ref.to_numpy())


def test_dataframe_partitioning_is_checked():
    ddf = dd.from_pandas(long_frame(), npartitions=3)
    with pytest.raises(qd.ChunkError, match="one partition"):
        qd.apply_frame(ddf, "ma", "close", 4, by="ticker", time="t")
    # the caller vouches for the layout: rows of each instrument together
    df = long_frame()
    parts = [df[df.ticker.isin(names)] for names in (["s0", "s3"], ["s1"], ["s2", "s4", "s5", "s6"])]
    split = dd.concat([dd.from_pandas(p, npartitions=1) for p in parts])
    assert split.npartitions == 3
    got = qd.apply_frame(split, "ma", "close", 4, by="ticker", time="t", partitioned=True).compute()
    want = panel_apply(df, "ma", "close", 4, by="ticker", time="t")
    same_bits(got.sort_index().to_numpy(), want.sort_index().to_numpy())
    with pytest.raises(qd.ChunkError, match="cross-sections"):
        qd.apply_frame(ddf.set_index("ticker"), "cc_rank", "close", by="ticker", time="t")


# --- on a real cluster: two worker processes on loopback ----------------------

LIMIT = 250 * 2**20  # per worker


@pytest.fixture(scope="module")
def client():
    # pausing a worker over its limit would stall a test; spilling is what is tested
    with dask.config.set({"distributed.worker.memory.pause": False,
                          "distributed.worker.memory.terminate": False,
                          "distributed.scheduler.worker-ttl": None}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, memory_limit=LIMIT,
                                      host="127.0.0.1", dashboard_address=None, silence_logs=40) as cluster:
            with distributed.Client(cluster) as c:
                qd.pin_workers(c)
                yield c


def digest(block):
    h = hashlib.blake2b(np.ascontiguousarray(block).view(np.uint8), digest_size=8).digest()
    return np.frombuffer(h, np.uint64).reshape(1, 1)


def block_digests(arr):
    return arr.map_blocks(digest, chunks=((1,) * arr.numblocks[0], (1,) * arr.numblocks[1]), dtype=np.uint64)


def test_workers_pool_follows_their_threads(client):
    sizes = client.run(qd.pool_threads)
    assert sorted(sizes.values()) == [1, 1]
    masks = client.run(lambda: sorted(os.sched_getaffinity(0)))
    if len(os.sched_getaffinity(0)) >= 2:
        assert len({tuple(m) for m in masks.values()}) == 2  # disjoint shares


@pytest.mark.parametrize("name", ["ma", "cc_rank", "group_rank"])
def test_panel_larger_than_a_worker_spills_and_stays_exact(client, name):
    rows, cols = 1200, 30000  # 288 MB per field, more than one worker's limit
    assert rows * cols * 8 > LIMIT
    # made on the workers, in chunks the function cannot take as they are
    state = da.random.RandomState(7)
    x = state.random_sample((rows, cols), chunks=(300, 6000))
    args = {"ma": lambda: (x, 20), "cc_rank": lambda: (x,),
            "group_rank": lambda: (x.map_blocks(categories), x)}[name]()
    result = qd.apply(name, *args, chunk_bytes=24 * 2**20)
    kept = client.persist([x, result])
    distributed.wait(kept)
    spilled = client.run(lambda dask_worker: len(dask_worker.data.slow))
    assert sum(spilled.values()) > 0
    got = block_digests(kept[1]).compute()
    del kept

    local = x.compute(scheduler="sync")
    one_args = {"ma": (local, 20), "cc_rank": (local,), "group_rank": (categories(local), local)}[name]
    want = getattr(ta, name)(*one_args)
    del local, one_args
    assert (block_digests(da.from_array(want, chunks=result.chunks)).compute(scheduler="sync") == got).all()

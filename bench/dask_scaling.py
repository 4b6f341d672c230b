"""The cost of the Dask path: a LocalCluster of two worker processes against
one call in one process, on the same panel, in one run.

    python bench/dask_scaling.py [--rows 4000] [--cols 25000] [--repeat 3]

Prints the best time of each way for a per-instrument function (ma) and a
cross-sectional one (cc_rank), their ratio, and the overhead per chunk (a
panel cut into many small chunks, against one call on it). The panel is made
on the workers (a seeded random array) and, for the one-process call, made
the same way locally, so no timing includes moving the input.
"""

import argparse
import time

import numpy as np


def _tiny(block):
    return np.zeros((1, 1), np.uint8)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--cols", type=int, default=25000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import dask
    import dask.array as da
    import distributed
    import quorbel.algo.ta as ta
    from quorbel.algo import dask as qd

    rows, cols = args.rows, args.cols
    chunk = 64 * 2**20
    with dask.config.set({"distributed.worker.memory.pause": False}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None, silence_logs=40)
    client = distributed.Client(cluster)
    qd.pin_workers(client)
    try:
        x = da.random.RandomState(1).random_sample((rows, cols), chunks=(rows // 8, cols // 8))
        local = x.compute(scheduler="sync")
        print(f"panel {rows} x {cols} float64 ({local.nbytes / 2**20:.0f} MiB); "
              f"2 worker processes x 1 thread vs one process with the pool on {len(__import__('os').sched_getaffinity(0))} CPUs")
        print()
        print("| function | one process (s) | cluster, result left on workers (s) | ratio | cluster + gather to client (s) | ratio |")
        print("|---|---|---|---|---|---|")
        for name, extra in (("ma", (20,)), ("cc_rank", ())):
            fn = getattr(ta, name)
            one = best(lambda: fn(local, *extra), args.repeat)
            # the input is rechunked once for the function and kept, as a
            # pipeline would keep its panel in the layout its functions need
            src = x.rechunk(qd._plan(name, x.shape, 8, qd._whole_axes(name, {}), chunk)).persist()
            distributed.wait(src)

            def kept():
                # every chunk computed on the workers, one byte per chunk sent back
                r = qd.apply(name, src, *extra, chunk_bytes=chunk)
                r.map_blocks(_tiny, chunks=((1,) * r.numblocks[0], (1,) * r.numblocks[1]), dtype=np.uint8).compute()

            def gathered():
                qd.apply(name, src, *extra, chunk_bytes=chunk).compute()

            k = best(kept, args.repeat)
            g = best(gathered, args.repeat)
            print(f"| {name} | {one:.3f} | {k:.3f} | {k / one:.2f} | {g:.3f} | {g / one:.2f} |")
            del src

        # the rechunk of a panel chunked along both axes (8 x 8 chunks) into whole series
        def touch(a):
            a.map_blocks(_tiny, chunks=((1,) * a.numblocks[0], (1,) * a.numblocks[1]), dtype=np.uint8).compute()

        made = best(lambda: touch(x), args.repeat)  # making the panel alone
        both = best(lambda: touch(x.rechunk(qd._plan("ma", x.shape, 8, (1,), chunk))), args.repeat)
        print()
        print(f"rechunk into whole series: {both - made:.3f} s beyond making the panel ({made:.3f} s)")

        # overhead per chunk: many small chunks against one call
        small = da.random.RandomState(2).random_sample((4000, 250), chunks=(20, 250)).persist()
        distributed.wait(small)
        nchunks = small.numblocks[0] * small.numblocks[1]
        def run(panel):
            r = qd.apply("ma", panel, 20)
            r.map_blocks(_tiny, chunks=((1,) * r.numblocks[0], (1,) * r.numblocks[1]), dtype=np.uint8).compute()

        many = best(lambda: run(small), args.repeat)
        single = small.rechunk((4000, 250)).persist()
        distributed.wait(single)
        one = best(lambda: run(single), args.repeat)
        print()
        print(f"overhead per chunk: {nchunks} chunks of 20 x 250 take {many * 1e3:.1f} ms, one chunk "
              f"{one * 1e3:.1f} ms: {(many - one) / (nchunks - 1) * 1e6:.0f} us per extra chunk")
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()

"""The worker pool: sizing, nested loops, failures inside workers, fork."""

import multiprocessing
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import assert_same, group_slices, random_series

ASAN = "asan" in os.environ.get("LD_PRELOAD", "") or "tsan" in os.environ.get("LD_PRELOAD", "")


def run_python(code, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def per_group(fn, x, groups, *params):
    """fn computed group slice by group slice with single-group calls."""
    algo.set_ctx(groups=1)
    out = np.empty_like(x)
    for off, length in group_slices(len(x), groups):
        r = np.empty(length, x.dtype)
        fn(r, x[off:off + length], *params)
        out[off:off + length] = r
    return out


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
@pytest.mark.parametrize("cpus", [1, None])
def test_pool_is_sized_from_the_affinity_mask(cpus):
    # The pool's threads appear on the first parallel call: one fewer than the
    # CPUs the process may use, since the calling thread takes part.
    [allowed, added] = run_python(f"""
        import os
        import numpy as np
        cpus = {cpus}
        if cpus:
            os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:cpus]))
        import quorbel.algo._algo as algo
        before = len(os.listdir("/proc/self/task"))
        algo.set_ctx(groups=64)
        x = np.ones(1 << 20)
        algo.ma(np.empty_like(x), x, 5)
        print(len(os.sched_getaffinity(0)), len(os.listdir("/proc/self/task")) - before)
    """)
    if cpus == 1:
        assert added == "0"
    else:
        # a container's CPU quota may allow fewer threads than the mask
        assert 1 <= int(added) + 1 <= int(allowed) or allowed == "1"


@pytest.mark.parametrize("problems", [1, 2, 3])
def test_nested_loops_match_single_calls(problems):
    # A batch of fewer problems than threads, each with many group slices:
    # the slices run as loops nested inside the batch's loop.
    rng = np.random.default_rng(problems)
    xs = [random_series(rng, 40_000 + 7 * k, nan_fraction=0.02) for k in range(problems)]
    rs = [np.full_like(x, 5.0) for x in xs]
    expect = [per_group(algo.hhv, x, 50, 30) for x in xs]
    algo.set_ctx(groups=50)
    algo.hhv(rs, xs, 30)
    for r, e in zip(rs, expect):
        assert_same(r, e)


def test_many_nested_calls_in_a_row_finish():
    # Back-to-back parallel calls of both kinds must never strand a worker or
    # a waiting thread.
    rng = np.random.default_rng(7)
    xs = [random_series(rng, 20_000) for _ in range(4)]
    rs = [np.empty_like(x) for x in xs]
    expect = [per_group(algo.ma, x, 9, 4) for x in xs]
    for groups in (9, 1) * 50:
        algo.set_ctx(groups=groups)
        algo.ma(rs, xs, 4)
        algo.ma(rs[0], xs[0], 4)
    algo.set_ctx(groups=9)
    algo.ma(rs, xs, 4)
    for r, e in zip(rs, expect):
        assert_same(r, e)


@pytest.mark.skipif(ASAN, reason="the sanitizer reserves more address space than the limit allows")
def test_allocation_failure_in_workers_is_a_memory_error_and_the_pool_survives():
    # Each group slice needs history as long as itself, more than the capped
    # address space has left: the slices fail on a worker and on the calling
    # thread alike.
    out = run_python("""
        import resource
        import numpy as np
        import quorbel.algo._algo as algo
        n = 12_000_000
        x, r, p = np.ones(n), np.zeros(n), np.full(n, n, np.uint64)
        algo.set_ctx(groups=2)
        small = np.arange(80_000.0)
        algo.ma(np.empty_like(small), small, 3)  # starts the pool
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**25, size + 2**25))
        try:
            algo.ma_v(r, x, p)
        except MemoryError:
            print("MemoryError")
        out = np.empty_like(small)
        algo.ma(out, small, 3)
        for s, o in zip(np.split(small, 2), np.split(out, 2)):
            assert np.allclose(o[2:], (s[2:] + s[1:-1] + s[:-2]) / 3)
        print("alive")
    """)
    assert out == ["MemoryError", "alive"]


@pytest.mark.skipif(ASAN, reason="the sanitizer reserves more address space than the limit allows")
@pytest.mark.parametrize("call,flags,groups", [
    *[(call, flags, 4) for call in (
        "ma_v(r, x, p)", "lwma_v(r, x, p)", "hhv_v(r, x, p)", "llvbars_v(r, x, p)",
        # fixed windows just below the group length: every group needs tables
        # of 2 * 10^6 entries, which the walk used to allocate after its first block
        "hhv(r, x, 1_999_999)", "llvbars(r, x, 1_999_999)", "min_max_diff(r, x, 1_999_999)",
    ) for flags in (0, 1)],
    ("count_v(r, c, p)", 0, 4),
    # the NaN-skipping metrics gather the entries of whole windows
    ("sharpe(r, x, 1_999_999)", 1, 4),
    ("beta(r, x, x, 1_999_999)", 1, 4),
    # position blocks of one group: gathered windows, sorted windows, record arrays
    ("moment(r, x, 1_999_999, 3)", 1, 4),
    ("entropy(r, x, 1_999_999, 10)", 0, 4),
    ("max_drawdown(r, x, 1_999_999)", 0, 4),
    # order-statistic windows as wide as the group
    ("rank(r, x, 1_999_999)", 0, 4),
    ("quantile(r, x, 1_999_999, 0.3)", 0, 4),
    # one cross-section of 8 * 10^6 groups: its members and sorting room
    ("group_rank(r, x, x)", 0, 8_000_000),
    ("neutralize(r, x, x)", 0, 8_000_000),
])
def test_allocation_failure_leaves_the_result_untouched(call, flags, groups):
    # Three groups with short windows would succeed; the last one asks for a
    # history of 2 * 10^6 values that the capped address space cannot hold
    # (with a fixed window, every group does). The memory is reserved before
    # anything is written, so no group (and no position outside the range)
    # may have been written when the error comes.
    out = run_python(f"""
        import resource
        import numpy as np
        import quorbel.algo._algo as algo
        n = 8_000_000
        x, r = np.ones(n), np.full(n, 7.0)
        p = np.full(n, 3, np.uint64)
        p[-1] = 1_999_999
        c = x > 0
        small = np.arange(80_000.0)
        algo.ma(np.empty_like(small), small, 3)  # starts the pool
        algo.set_ctx(groups={groups}, start=5, flags={flags})
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**22, size + 2**22))
        try:
            algo.{call}
        except MemoryError:
            print("MemoryError")
        print("untouched" if r.min() == 7.0 == r.max() else "written")  # allocates nothing
    """)
    assert out == ["MemoryError", "untouched"]


def _child_computes(_):
    x = np.arange(200_000.0) % 97
    r = np.empty_like(x)
    algo.set_ctx(groups=40)
    algo.ma(r, x, 5)
    xs = [x[:100_000], x[100_000:]]
    rs = [np.empty(100_000) for _ in range(2)]
    algo.ma(rs, xs, 5)
    return r, rs


@pytest.mark.skipif(sys.platform == "win32", reason="needs fork")
def test_forked_children_compute_with_a_fresh_pool():
    expect, expect_batch = _child_computes(0)  # the parent's pool is running now
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as children:
        results = children.map_async(_child_computes, range(4)).get(timeout=120)
    for r, rs in results:
        assert_same(r, expect)
        for a, b in zip(rs, expect_batch):
            assert_same(a, b)
    # and the parent's pool still works
    again, _ = _child_computes(0)
    assert_same(again, expect)

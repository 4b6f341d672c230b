"""Ctrl-C during a long call: KeyboardInterrupt soon after the signal, the
interpreter and the pool fine afterwards; a handler that does not raise lets
the call complete."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="needs POSIX signals")

# Uninterrupted, each call below runs for minutes; interrupted, it must end
# well within this bound (about 100 ms on an idle machine). Generous, because
# the machine may be loaded.
BOUND = 10.0

CHILD = """
    import signal, sys, time
    import numpy as np
    import quorbel.algo._algo as algo

    def healthy():
        x = np.arange(100_000.0) % 13
        r = np.empty_like(x)
        algo.set_ctx(groups=10, start=0, end=0, flags=0)
        algo.ma(r, x, 2)
        whole = (x[1:] + x[:-1]) / 2
        return all(np.array_equal(r[k * 10_000 + 1:(k + 1) * 10_000], whole[k * 10_000:(k + 1) * 10_000 - 1])
                   for k in range(10))

    # a process started with SIGINT ignored (a background job of a shell)
    # would never see the signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    rng = np.random.default_rng(0)
    {setup}
    print("ready", flush=True)
    try:
        {call}
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("healthy" if healthy() else "broken", flush=True)
"""

LONG_CALLS = {
    # one group: the calling thread is inside the kernel the whole time (the
    # NaN-skipping mode rescans every window; the default one walks records
    # and finishes within a second)
    "one group": ("x = np.exp(rng.normal(size=10**7) * 0.01); r = np.empty_like(x); algo.set_ctx(flags=1)",
                  "algo.max_drawdown(r, x, 20_000)"),
    # many groups: the workers and the calling thread share the slices
    "many groups": ("x = np.exp(rng.normal(size=10**7) * 0.01); r = np.empty_like(x); algo.set_ctx(groups=64)",
                    "algo.weighted_delay(r, x, 20_000)"),
    # a window statistic whose every step rescans the window, driven by the
    # shared window walker
    "window rescan": ("x = rng.normal(size=10**7); r = np.empty_like(x)", "algo.moment(r, x, 20_000, 3)"),
    # the largest window length: every NaN-skipping window is all values so far
    "largest periods": ("x = rng.normal(size=10**6); r = np.empty_like(x); algo.set_ctx(flags=1)",
                        "algo.moment(r, x, 2**64 - 1, 3)"),
    # the look-back window of the benchmark metrics, rebuilt at every position
    "look-back window": ("x = rng.normal(size=10**7); r = np.empty_like(x); algo.set_ctx(flags=1)",
                         "algo.sharpe(r, x, 20_000)"),
    # a batch of many problems, each with its own group slices
    "list batch": ("xs = [rng.normal(size=32_000) for _ in range(500)]; rs = [np.empty_like(x) for x in xs];"
                   " algo.set_ctx(groups=2)",
                   "algo.weighted_delay(rs, xs, 8_000)"),
}


class Child:
    """A Python process running CHILD; its output is read line by line."""

    def __init__(self, setup, call, settle=1.0):
        code = textwrap.dedent(CHILD).format(setup=setup, call=call)
        self.err = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=self.err,
                                     text=True)
        assert self.proc.stdout.readline().strip() == "ready", self.stderr()
        time.sleep(settle)  # inside the call by now

    def line(self, timeout=None):
        """The next line, or "" when none comes within `timeout` seconds."""
        if timeout is not None and not select.select([self.proc.stdout], [], [], timeout)[0]:
            return ""
        return self.proc.stdout.readline().strip()

    def rest(self, timeout):
        """The words of the remaining output, up to its end. Read through the
        same buffered reader as line(): a line that arrived together with the
        last one read sits in its buffer, where communicate() would miss it."""
        deadline = time.monotonic() + timeout
        lines = []
        while line := self.line(timeout=max(0.0, deadline - time.monotonic())):
            lines.extend(line.split())
        self.proc.wait(timeout=max(0.0, deadline - time.monotonic()) + 1)
        return lines

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.err.close()


@pytest.mark.parametrize("case", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_call(case):
    with Child(*LONG_CALLS[case]) as child:
        sent = time.monotonic()
        child.proc.send_signal(signal.SIGINT)
        first = child.line(timeout=3 * BOUND)
        elapsed = time.monotonic() - sent
        assert first == "interrupted", child.stderr()
        assert elapsed < BOUND
        assert child.rest(timeout=120) == ["healthy"], child.stderr()
        assert child.proc.returncode == 0, child.stderr()


def test_a_handler_that_does_not_raise_lets_the_call_complete():
    setup = textwrap.dedent("""
        import signal
        caught = []
        signal.signal(signal.SIGINT, lambda *a: caught.append(1))
        x = rng.normal(size=400_000)
        expect = np.empty_like(x); algo.weighted_delay(expect, x, 2_000)
        r = np.full_like(x, 7.0)
    """).replace("\n", "; ").strip("; ")
    # Whenever the signal lands, the handler runs once and the result is whole.
    call = "algo.weighted_delay(r, x, 2_000); print('same', np.array_equal(r, expect, equal_nan=True))"
    with Child(setup, call + "; time.sleep(0.5); print('caught', len(caught))", settle=0.3) as child:
        child.proc.send_signal(signal.SIGINT)
        assert child.rest(timeout=300) == ["same", "True", "caught", "1", "finished", "healthy"], child.stderr()

"""The type stubs: in step with the module, and good enough for mypy to
accept correct calls of both faces and flag wrong ones."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

SAMPLE = textwrap.dedent("""\
    import numpy as np
    import pandas as pd
    import quorbel.algo as qa
    import quorbel.algo.ta as ta
    from quorbel.algo import panel

    x = np.ones(10)
    r = np.empty(10)
    qa.set_ctx(groups=2, flags=qa.FLAG_SKIP_NAN)
    qa.ma(r, x, 5)
    qa.cov(r, x, x, 3)
    ta.ma(x, 5, skip_nan=True, groups=2)
    ta.cov([1.0, 2.0], pd.Series([1.0, 3.0]), 2, start=1)
    ta.where(x > 0, x, -x)
    panel.apply(pd.DataFrame(), "ma", "close", 5, by="t", time="d")
    print(qa.__version__.split("."))
    qa.ma(r, x)  # E
    qa.ma(r, x, 2.5)  # E
    ta.ma(x, "5")  # E
    ta.ma(x, 5, window=3)  # E
    ta.ma(x, 5, groups="all")  # E
    ta.no_such(x)  # E
""")


def test_stubs_are_in_step_with_the_module():
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check"], capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def test_mypy_accepts_correct_calls_and_flags_wrong_ones(tmp_path):
    pytest.importorskip("mypy")
    sample = tmp_path / "sample.py"
    sample.write_text(SAMPLE)
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
                          "--cache-dir", str(tmp_path / "cache"), str(sample)], capture_output=True, text=True)
    flagged = {int(line.split(":")[1]) for line in out.stdout.splitlines() if ": error:" in line}
    expected = {i for i, line in enumerate(SAMPLE.splitlines(), 1) if line.endswith("# E")}
    assert flagged == expected, out.stdout

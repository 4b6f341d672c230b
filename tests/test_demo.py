"""The demo runs from start to end and writes its chart."""

import subprocess
import sys
from pathlib import Path

import pytest


def test_demo_prints_its_table_and_writes_the_chart(tmp_path):
    pytest.importorskip("matplotlib")
    demo = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
    chart = tmp_path / "chart.png"
    out = subprocess.run([sys.executable, str(demo), str(chart)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "rank20" in out.stdout and chart.stat().st_size > 10_000

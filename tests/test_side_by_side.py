"""Calls over many groups of equal length compute several groups side by side,
one per vector lane. Every group must come out bit for bit as a one-group call
on its slice gives it: in every mode, with NaNs, infinities and runs of equal
values, with start/end, with a shorter last group, for both widths."""

import numpy as np
import pytest

import quorbel.algo._algo as algo
from helpers import MODES, group_slices, run

# name -> the parameters after the input, drawn per trial
PARAMETERS = {
    "ma": lambda rng, p: (p,),
    "sum": lambda rng, p: (p,),
    "lwma": lambda rng, p: (p,),
    "var": lambda rng, p: (p,),
    "ema": lambda rng, p: (max(p, 1),),
    "sma": lambda rng, p: (max(p, 2), int(rng.integers(0, 3))),
    "dma": lambda rng, p: (float(rng.choice([0.0, 0.3, 1.0])),),
}


def values(rng, n, dtype):
    """Random values, or few distinct ones (flat windows), with NaN runs,
    infinities and signed zeros at a random density."""
    kind = rng.integers(0, 3)
    x = rng.normal(size=n) if kind == 0 else rng.integers(-2, 3, n).astype(float)
    if kind == 2:
        x[rng.random(n) < 0.05] = np.inf
        x[rng.random(n) < 0.05] = -0.0
    x[rng.random(n) < rng.choice([0.0, 0.02, 0.3])] = np.nan
    for _ in range(int(rng.integers(0, 4))):
        a = int(rng.integers(0, n))
        x[a:a + int(rng.integers(1, 30))] = np.nan
    return x.astype(dtype)


def assert_same_bits(actual, expected):
    """NaN at the same positions, every other value the same bits. (Which of
    two NaN operands an addition passes on is the compiler's choice of operand
    order, so the sign of such a NaN is not compared.)"""
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan, err_msg="NaN positions differ")
    assert actual[~nan].tobytes() == expected[~nan].tobytes()


@pytest.mark.parametrize("name", sorted(PARAMETERS))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_groups_side_by_side_match_single_group_calls(name, dtype):
    rng = np.random.default_rng([len(name), np.dtype(dtype).itemsize])
    fn = getattr(algo, name)
    for trial in range(60):
        # mostly short groups; now and then a call large enough for the pool
        length = int(rng.integers(1, 40)) if trial % 10 else 1500
        groups = int(rng.choice([8, 16, 17, 33, 48]))
        n = groups * length + int(rng.choice([0, 0, rng.integers(1, length + 1)]))
        x = values(rng, n, dtype)
        p = int(rng.choice([0, 1, 2, 3, 7, length, length + 5, 10**12]))
        params = PARAMETERS[name](rng, p)
        ctx = dict(flags=MODES[rng.choice(list(MODES))], start=int(rng.choice([0, 0, 3, -5, 100])),
                   end=int(rng.choice([0, 0, -2, 7])))
        algo.set_ctx(groups=groups, **ctx)
        whole = run(fn, x, params=params, dtype=dtype)
        algo.set_ctx(groups=0, **ctx)
        for off, size in group_slices(n, groups):
            part = run(fn, x[off:off + size], params=params, dtype=dtype)
            assert_same_bits(whole[off:off + size], part)

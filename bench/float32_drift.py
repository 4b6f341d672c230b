"""How far the running sums drift in float32: lwma (20 bars) of a synthetic
daily volume series computed in float32, against the same in float64, at
several distances from the start of the series."""

import numpy as np

import quorbel.algo.ta as ta


def volume(n, seed=0):
    # heavy-tailed volumes around a slowly wandering level, like real daily volume
    rng = np.random.default_rng(seed)
    level = np.exp(14 + np.cumsum(rng.normal(0, 0.01, n)).clip(-3, 3))
    return level * rng.lognormal(0, 0.6, n)


def main():
    n = 10**6
    v = volume(n)
    exact = ta.lwma(v, 20)
    single = ta.lwma(v.astype(np.float32), 20).astype(np.float64)
    ma_exact, ma_single = ta.ma(v, 20), ta.ma(v.astype(np.float32), 20).astype(np.float64)
    print("| bars from the start | lwma float32 relative error | ma float32 relative error |")
    print("|---|---|---|")
    for at in (250, 1600, 10_000, 100_000, n - 1):
        e1 = abs(single[at] / exact[at] - 1)
        e2 = abs(ma_single[at] / ma_exact[at] - 1)
        print(f"| {at:,} | {e1:.2e} | {e2:.2e} |")


if __name__ == "__main__":
    main()

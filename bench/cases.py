"""The benchmark cases: each returns {label: callable}, ours first."""

import numpy as np

import quorbel.algo as qa
from harness import case, series

try:
    import bottleneck as bn
except ImportError:  # pragma: no cover
    bn = None
try:
    import pandas as pd
except ImportError:  # pragma: no cover
    pd = None
try:
    import talib
except ImportError:  # pragma: no cover
    talib = None


def with_ctx(fn, **ctx):
    def run():
        qa.set_ctx(**{"start": 0, "end": 0, "groups": 0, "flags": 0, **ctx})
        fn()
    return run


def peers_1d(x, r, bn_fn=None, pd_fn=None):
    out = {"np.copyto": lambda: np.copyto(r, x)}
    if bn and bn_fn:
        out["bottleneck"] = lambda: bn_fn(x)
    if pd and pd_fn:
        s = pd.Series(x)
        out["pandas"] = lambda: pd_fn(s)
    return out


@case("ma p=20, 10^7 values, one group")
def _():
    x = series(10**7)
    r = np.empty_like(x)
    return {"ma": with_ctx(lambda: qa.ma(r, x, 20)),
            **peers_1d(x, r, lambda v: bn.move_mean(v, 20, min_count=1),
                       lambda s: s.rolling(20, min_periods=1).mean())}


@case("ma p=20, 4000 groups x 2500", scaling=True)
def _():
    x = series(4000 * 2500)
    r = np.empty_like(x)
    out = {"ma": with_ctx(lambda: qa.ma(r, x, 20), groups=4000), "np.copyto": lambda: np.copyto(r, x)}
    if bn:
        m = x.reshape(4000, 2500)
        out["bottleneck"] = lambda: bn.move_mean(m, 20, min_count=1, axis=1)
    if pd:
        df = pd.DataFrame(x.reshape(4000, 2500).T)
        out["pandas"] = lambda: df.rolling(20, min_periods=1).mean()
    return out


# Many groups on one thread: each group is one dependent chain of additions,
# so several groups run interleaved. Target: within 1.4x of np.copyto under
# `taskset -c 0 ... --cpu-time`.
for fn in ("ma", "sum", "ema", "lwma", "var"):
    for dtype in (np.float64, np.float32):
        @case(f"{fn} p=20, 4000 x 2500 {np.dtype(dtype).name} (interleaved groups)")
        def _(fn=fn, dtype=dtype):
            x = series(4000 * 2500, dtype=dtype)
            r = np.empty_like(x)
            call = getattr(qa, fn)
            return {fn: with_ctx(lambda: call(r, x, 20), groups=4000), "np.copyto": lambda: np.copyto(r, x)}


@case("ma p=20, 100 values (per-call cost)")
def _():
    x = series(100)
    r = np.empty_like(x)
    ma = qa.ma
    return {"ma": lambda: ma(r, x, 20), **peers_1d(x, r, lambda v: bn.move_mean(v, 20, min_count=1))}


@case("ma p=20, list batch of 1000 problems x 100 values", scaling=True)
def _():
    xs = [series(100, seed=k) for k in range(1000)]
    rs = [np.empty(100) for _ in range(1000)]
    ma = qa.ma

    def singles():
        for r, x in zip(rs, xs):
            ma(r, x, 20)
    # the kernel floor: the same 1000 x 100 values as groups of one array
    flat, out = np.concatenate(xs), np.empty(100_000)
    return {"ma": with_ctx(lambda: ma(rs, xs, 20)), "1000 single calls": singles,
            "one call, 1000 groups x 100 (kernel floor)": with_ctx(lambda: ma(out, flat, 20), groups=1000)}


@case("ma p=20, 16 groups x 4000 (short parallel call)", scaling=True)
def _():
    x = series(16 * 4000)
    r = np.empty_like(x)
    return {"ma": with_ctx(lambda: qa.ma(r, x, 20), groups=16), "np.copyto": lambda: np.copyto(r, x)}


@case("ma p=20, 200000 groups x 10 (tiny slices)", scaling=True)
def _():
    x = series(200000 * 10)
    r = np.empty_like(x)
    return {"ma": with_ctx(lambda: qa.ma(r, x, 20), groups=200000), "np.copyto": lambda: np.copyto(r, x)}


@case("hhv p=50, list batch of 2 problems x 200 groups x 5000 (nested loops)", scaling=True)
def _():
    xs = [series(200 * 5000, seed=k) for k in range(2)]
    rs = [np.empty_like(x) for x in xs]
    return {"hhv": with_ctx(lambda: qa.hhv(rs, xs, 50), groups=200)}


@case("max_drawdown p=250, 64 groups x 20000 (O(n*p), uneven slices)", scaling=True)
def _():
    x = np.exp(series(64 * 20000 + 17) * 0.01)
    r = np.empty_like(x)
    return {"max_drawdown": with_ctx(lambda: qa.max_drawdown(r, x, 250), groups=64)}


N = 10**7


def one_group(name, call, bn_fn=None, pd_fn=None, talib_fn=None, data=None, flags=0):
    """`call(r, x)` on 10^7 float64 values as one group, with its peers."""
    x = series(N) if data is None else data
    r = np.empty_like(x)
    out = {name: with_ctx(lambda: call(r, x), flags=flags), **peers_1d(x, r, bn_fn, pd_fn)}
    if talib and talib_fn:
        out["TA-Lib"] = lambda: talib_fn(x)
    return out


@case("sum p=20, 10^7 values, one group")
def _():
    return one_group("sum", lambda r, x: qa.sum(r, x, 20), lambda v: bn.move_sum(v, 20, min_count=1),
                     lambda s: s.rolling(20, min_periods=1).sum(), lambda v: talib.SUM(v, 20))


@case("sumif p=20, random condition, 10^7 values, one group (target: within 1.5x of sum)")
def _():
    x = series(N)
    r = np.empty_like(x)
    cond = np.random.default_rng(17).random(N) < 0.5
    return {"sumif": with_ctx(lambda: qa.sumif(r, x, cond, 20)), "sum": with_ctx(lambda: qa.sum(r, x, 20)),
            "np.copyto": lambda: np.copyto(r, x)}


@case("ema p=20, 10^7 values, one group")
def _():
    return one_group("ema", lambda r, x: qa.ema(r, x, 20), None,
                     lambda s: s.ewm(alpha=2 / 21, adjust=False).mean(), lambda v: talib.EMA(v, 20))


@case("lwma p=20, 10^7 values, one group")
def _():
    return one_group("lwma", lambda r, x: qa.lwma(r, x, 20), None, None, lambda v: talib.WMA(v, 20))


@case("product p=20, 10^7 values, one group")
def _():
    x = np.random.default_rng(1).uniform(0.9, 1.1, N)
    # No library has a rolling product; the usual stand-in is exp of a rolling sum of logs.
    return one_group("product", lambda r, x: qa.product(r, x, 20),
                     lambda v: np.exp(bn.move_sum(np.log(v), 20, min_count=1)), data=x)


def variable_periods(n, seed=0):
    return np.random.default_rng(seed).integers(1, 100, n).astype(np.uint64)


for name in ("ma_v", "lwma_v"):
    for n, label in ((10**6, "10^6"), (N, "10^7")):
        @case(f"{name} periods 1..99, {label} values")
        def _(name=name, n=n):
            x, p = series(n), variable_periods(n)
            r = np.empty_like(x)
            fn = getattr(qa, name)
            return {name: with_ctx(lambda: fn(r, x, p)), "np.copyto": lambda: np.copyto(r, x)}


def random_values():
    return np.random.default_rng(2).normal(size=N)


for p in (20, 250):
    @case(f"hhv p={p}, 10^7 random values")
    def _(p=p):
        return one_group("hhv", lambda r, x: qa.hhv(r, x, p), lambda v: bn.move_max(v, p, min_count=1),
                         lambda s: s.rolling(p, min_periods=1).max(), lambda v: talib.MAX(v, p), data=random_values())

    @case(f"llv p={p}, 10^7 random values")
    def _(p=p):
        return one_group("llv", lambda r, x: qa.llv(r, x, p), lambda v: bn.move_min(v, p, min_count=1),
                         lambda s: s.rolling(p, min_periods=1).min(), lambda v: talib.MIN(v, p), data=random_values())


@case("hhv p=250, 10^7 increasing values (adversarial for a queue)")
def _():
    return one_group("hhv", lambda r, x: qa.hhv(r, x, 250), lambda v: bn.move_max(v, 250, min_count=1),
                     data=np.arange(float(N)))


@case("hhv p=250, 10^7 decreasing values (adversarial for a queue)")
def _():
    return one_group("hhv", lambda r, x: qa.hhv(r, x, 250), lambda v: bn.move_max(v, 250, min_count=1),
                     data=np.arange(float(N))[::-1].copy())


@case("hhvbars p=20, 10^7 random values")
def _():
    return one_group("hhvbars", lambda r, x: qa.hhvbars(r, x, 20), lambda v: bn.move_argmax(v, 20, min_count=1),
                     data=random_values())


@case("hhv p=20, NaN-skipping, 10^7 random values")
def _():
    return one_group("hhv", lambda r, x: qa.hhv(r, x, 20), lambda v: bn.move_max(v, 20, min_count=1),
                     data=random_values(), flags=1)


@case("min_max_diff p=20, 10^7 random values")
def _():
    return one_group("min_max_diff", lambda r, x: qa.min_max_diff(r, x, 20), data=random_values())


for _name in ("min_max_diff", "hhv", "hhvbars"):
    @case(f"{_name} p=10, 20, 100, 1000, 10^7 random values (target: flat in p within 20%)")
    def _(name=_name):
        x = random_values()
        r = np.empty_like(x)
        fn = getattr(qa, name)
        return {f"{name} p={p}": with_ctx(lambda p=p: fn(r, x, p)) for p in (10, 20, 100, 1000)}


for _name in ("hhv", "llv"):
    @case(f"{_name}_v periods 1..99, 10^7 random values (target: within 2x of {_name})")
    def _(name=_name):
        x, p = random_values(), variable_periods(N)
        r = np.empty_like(x)
        fixed, variable = getattr(qa, name), getattr(qa, name + "_v")
        twenty = np.full(N, 20, np.uint64)
        return {f"{name}_v": with_ctx(lambda: variable(r, x, p)),
                f"{name}_v periods=20": with_ctx(lambda: variable(r, x, twenty)),
                f"{name} p=20": with_ctx(lambda: fixed(r, x, 20)),
                f"{name} p=50": with_ctx(lambda: fixed(r, x, 50)),
                "np.copyto": lambda: np.copyto(r, x)}


def weighted_delay_case(p):
    def build():
        x = series(N)
        r = np.empty_like(x)
        weights = np.arange(1.0, p + 1) / (p * (p + 1) / 2)
        out = {"weighted_delay": with_ctx(lambda: qa.weighted_delay(r, x, p)),
               "np.convolve": lambda: np.convolve(x, weights[::-1], "valid")}
        if talib:
            out["TA-Lib"] = lambda: talib.WMA(x, p)
        return out
    return build


for _p in (20, 250):
    case(f"weighted_delay p={_p}, 10^7 values, one group (O(n*p) by definition)")(weighted_delay_case(_p))


@case("max_drawdown p=20, 10^6 values (O(n*p) by definition)")
def _():
    x = np.exp(series(10**6) * 0.01)
    r = np.empty_like(x)
    return {"max_drawdown": with_ctx(lambda: qa.max_drawdown(r, x, 20)), "np.copyto": lambda: np.copyto(r, x)}


@case("max_drawdown p=250, 10^6 values (O(n*p) by definition)")
def _():
    x = np.exp(series(10**6) * 0.01)
    r = np.empty_like(x)
    return {"max_drawdown": with_ctx(lambda: qa.max_drawdown(r, x, 250)), "np.copyto": lambda: np.copyto(r, x)}


@case("max_drawdown p=250, one group of 10^6 (position blocks)", scaling=True)
def _():
    x = np.exp(series(10**6) * 0.01)
    r = np.empty_like(x)
    return {"max_drawdown": with_ctx(lambda: qa.max_drawdown(r, x, 250)), "np.copyto": lambda: np.copyto(r, x)}


# variance, covariance and regression
for p in (20, 250):
    @case(f"var p={p}, 10^7 values, one group")
    def _(p=p):
        return one_group("var", lambda r, x: qa.var(r, x, p), lambda v: bn.move_var(v, p, ddof=1),
                         lambda s: s.rolling(p).var())

    @case(f"stddev p={p}, 10^7 values, one group")
    def _(p=p):
        return one_group("stddev", lambda r, x: qa.stddev(r, x, p), lambda v: bn.move_std(v, p, ddof=1),
                         lambda s: s.rolling(p).std())

    @case(f"cov p={p}, 10^7 values, one group")
    def _(p=p):
        x, y = series(N), series(N, seed=1)
        r = np.empty_like(x)
        out = {"cov": with_ctx(lambda: qa.cov(r, x, y, p)), "np.copyto": lambda: np.copyto(r, x)}
        if pd:
            sx, sy = pd.Series(x), pd.Series(y)
            out["pandas"] = lambda: sx.rolling(p).cov(sy)
        return out

    @case(f"corr2 p={p}, 10^7 values, one group")
    def _(p=p):
        x, y = series(N), series(N, seed=1)
        r = np.empty_like(x)
        out = {"corr2": with_ctx(lambda: qa.corr2(r, x, y, p)), "np.copyto": lambda: np.copyto(r, x)}
        if pd:
            sx, sy = pd.Series(x), pd.Series(y)
            out["pandas"] = lambda: sx.rolling(p).corr(sy)
        return out

    @case(f"slope p={p}, 10^7 values, one group")
    def _(p=p):
        return one_group("slope", lambda r, x: qa.slope(r, x, p), talib_fn=lambda v: talib.LINEARREG_SLOPE(v, p))

    @case(f"intercept p={p}, 10^7 values, one group")
    def _(p=p):
        return one_group("intercept", lambda r, x: qa.intercept(r, x, p),
                         talib_fn=lambda v: talib.LINEARREG_INTERCEPT(v, p))


@case("var p=20, 4000 groups x 2500", scaling=True)
def _():
    x = series(4000 * 2500)
    r = np.empty_like(x)
    out = {"var": with_ctx(lambda: qa.var(r, x, 20), groups=4000), "np.copyto": lambda: np.copyto(r, x)}
    if bn:
        m = x.reshape(4000, 2500)
        out["bottleneck"] = lambda: bn.move_var(m, 20, ddof=1, axis=1)
    return out

# -- higher moments and entropy

for p in (20, 250):
    @case(f"skewness p={p}, 10^7 values, one group")
    def _(p=p):
        return one_group("skewness", lambda r, x: qa.skewness(r, x, p), pd_fn=lambda s: s.rolling(p).skew(),
                         data=random_values())

    @case(f"kurtosis p={p}, 10^7 values, one group")
    def _(p=p):
        return one_group("kurtosis", lambda r, x: qa.kurtosis(r, x, p), pd_fn=lambda s: s.rolling(p).kurt(),
                         data=random_values())


for p, k in ((20, 3), (20, 4), (250, 3)):
    @case(f"moment p={p} k={k}, 10^6 values (O(p*k) per position by definition)")
    def _(p=p, k=k):
        x = np.random.default_rng(3).normal(size=10**6)
        r = np.empty_like(x)
        return {"moment": with_ctx(lambda: qa.moment(r, x, p, k)), "np.copyto": lambda: np.copyto(r, x)}


for p in (20, 250):
    for bins in (10, 10**6):
        @case(f"entropy p={p} bins={bins}, 10^6 values")
        def _(p=p, bins=bins):
            x = np.random.default_rng(4).normal(size=10**6)
            r = np.empty_like(x)
            return {"entropy": with_ctx(lambda: qa.entropy(r, x, p, bins)), "np.copyto": lambda: np.copyto(r, x)}


# One long group cut into position blocks shared by the pool ("1 thread":
# the same call pinned to one CPU).
def nan_returns(seed, n=10**6, fraction=0.1):
    x = np.random.default_rng(seed).normal(size=n) * 0.01
    x[np.random.default_rng(seed + 100).random(n) < fraction] = np.nan
    return x


for p in (20, 250):
    @case(f"moment p={p} k=3, one group of 10^6 (position blocks)", scaling=True)
    def _(p=p):
        x = np.random.default_rng(3).normal(size=10**6)
        r = np.empty_like(x)
        return {"moment": with_ctx(lambda: qa.moment(r, x, p, 3)), "np.copyto": lambda: np.copyto(r, x)}

    @case(f"moment p={p} k=3, NaN-skipping, one group of 10^6 with 10% NaN (position blocks)", scaling=True)
    def _(p=p):
        x = nan_returns(8)
        r = np.empty_like(x)
        return {"moment": with_ctx(lambda: qa.moment(r, x, p, 3), flags=1), "np.copyto": lambda: np.copyto(r, x)}

    @case(f"entropy p={p} bins=10, one group of 10^6 (position blocks)", scaling=True)
    def _(p=p):
        x = np.random.default_rng(4).normal(size=10**6)
        r = np.empty_like(x)
        return {"entropy": with_ctx(lambda: qa.entropy(r, x, p, 10)), "np.copyto": lambda: np.copyto(r, x)}

# -- benchmark metrics

def returns(seed):
    return np.random.default_rng(seed).normal(size=N) * 0.01


for p in (20, 250):
    @case(f"sharpe p={p}, 10^7 returns, one group")
    def _(p=p):
        return one_group("sharpe", lambda r, x: qa.sharpe(r, x, p), data=returns(5))

    @case(f"beta p={p}, 10^7 returns, one group")
    def _(p=p):
        x, b = returns(5), returns(6)
        r = np.empty_like(x)
        return {"beta": with_ctx(lambda: qa.beta(r, x, b, p)), "np.copyto": lambda: np.copyto(r, x)}


for p in (20, 250):
    @case(f"sharpe p={p}, NaN-skipping (rebuilt per position), 10^6 returns with 10% NaN")
    def _(p=p):
        x = np.random.default_rng(5).normal(size=10**6) * 0.01
        x[np.random.default_rng(7).random(10**6) < 0.1] = np.nan
        r = np.empty_like(x)
        return {"sharpe": with_ctx(lambda: qa.sharpe(r, x, p), flags=1), "np.copyto": lambda: np.copyto(r, x)}


for p in (20, 250):
    @case(f"sharpe p={p}, NaN-skipping, one group of 10^6 with 10% NaN (position blocks)", scaling=True)
    def _(p=p):
        x = nan_returns(5)
        r = np.empty_like(x)
        return {"sharpe": with_ctx(lambda: qa.sharpe(r, x, p), flags=1), "np.copyto": lambda: np.copyto(r, x)}

    @case(f"beta p={p}, NaN-skipping, one group of 10^6 with 10% NaN (position blocks)", scaling=True)
    def _(p=p):
        x, b = nan_returns(5), nan_returns(6)
        r = np.empty_like(x)
        return {"beta": with_ctx(lambda: qa.beta(r, x, b, p), flags=1), "np.copyto": lambda: np.copyto(r, x)}


# -- rolling rank and quantile

for p in (20, 250, 2500):
    @case(f"rank p={p}, 10^7 random values")
    def _(p=p):
        # bottleneck's rank is O(p) a step: at p=2500 a call takes minutes, so
        # that width is compared with our own p=250 instead.
        return one_group("rank", lambda r, x: qa.rank(r, x, p),
                         (lambda v: bn.move_rank(v, p)) if p <= 250 else None, data=random_values())


for p in (20, 250):
    for q in (0.3, 0.5):
        @case(f"quantile p={p} q={q}, 10^7 random values")
        def _(p=p, q=q):
            return one_group("quantile", lambda r, x: qa.quantile(r, x, p, q),
                             (lambda v: bn.move_median(v, p, min_count=1)) if q == 0.5 else None,
                             (lambda s: s.rolling(p, min_periods=1).quantile(q, interpolation="linear"))
                             if p == 250 else None,
                             data=random_values())


# Price adjustment: 4000 instruments x 2500 bars, one corporate action per
# instrument every 250 bars on average (a dividend, half of them with a bonus
# issue), or, for the worst case, an action on every bar.
GRID = (4000, 2500)


def corporate_actions(instruments, bars, every):
    rng = np.random.default_rng(3)
    n = instruments * bars
    price = np.exp(series(n) * 0.01) * 20
    act = rng.random(n) < 1 / every
    dividend = np.where(act, rng.uniform(0.05, 0.5, n), 0.0)
    shares = np.where(act & (rng.random(n) < 0.5), 0.3, 0.0)
    return price, dividend, shares, np.zeros(n), np.zeros(n)


for name in ("fw_split", "bw_split", "fw_split_factor", "bw_split_factor"):
    @case(f"{name}, 4000 x 2500, an action every 250 bars", scaling=True)
    def _(name=name):
        arrays = corporate_actions(*GRID, 250)
        r = np.empty_like(arrays[0])
        fn = getattr(qa, name)
        return {name: with_ctx(lambda: fn(r, *arrays), groups=GRID[0]),
                "np.copyto": lambda: np.copyto(r, arrays[0])}

    @case(f"{name}, 400 x 2500, an action on every bar (worst case)")
    def _(name=name):
        arrays = corporate_actions(400, 2500, 1)
        r = np.empty_like(arrays[0])
        fn = getattr(qa, name)
        return {name: with_ctx(lambda: fn(r, *arrays), groups=400),
                "np.copyto": lambda: np.copyto(r, arrays[0])}


@case("fret delay=1 periods=5, 4000 x 2500", scaling=True)
def _():
    rng = np.random.default_rng(4)
    n = GRID[0] * GRID[1]
    o = np.exp(series(n) * 0.01) * 20
    c = o * np.exp(rng.normal(size=n) * 0.01)
    gate = (rng.random(n) < 0.9).astype(float)
    r = np.empty_like(o)
    o2, c2, g2 = (a.reshape(GRID) for a in (o, c, gate))
    out = np.empty(GRID)

    def numpy_fret():
        # The same labels with NumPy, instrument by row: entry o[i+1], exit c[i+5].
        entry, exit_, g = o2[:, 1:-4], c2[:, 5:], g2[:, 1:-4]
        ok = (g != 0) & ~np.isnan(g) & (entry != 0) & ~np.isnan(entry) & ~np.isnan(exit_)
        out[:, :-5] = np.where(ok, (exit_ - entry) / entry, np.nan)
        out[:, -5:] = np.nan

    return {"fret": with_ctx(lambda: qa.fret(r, o, c, gate, 1, 5), groups=GRID[0]),
            "np.copyto": lambda: np.copyto(r, o), "NumPy": numpy_fret}



# -- shifts, bar counters and boolean windows ---------------------------------------------
# Targets are against np.copyto of the result's bytes (float64 for the counters,
# bool for all/any), on one group and on 4000 groups of 2500.

def signal_case(name, call, result_dtype, data, groups=0, extra=None):
    r = np.empty(len(data), result_dtype)
    floor = np.empty(len(data), result_dtype)
    src = np.ones(len(data), result_dtype)
    out = {name: with_ctx(lambda: call(r, data), groups=groups), "np.copyto": lambda: np.copyto(floor, src)}
    out.update(extra or {})
    return out


def conditions(n=N):
    return np.random.default_rng(3).random(n) < 0.5


LAYOUTS = (("10^7 values, one group", 0), ("4000 groups x 2500", 4000))

for label, groups in LAYOUTS:
    @case(f"ref p=5, {label}", scaling=groups > 0)
    def _(groups=groups):
        x = series(N)
        extra = {}
        if pd:
            if groups:
                df = pd.DataFrame(x.reshape(groups, -1).T)
                extra["pandas shift"] = lambda: df.shift(5)
            else:
                s = pd.Series(x)
                extra["pandas shift"] = lambda: s.shift(5)
        return signal_case("ref", lambda r, x: qa.ref(r, x, 5), np.float64, x, groups, extra)

    for fn in ("barslast", "last"):
        @case(f"{fn}, {label}", scaling=groups > 0)
        def _(fn=fn, groups=groups):
            f = getattr(qa, fn)
            return signal_case(fn, lambda r, c: f(r, c), np.float64, conditions(), groups)

    @case(f"count p=20, {label}", scaling=groups > 0)
    def _(groups=groups):
        c = conditions()
        extra = {}
        if bn:
            as_floats = c.astype(np.float64)
            shaped = as_floats.reshape(groups, -1) if groups else as_floats
            extra["bottleneck move_sum"] = lambda: bn.move_sum(shaped, 20, min_count=1, axis=-1)
        return signal_case("count", lambda r, c: qa.count(r, c, 20), np.float64, c, groups, extra)

    for fn in ("all", "any"):
        @case(f"{fn} p=20, {label}", scaling=groups > 0)
        def _(fn=fn, groups=groups):
            f = getattr(qa, fn)
            return signal_case(fn, lambda r, c: f(r, c, 20), np.bool_, conditions(), groups)


@case("ref_v periods 1..99, 10^7 values")
def _():
    x, p = series(N), variable_periods(N)
    return signal_case("ref_v", lambda r, x: qa.ref_v(r, x, p), np.float64, x)


@case("count_v periods 1..99, 10^7 values")
def _():
    p = variable_periods(N)
    return signal_case("count_v", lambda r, c: qa.count_v(r, c, p), np.float64, conditions())


for fn in ("backset", "filter"):
    @case(f"{fn} p=20, 10^7 values")
    def _(fn=fn):
        f = getattr(qa, fn)
        return signal_case(fn, lambda r, c: f(r, c, 20), np.bool_, conditions())


@case("barssince, 10^7 values")
def _():
    return signal_case("barssince", lambda r, c: qa.barssince(r, c), np.float64, conditions())


def with_nans(x, fraction=0.1, seed=3):
    x = x.copy()
    x[np.random.default_rng(seed).random(len(x)) < fraction] = np.nan
    return x


def elementwise(label, ours, peers, flags=0):
    """{ours, peers..., np.copyto} on 10^7 float64 values."""
    def build():
        a, b = with_nans(random_values()), with_nans(series(N, seed=4), seed=5)
        c = np.random.default_rng(6).random(N) < 0.5
        r = np.empty(N)
        out = {label: with_ctx(lambda: ours(r, a, b, c), flags=flags)}
        out.update({name: (lambda f=f: f(r, a, b, c)) for name, f in peers.items()})
        out["np.copyto"] = lambda: np.copyto(r, a)
        return out
    return build


for label, ours, peers, flags in (
    ("abs", lambda r, a, b, c: qa.abs(r, a), {"np.abs out=": lambda r, a, b, c: np.abs(a, out=r)}, 0),
    ("max", lambda r, a, b, c: qa.max(r, a, b), {"np.maximum out=": lambda r, a, b, c: np.maximum(a, b, out=r)}, 0),
    ("max NaN-skipping", lambda r, a, b, c: qa.max(r, a, b),
     {"np.fmax out=": lambda r, a, b, c: np.fmax(a, b, out=r)}, 1),
    ("min", lambda r, a, b, c: qa.min(r, a, b), {"np.minimum out=": lambda r, a, b, c: np.minimum(a, b, out=r)}, 0),
    ("min NaN-skipping", lambda r, a, b, c: qa.min(r, a, b),
     {"np.fmin out=": lambda r, a, b, c: np.fmin(a, b, out=r)}, 1),
    ("where", lambda r, a, b, c: qa.where(r, c, a, b), {"np.where": lambda r, a, b, c: np.where(c, a, b)}, 0),
    ("scan_add", lambda r, a, b, c: qa.scan_add(r, a, c),
     {"np.cumsum out=": lambda r, a, b, c: np.cumsum(a, out=r)}, 0),
    ("scan_mul", lambda r, a, b, c: qa.scan_mul(r, a, c),
     {"np.cumprod out=": lambda r, a, b, c: np.cumprod(a, out=r)}, 0),
    ("backfill", lambda r, a, b, c: qa.backfill(r, a),
     {"bottleneck push": lambda r, a, b, c: bn.push(a), "pandas ffill": lambda r, a, b, c: pd.Series(a).ffill()}
     if bn and pd else {}, 0),
    ("count_nans p=20", lambda r, a, b, c: qa.count_nans(r, a, 20),
     {"bottleneck move_sum(isnan as float)": lambda r, a, b, c: bn.move_sum(np.isnan(a).astype(np.float64), 20,
                                                                            min_count=1)} if bn else {}, 0),
):
    case(f"{label}, 10^7 float64 (element-wise family)")(elementwise(label, ours, peers, flags))


def crossing(label, ours, flags=0):
    def build():
        a, b = with_nans(series(N), 0.01), series(N, seed=7)
        r, copy = np.empty(N, bool), np.empty(N)
        return {label: with_ctx(lambda: ours(r, a, b), flags=flags), "np.copyto": lambda: np.copyto(copy, a)}
    return build


for label, ours, flags in (
    ("cross", lambda r, a, b: qa.cross(r, a, b), 0),
    ("cross NaN-skipping", lambda r, a, b: qa.cross(r, a, b), 1),
    ("longcross n=5", lambda r, a, b: qa.longcross(r, a, b, 5), 0),
    ("longcross n=5 NaN-skipping", lambda r, a, b: qa.longcross(r, a, b, 5), 1),
):
    case(f"{label}, 10^7 float64 (element-wise family)")(crossing(label, ours, flags))


try:
    import polars as pl
except ImportError:  # pragma: no cover
    pl = None

PANELS = ((4000, 2500), (50, 200_000))


def panel(groups, steps, seed=0):
    """A grid of random values, group after group."""
    return np.random.default_rng(seed).normal(size=groups * steps)


for G, T in PANELS:
    @case(f"cc_rank, {G} groups x {T} time steps", scaling=True)
    def _(G=G, T=T):
        x = panel(G, T)
        r = np.empty_like(x)
        out = {"cc_rank": with_ctx(lambda: qa.cc_rank(r, x), groups=G)}
        if pd:
            wide = pd.DataFrame(x.reshape(G, T).T)
            out["pandas rank(axis=1, pct=True)"] = lambda: wide.rank(axis=1, pct=True)
        if pl:
            long = pl.DataFrame({"t": np.tile(np.arange(T), G), "v": x})
            expr = (pl.col("v").rank("average") / pl.col("v").count()).over("t")
            out["polars rank().over(time)"] = lambda: long.select(expr)
        return out

    @case(f"cc_zscore, {G} groups x {T} time steps", scaling=True)
    def _(G=G, T=T):
        x = panel(G, T)
        r = np.empty_like(x)
        out = {"cc_zscore": with_ctx(lambda: qa.cc_zscore(r, x), groups=G), "np.copyto": lambda: np.copyto(r, x)}
        if pd:
            wide = pd.DataFrame(x.reshape(G, T).T)
            out["pandas sub(mean).div(std)"] = lambda: wide.sub(wide.mean(axis=1), axis=0).div(
                wide.std(axis=1), axis=0)
        return out


def category_panel(G, T):
    """20 categories, each group keeping its category over time."""
    x = panel(G, T)
    cat = np.repeat(np.random.default_rng(1).integers(0, 20, G), T).astype(np.float64)
    return cat, x


def pandas_groupby(G, T, cat, x, how):
    df = pd.DataFrame({"t": np.tile(np.arange(T), G), "cat": cat, "v": x})
    by = df.groupby(["t", "cat"])["v"]
    if how == "rank":
        return lambda: by.rank(pct=True)
    if how == "zscore":
        return lambda: (df["v"] - by.transform("mean")) / by.transform("std")
    return lambda: (df["v"] - by.transform("mean")).groupby(df["t"]).rank()


for G, T in PANELS:
    for name, how in (("group_rank", "rank"), ("group_zscore", "zscore"), ("neutralize", "neutral")):
        @case(f"{name}, 20 categories, {G} groups x {T} time steps", scaling=True)
        def _(G=G, T=T, name=name, how=how):
            cat, x = category_panel(G, T)
            r = np.empty_like(x)
            fn = getattr(qa, name)
            out = {name: with_ctx(lambda: fn(r, cat, x), groups=G), "np.copyto": lambda: np.copyto(r, x)}
            if pd:
                out["pandas groupby per time step"] = pandas_groupby(G, T, cat, x, how)
            return out

"""Times the same cases on two builds of quorbel.algo, side by side in one run.

Each build is a directory holding a `quorbel` package (e.g. made with
`pip install --target DIR .`). The cases of bench/cases.py run alternately on
A and B in fresh processes, several rounds each; the table gives the median
over rounds and B / A (below 1: B is faster).

    python bench/compare_builds.py LABEL_A=DIR_A LABEL_B=DIR_B [--filter TEXT] [--rounds N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--filter", action="append", default=[])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cpus", type=int, help="pin each run to this many CPUs")
    args = parser.parse_args()
    builds = [spec.split("=", 1) for spec in (args.a, args.b)]
    sys.path.insert(0, HERE)
    import cases  # noqa: F401
    from harness import CASES, fmt

    names = [name for name, _, _ in CASES if not args.filter or any(f in name for f in args.filter)]
    print(f"| case | {builds[0][0]} | {builds[1][0]} | {builds[1][0]} / {builds[0][0]} |")
    print("|---|---|---|---|")
    for name in names:
        times = {label: [] for label, _ in builds}
        for _ in range(args.rounds):
            for label, path in builds:
                env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
                cmd = [sys.executable, os.path.join(HERE, "bench.py"), "--one", name]
                cmd += ["--quick"] if args.quick else []
                cmd += ["--cpus", str(args.cpus)] if args.cpus else []
                out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
                times[label].append(json.loads(out.stdout))
        ta, tb = (statistics.median(times[label]) for label, _ in builds)
        print(f"| {name} | {fmt(ta)} | {fmt(tb)} | {tb / ta:.2f} |", flush=True)


if __name__ == "__main__":
    main()

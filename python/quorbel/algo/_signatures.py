"""What every function of the extension takes, read from its type stub.

The stub ``_algo.pyi`` is the typed form of the extension's function table
(a test keeps it equal to the module), so the returning functions, their
stub and their docstrings are all derived from it instead of from a second
hand-written table.
"""

from __future__ import annotations

import ast
from dataclasses import dataclass
from pathlib import Path

# Argument kinds.
FLOAT = "float"      # float array (float64 or float32)
BOOL = "bool"        # bool array
PERIODS = "periods"  # uint64 array of per-position periods
INT = "int"          # integer parameter
REAL = "real"        # float parameter

# Functions that read their arrays as a grid of instruments x time steps and
# require an exact grid; the cross-sectional ones work across instruments.
CROSS_SECTIONAL = frozenset({"cc_rank", "cc_zscore", "bins", "group_rank", "group_zscore", "neutralize"})
EXACT_GRID = CROSS_SECTIONAL | {"bw_split", "fw_split", "bw_split_factor", "fw_split_factor", "fret"}
# Functions with 64-bit arrays only.
FLOAT64_ONLY = frozenset({"cross", "rcross", "longcross", "rlongcross"})
# Functions that leave some positions of the result unwritten (before
# `start`, from `end` on): their results start as NaN.
LEAVES_POSITIONS = frozenset({"ema", "ema_v", "sma", "sma_v", "dma", "dma_v", "weighted_delay", "backfill",
                              "neutralize"})


@dataclass(frozen=True)
class Param:
    name: str
    kind: str

    @property
    def is_array(self) -> bool:
        return self.kind in (FLOAT, BOOL, PERIODS)


@dataclass(frozen=True)
class Signature:
    name: str
    result: str          # FLOAT or BOOL
    params: tuple[Param, ...]  # everything after `r`, in order

    @property
    def arrays(self) -> tuple[Param, ...]:
        return tuple(p for p in self.params if p.is_array)

    @property
    def scalars(self) -> tuple[Param, ...]:
        return tuple(p for p in self.params if not p.is_array)


def _kind(annotation: ast.expr | None) -> str:
    text = ast.unparse(annotation) if annotation is not None else ""
    if text == "int":
        return INT
    if text == "float":
        return REAL
    if "bool" in text.lower():
        return BOOL
    if "uint64" in text or "Periods" in text:
        return PERIODS
    return FLOAT


def read() -> dict[str, Signature]:
    """The algorithm functions of the package's stub."""
    return parse(Path(__file__).with_name("_algo.pyi").read_text())


def parse(stub: str) -> dict[str, Signature]:
    """The algorithm functions of a stub's text, in its order (set_ctx left out)."""
    tree = ast.parse(stub)
    out: dict[str, Signature] = {}
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef) or node.name == "set_ctx":
            continue
        args = node.args.args
        if not args or args[0].arg != "r":
            continue
        out[node.name] = Signature(node.name, _kind(args[0].annotation),
                                   tuple(Param(a.arg, _kind(a.annotation)) for a in args[1:]))
    return out

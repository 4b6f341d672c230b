"""A plain re-run of the running-sum bookkeeping of the rolling statistics, in
the element type: the window modes decide which positions enter and leave, a
small state object keeps its sums in the order it is given them, and the
result is compared bit for bit with the library's."""

import math
from collections import deque

import numpy as np

from helpers import FLAG_SKIP_NAN, FLAG_STRICT, group_slices, resolve


def run_states(n, p, make_state, flags=0, start=0, end=0, groups=0, valid=None, leave_first=False):
    """Runs `make_state(offset)` per group slice. Default mode: positions
    s - min(s, p) .. e - 1 enter, position i - p leaves after i entered;
    output where the full window holds no invalid entry. NaN-skipping mode:
    the last p valid entries of s .. i, output where entry i is valid and the
    window holds two or more (strict: exactly p on p positions). The state
    gets enter(j), leave(j) and value(i, window) with window the positions."""
    out = np.full(n, np.nan)
    for off, length in group_slices(n, groups):
        if p < 2:
            continue
        s, e = resolve(start, end, length)
        ok = (lambda j: valid(off + j)) if valid else (lambda j: True)
        st = make_state(off)
        if flags & FLAG_SKIP_NAN:
            window = deque()
            for i in range(s, e):
                present = ok(i)
                if present and not leave_first:
                    st.enter(i)
                if present:
                    window.append(i)
                while len(window) > p:
                    st.leave(window.popleft())
                if present and leave_first:
                    st.enter(i)
                if not present or len(window) < 2:
                    continue
                if flags & FLAG_STRICT and (len(window) != p or i + 1 - window[0] != p):
                    continue
                out[off + i] = st.value(i, list(window))
        else:
            for j in range(s - min(s, p), s):
                st.enter(j)
            for i in range(s, e):
                st.enter(i)
                if i >= p:
                    st.leave(i - p)
                lo = i - p + 1
                if lo >= 0 and all(ok(j) for j in range(lo, i + 1)):
                    out[off + i] = st.value(i, list(range(lo, i + 1)))
    return out


def flat(values):
    """Equal finite values."""
    return all(v == values[0] and math.isfinite(v) for v in values)

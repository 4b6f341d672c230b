"""Per-call settings on top of the process-wide context.

The extension reads one process-wide context (groups, range, window mode) on
every call. The returning functions set it for their call only and put back
what the caller last set through :func:`set_ctx`, under one lock, so that
threads calling with different settings never see each other's.
"""

from __future__ import annotations

import operator
import threading

from . import _algo

FLAG_SKIP_NAN = 1
FLAG_STRICT = 2

lock = threading.Lock()
# What the caller last set through set_ctx below: start, end, groups, flags.
_current = [0, 0, 0, 0]


def set_ctx(start=None, end=None, groups=None, flags=None):
    """Sets the process-wide context read by the in-place functions.

    Each argument that is given and not None replaces that field; the others
    keep their value. ``groups``: how many series the arrays hold back to back
    (0 and 1 mean one); ``start``/``end``: the range of each series to compute
    (negative values count from the end, ``end`` = 0 means the end);
    ``flags``: ``FLAG_SKIP_NAN`` | ``FLAG_STRICT``. The returning functions of
    :mod:`quorbel.algo.ta` ignore it: they take their settings per call.
    """
    with lock:
        _algo.set_ctx(start, end, groups, flags)
        for i, value in enumerate((start, end, groups, flags)):
            if value is not None:
                _current[i] = operator.index(value)


def call(fn, args, start, end, groups, flags):
    """Runs ``fn(*args)`` with the given context, then restores the caller's."""
    with lock:
        try:
            _algo.set_ctx(start, end, groups, flags)
        except (TypeError, OverflowError) as e:
            # name the function called, not the context it is carried by
            message = str(e).replace("set_ctx()", f"{fn.__name__}()")
            raise type(e)(f"{message} (start and end take integers from -2**31 to 2**31 - 1, groups "
                          "from 0 to 2**32 - 1)") from None
        if _current[0] == start and _current[1] == end and _current[2] == groups and _current[3] == flags:
            fn(*args)
            return
        try:
            fn(*args)
        finally:
            _algo.set_ctx(*_current)

#!/usr/bin/env bash
# Builds the module with ThreadSanitizer into build/tsan-site and runs the
# tests that exercise the worker pool against it (all tests: pass `tests`).
# Any data race or lock-order report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build/tsan-site
echo "tsan: building with ThreadSanitizer" >&2
.venv/bin/python -m pip install -q --no-build-isolation --no-deps --target build/tsan-site \
  -Cbuild-dir=build/tsan -Ccmake.build-type=RelWithDebInfo -Ccmake.define.QUORBEL_SANITIZE_THREAD=ON \
  -Cinstall.strip=false .
export LD_PRELOAD="$(g++ -print-file-name=libtsan.so)"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 die_after_fork=0"
export PYTHONPATH="$PWD/build/tsan-site"
if [ $# -eq 0 ]; then
  set -- tests/test_pool.py tests/test_parallel.py tests/test_batches.py tests/test_interrupt.py
fi
exec .venv/bin/python -m pytest -q -p no:cacheprovider "$@"

#!/usr/bin/env bash
# Sets everything up if needed, then runs the demo (it writes demo.png).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -c "import matplotlib" 2>/dev/null ||
  { echo "demo: installing matplotlib" >&2; .venv/bin/python -m pip install -q matplotlib; }
exec .venv/bin/python examples/demo.py "$@"

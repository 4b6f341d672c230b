#!/usr/bin/env bash
# Installs what the project needs and builds it, saying what it does:
#   1. system packages: a C++20 compiler, Python (3.11 or newer) with its
#      headers and venv (apt-get as root or through password-less sudo;
#      otherwise it prints the command to run and stops);
#   2. a virtual environment in .venv with the build and test tools;
#   3. the package, built in build/release.
# Safe to run again: what is there is not installed again (no network needed),
# and the build runs only when a source file changed, compiling only those.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "setup: $*" >&2; }

PYTHON=${PYTHON:-python3}

# --- 1. system packages --------------------------------------------------
missing=()
if ! command -v "$PYTHON" >/dev/null; then
  missing+=(python3 python3-dev python3-venv)
else
  if ! "$PYTHON" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    say "$PYTHON is $("$PYTHON" -V 2>&1); quorbel.algo needs Python 3.11 or newer (set PYTHON=...)"
    exit 1
  fi
  include=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [ -f "$include/Python.h" ] || missing+=(python3-dev)
  "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
fi
CXX=${CXX:-g++}
if ! command -v "$CXX" >/dev/null; then
  missing+=(g++)
elif ! printf '#include <span>\n#include <bit>\nint main() { return std::popcount(1u) - 1; }\n' |
     "$CXX" -std=c++20 -x c++ -fsyntax-only - 2>/dev/null; then
  say "$CXX cannot compile C++20; install GCC 10 or newer (or set CXX to a compiler that can)"
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  if ! command -v apt-get >/dev/null; then
    say "missing: ${missing[*]}"
    say "install a C++20 compiler and Python 3.11+ with its development headers and venv module, then run this again"
    exit 1
  fi
  if [ "$(id -u)" = 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo)
  else
    say "these Debian packages are missing: ${missing[*]}"
    say "install them as root, then run this command again:"
    if command -v sudo >/dev/null; then
      echo "    sudo apt-get install -y ${missing[*]}" >&2
    else
      echo "    su -c 'apt-get install -y ${missing[*]}'" >&2
    fi
    exit 1
  fi
  say "installing ${missing[*]} (apt-get)"
  export DEBIAN_FRONTEND=noninteractive
  if ! "${as_root[@]}" apt-get install -y -q "${missing[@]}"; then
    say "refreshing the package lists (apt-get update)"
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q "${missing[@]}"
  fi
fi

# --- 2. virtual environment and tools -------------------------------------
if [ ! -x .venv/bin/python ]; then
  say "creating .venv with $("$PYTHON" -V 2>&1)"
  "$PYTHON" -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
fi

# Shows pip's progress (what it downloads and installs) without the noise.
pip_progress() { awk '/^(Collecting|Installing collected|Successfully installed)/ { print "setup:   " $0 > "/dev/stderr"; fflush("/dev/stderr") }'; }

want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat .venv/.requirements-dev 2>/dev/null)" != "$want" ]; then
  say "installing the build and test tools into .venv (requirements-dev.txt)"
  .venv/bin/python -m pip install --progress-bar off -r requirements-dev.txt 2>&1 | pip_progress
  echo "$want" > .venv/.requirements-dev
fi

# --- 3. the package ---------------------------------------------------------
stamp=build/release/.installed
if [ -f "$stamp" ] && .venv/bin/python -c 'import quorbel.algo' 2>/dev/null &&
   [ -z "$(find src python CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ]; then
  exit 0  # built and installed, nothing changed since
fi
say "building quorbel.algo in build/release (C++20; about a minute the first time)"
mkdir -p build
log=build/setup-build.log
# The build directory is kept so that a later build compiles only what changed.
# Shows the build's steps (configure, each file compiled, link) as they happen.
build_progress() {
  awk '
    { sub(/^ +/, "") }
    /^\*\*\* (scikit-build-core|Created)/ { next }
    /^\*\*\* / { sub(/^\*\*\* /, ""); print "setup:   " $0 > "/dev/stderr"; fflush("/dev/stderr"); next }
    /Re-checking globbed/ { next }
    match($0, /^\[[0-9]+\/[0-9]+\] /) {
      step = substr($0, 1, RLENGTH - 1); rest = substr($0, RLENGTH + 1)
      if (rest ~ /^Building CXX object/) { n = split(rest, part, "/"); rest = "compiling " part[n]; sub(/\.o$/, "", rest) }
      else if (rest ~ /^Linking/) { rest = "linking " $NF }
      print "setup:   " step " " rest > "/dev/stderr"; fflush("/dev/stderr")
    }'
}
if ! .venv/bin/python -m pip install -v --no-build-isolation -Cbuild-dir=build/release . </dev/null 2>&1 |
     tee "$log" | build_progress; then
  tail -n 60 "$log" >&2
  say "the build failed; the whole log is in $log"
  exit 1
fi
touch "$stamp"
say "quorbel.algo is installed in .venv"

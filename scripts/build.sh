#!/usr/bin/env bash
# Configures and builds one tree.  Usage: scripts/build.sh <build-dir> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
# The compiler's lines go to a log; its tail is shown when the build fails.
log="$dir/build.log"
mkdir -p "$dir"
echo "build: $dir (log: $log)"
if ! cmake --build "$dir" -j "$(nproc)" >"$log" 2>&1; then
  echo "build: failed; the end of $log:" >&2
  grep -E "error|FAILED" "$log" | head -n 20 >&2 || true
  tail -n 30 "$log" >&2
  exit 1
fi
echo "build: done"

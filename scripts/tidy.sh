#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) with the compile commands of a build
# folder.  Usage:
#   scripts/tidy.sh [-p build-dir] [file...]
# Without files: every source file of the tree that the build compiles.  The
# build folder (default build-asan) must have been configured
# (scripts/build.sh); its compile_commands.json names the flags.  Exits
# non-zero when clang-tidy reports a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
if [[ ${1:-} == -p ]]; then build=$2; shift 2; fi
db=$build/compile_commands.json
if [[ ! -f $db ]]; then
    echo "tidy.sh: no $db; configure first: scripts/build.sh $build -DZEQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug" >&2
    exit 2
fi
files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
    mapfile -t files < <(/usr/bin/python3 - "$db" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2]
seen = set()
for entry in json.load(open(sys.argv[1])):
    f = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if not f.startswith("..") and f not in seen:
        seen.add(f)
        print(f)
PY
)
fi
jobs=${TIDY_JOBS:-8}
status=0
# -fsanitize and friends are gcc-and-clang flags; warnings as errors stay off
# here so that one report does not hide the next.
printf '%s\0' "${files[@]}" |
    xargs -0 -n 4 -P "$jobs" clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
        --extra-arg=-Wno-error 2>/dev/null | tee /tmp/tidy.$$.log || status=$?
if grep -q 'warning:' /tmp/tidy.$$.log; then status=1; fi
rm -f /tmp/tidy.$$.log
exit $status

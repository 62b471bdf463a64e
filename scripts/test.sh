#!/usr/bin/env bash
# Installs what is needed, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.  The test runner's whole
# output goes to build-asan/test.log; the failures and the summary are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build-asan -DZEQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log=build-asan/test.log
count=$(ctest --test-dir build-asan -N | sed -n 's/^Total Tests: //p')
echo "test: running $count tests (log: $log)"
rc=0
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 600 >"$log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ]; then
  # Each failing test's own output, as ctest printed it.
  awk '/\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Subprocess aborted/{show=1} /^ *[0-9]+\/[0-9]+ Test +#/{if(!/Failed|Timeout|Exception|aborted/)show=0} show' "$log" | head -n 400
fi
sed -n '/tests passed, /,$p' "$log"

# The README's main command builds optimised and without tests: that
# configuration (with the benchmarks, so they keep building) must compile as
# well, and the demonstration must pass in it.
scripts/build.sh build-rel -DZEQ_TESTS=OFF -DZEQ_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
demolog=build-rel/demo.log
echo "demo: build-rel/tools/zeqdemo/zeqdemo (log: $demolog)"
if build-rel/tools/zeqdemo/zeqdemo >"$demolog" 2>&1; then
  tail -n 2 "$demolog"
else
  echo "demo: failed; the end of $demolog:" >&2
  tail -n 40 "$demolog" >&2
  rc=1
fi
exit "$rc"

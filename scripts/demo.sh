#!/usr/bin/env bash
# Installs what is needed, builds the system and runs its demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DZEQ_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
build/tools/zeqdemo/zeqdemo

#!/usr/bin/env bash
# The main job: builds kvt and runs what exists end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)"
echo "== foundation demo: module directory, signed spool file, error notice"
report="$(mktemp)"; trap 'rm -f "$report"' EXIT
KVT_MESSAGE_REPORT="$report" build/bin/kvtdemo build/bin

#!/usr/bin/env bash
# Long fuzz runs: builds the fuzz targets (preset "fuzz", clang) and runs each for SECONDS
# (default 1200) or 10 million inputs (KVT_FUZZ_RUNS), whichever comes first, every target or
# the ones named. Inputs that reach new code are merged into
# fuzz/corpus/<target> afterwards (commit them to keep them); a failure stops its target and
# leaves its input in build-fuzz/findings/, to be kept in fuzz/regressions/<target>/ once the
# fault is mended.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

seconds=1200
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in build-fuzz/bin/*_fuzz; do targets+=("$(basename "$program")"); done
fi
mkdir -p build-fuzz/findings
status=0
for target in "${targets[@]}"; do
  work="build-fuzz/long/$target"
  rm -rf "$work" && mkdir -p "$work" "fuzz/corpus/$target"
  kept=("fuzz/corpus/$target")
  [[ -d "fuzz/regressions/$target" ]] && kept+=("fuzz/regressions/$target")
  echo "== $target: $seconds s"
  "build-fuzz/bin/$target" -max_total_time="$seconds" -runs="${KVT_FUZZ_RUNS:-10000000}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target-" "$work" "${kept[@]}" \
    || status=1
  "build-fuzz/bin/$target" -merge=1 "fuzz/corpus/$target" "$work" 2>/dev/null
done
exit $status

#!/usr/bin/env bash
# The whole test suite: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded tests under ThreadSanitizer, then every fuzz
# target built with clang and run briefly over the inputs kept in the tree, and a short run of
# the fault suite (scripts/faults.sh) on the normal build, and the Debian package built and
# tried from a scratch root (scripts/package-test.sh). Fails when any build or run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for preset in default asan tsan fuzz; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs" || status=1
  if [[ $preset == default ]]; then
    echo "== fault suite, short run"
    scripts/faults.sh --short || status=1
    echo "== Debian package"
    scripts/package-test.sh || status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Renders each manual page given with man -l and fails on any warning the formatter prints.
set -euo pipefail
status=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
  if [ ! -s "$page" ] || [ -n "$warnings" ]; then
    echo "$page: ${warnings:-empty page}"
    status=1
  fi
done
exit $status

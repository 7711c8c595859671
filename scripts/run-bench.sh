#!/usr/bin/env bash
# Runs every benchmark offscreen and prints their reports.
set -euo pipefail
build="$1"
export QT_QPA_PLATFORM=offscreen
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done

#!/usr/bin/env bash
# Side by side: kortavo-cli disk-scan and du -sb on the same tree, warm cache.
# Usage: bench/disk_scan_vs_du.sh BUILD_DIR [TREE]
set -euo pipefail
cli="$1/bin/kortavo-cli"
tree="${2:-${TMPDIR:-/tmp}/kortavo-bench-tree-200k}"
if [ ! -f "$tree/done" ]; then
  echo "Gerando 200.000 arquivos em $tree ..." >&2
  for d in $(seq 0 199); do
    mkdir -p "$tree/pasta$d"
    (cd "$tree/pasta$d" && for f in $(seq 0 999); do printf '%*s' $((f % 97)) '' > "arquivo$f.txt"; done)
  done
  echo ok > "$tree/done"
fi
du -sb "$tree" >/dev/null; "$cli" disk-scan "$tree" >/dev/null 2>&1   # warm
best() { local best=999999; for _ in 1 2 3 4 5; do
  local s=$(date +%s%N); "$@" >/dev/null 2>&1; local e=$(( ($(date +%s%N) - s) / 1000000 ))
  [ "$e" -lt "$best" ] && best=$e; done; echo "$best"; }
k=$(best "$cli" disk-scan "$tree")
d=$(best du -sb "$tree")
echo "kortavo-cli disk-scan: ${k} ms   du -sb: ${d} ms   (melhor de 5)"
echo "total kortavo: $("$cli" disk-scan "$tree" 2>/dev/null | head -1) bytes (só arquivos); du -sb: $(du -sb "$tree" | cut -f1) (inclui pastas)"

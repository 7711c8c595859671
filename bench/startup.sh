#!/usr/bin/env bash
# Whole-process start-up, side by side on one machine:
#   kortavo (exec → main window mapped, and → first frame drawn) against a
#   bare Qt window program
#   (and, for reference, that window with one line of text against it),
#   kortavo-cli --help (exec → exit) against `true`,
#   kortavo-cli disk-scan of a 50,000-file tree against du -sb,
# and the resident size of the idle main window against the bare program.
# Runs under its own Xvfb and session bus, with a settings file where the
# welcome was already shown. Usage: bench/startup.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd)
runs="${2:-15}"
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=startup_env.sh
source "$here/startup_env.sh"

echo "== janela principal × janela Qt vazia (exec → janela mapeada; e → primeiro quadro desenhado)"
dbus-run-session -- "$build/bench/process_start" window "$runs" "$build/bin/kortavo" "$build/bench/bare_window"

# Only for reference: the same empty window with one line of text pays what
# any Qt window with text pays first (the font configuration, one font).
echo "== referência: janela Qt com uma linha de texto × janela Qt vazia"
dbus-run-session -- "$build/bench/process_start" window "$runs" "$build/bench/bare_window --texto" "$build/bench/bare_window"

echo "== kortavo-cli --help × true (exec → saída)"
"$build/bench/process_start" exit "$runs" "$build/bin/kortavo-cli --help" "$(type -P true)"

tree="$work/tree"
for d in $(seq 0 49); do
  mkdir -p "$tree/pasta$d"
  (cd "$tree/pasta$d" && for f in $(seq 0 999); do : > "arquivo$f.txt"; done)
done
du -sb "$tree" >/dev/null
echo "== kortavo-cli disk-scan × du -sb (50.000 arquivos, cache quente)"
"$build/bench/process_start" exit "$runs" "$build/bin/kortavo-cli disk-scan $tree" "$(type -P du) -sb $tree"

echo "== memória residente da janela ociosa (VmRSS depois de 2 s)"
rss() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 2
  local kb
  kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$kb"
}
k=$(dbus-run-session -- bash -c "$(declare -f rss); rss '$build/bin/kortavo'")
b=$(rss "$build/bench/bare_window")
echo "kortavo: $((k / 1024)) MB   janela Qt vazia: $((b / 1024)) MB"

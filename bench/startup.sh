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

work=$(mktemp -d /tmp/kortavo-startup.XXXXXX)
xpid=""
cleanup() { [ -n "$xpid" ] && kill "$xpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME/.velunor_tools" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo '{"welcome_shown": true}' > "$HOME/.velunor_tools/config.json"
unset QT_QPA_PLATFORM

for n in $(seq 140 170); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xpid=$!
    export DISPLAY=":$n"
    break
  fi
done
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done

# A user who has opened the program before: what it keeps between runs (the
# emoji pictures) is on disk.
QT_QPA_PLATFORM=offscreen timeout 4 "$build/bin/kortavo" >/dev/null 2>&1 || true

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

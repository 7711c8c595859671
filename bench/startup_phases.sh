#!/usr/bin/env bash
# Where a window's start-up goes, phase by phase: kortavo, the bare Qt window
# and the bare window with one line of text, each run RUNS times, spaced as
# bench/startup.sh spaces them (back-to-back runs slow QApplication down and
# mislead). Prints the median of each phase, with the main thread's CPU time
# and the process's page faults in it, and of the font work done before the window is mapped. The phases
# start once the libraries are loaded (the loading itself is in
# bench/startup.sh's whole-process figure).
# Usage: bench/startup_phases.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd)
runs="${2:-30}"
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=startup_env.sh
source "$here/startup_env.sh"

cc -O2 -shared -fPIC -o "$work/startup_phases.so" "$here/startup_phases.c" -ldl

cat > "$work/runs.sh" <<'EOF'
runs=$1; shift
for _ in $(seq 1 "$runs"); do
  for name in "$@"; do
    read -r -a command <<< "${name#*=}"
    STARTUP_PHASES_OUT="$OUT_DIR/${name%%=*}.txt" LD_PRELOAD="$SHIM" "${command[@]}" >/dev/null 2>&1 &
    pid=$!
    sleep 0.35
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    sleep 0.15
  done
done
EOF
OUT_DIR="$work" SHIM="$work/startup_phases.so" dbus-run-session -- bash "$work/runs.sh" "$runs" \
  "kortavo=$build/bin/kortavo" \
  "janela_com_texto=$build/bench/bare_window --texto" \
  "janela_vazia=$build/bench/bare_window" 2>/dev/null

python3 - "$work" <<'EOF'
import statistics, sys
work = sys.argv[1]
for name in ("kortavo", "janela_com_texto", "janela_vazia"):
    try:
        lines = open(f"{work}/{name}.txt").read().split("\n")
    except FileNotFoundError:
        print(f"== {name}: nenhuma execução chegou a mapear a janela")
        continue
    rows = [dict(kv.split("=") for kv in line.split()) for line in lines if line.strip()]
    med = lambda key: statistics.median(float(r[key].split("/")[0]) for r in rows)
    print(f"== {name} ({len(rows)} execuções, medianas em ms)")
    phases = ("antes_qapp", "qapp", "janela", "show_mapa", "total")
    print("   antes do QApplication {:6.2f}   QApplication {:6.2f}   montar a janela {:6.2f}   "
          "show → mapa {:6.2f}   soma {:6.2f}".format(*(med(k) for k in phases)))
    print("   CPU da linha principal   {:6.2f}                {:6.2f}                   {:6.2f}               "
          "{:6.2f}        {:6.2f}".format(*(med("cpu_" + k) for k in phases)))
    print("   faltas de página         {:6.0f}                {:6.0f}                   {:6.0f}               "
          "{:6.0f}        {:6.0f} (o total desde o exec)".format(*(med("faltas_" + k) for k in phases)))
    print("   esperas da linha principal {:4.0f}                {:6.0f}                   {:6.0f}               "
          "{:6.0f}        {:6.0f}".format(*(med("esperas_" + k) for k in phases)))
    calls = [k for k in rows[0] if "/" in rows[0][k]]
    print("   até o mapa: " + ", ".join(
        "{} {:.2f} ({:.0f}×)".format(k, med(k), statistics.median(int(r[k].split("/")[1]) for r in rows))
        for k in calls if med(k) > 0))
EOF

#!/usr/bin/env bash
# Runs the whole suite with ctest. The tests need a private runtime folder, an
# X display for the few that use a real one, and a PulseAudio server with a
# null sink; this script starts what is not already running and stops it after.
set -euo pipefail
build="$1"

# Screens render offscreen; the few tests that need a real display say so.
export QT_QPA_PLATFORM=offscreen
# Qt and fontconfig keep process-lifetime caches that LeakSanitizer reports.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

runtime=$(mktemp -d /tmp/kortavo-test-run.XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${PULSE_STARTED:-}" ]; then
    pulseaudio --kill 2>/dev/null || true
    # The daemon removes its files as it exits; give it a moment first.
    for _ in $(seq 1 30); do
      [ -e "$runtime/pulse/pid" ] || break
      sleep 0.1
    done
  fi
  rm -rf "$runtime" 2>/dev/null || true
  return 0
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$runtime/xvfb.log" 2>&1 &
      pids+=($!)
      export DISPLAY=":$n"
      break
    fi
  done
fi

if command -v pulseaudio >/dev/null; then
  HOME="$runtime" pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit \
    --log-target=file:"$runtime/pa.log" >/dev/null 2>&1 && PULSE_STARTED=1 || true
  export PULSE_SERVER="unix:$runtime/pulse/native"
  for _ in $(seq 1 50); do
    [ -S "$runtime/pulse/native" ] && break
    sleep 0.1
  done
  pactl load-module module-null-sink sink_name=kortavo_test >/dev/null 2>&1 || true
  # Named as the default, so the sinks tests add for themselves never take over.
  pactl set-default-sink kortavo_test >/dev/null 2>&1 || true
  # A deterministic microphone: what a test writes to the FIFO (s16le, 16 kHz,
  # mono) is what a capture of kortavo_mic receives, at once. The module makes
  # the FIFO itself.
  pactl load-module module-pipe-source source_name=kortavo_mic file="$runtime/mic.fifo" \
    format=s16le rate=16000 channels=1 >/dev/null 2>&1 || true
  pactl set-default-source kortavo_mic >/dev/null 2>&1 || true
  export KORTAVO_TEST_MIC_FIFO="$runtime/mic.fifo"
fi

status=0
# Arguments after the build folder go to ctest (e.g. -R pattern). Most tests
# spend their time waiting on FFmpeg, Python or a loopback server, so they run
# several at once: one per two cores, at least three and at most eight. The
# whole suite stays green at eight, with and without sanitizers.
cores=$(nproc)
jobs=$(( (cores + 1) / 2 ))
[ "$jobs" -lt 3 ] && jobs=3
[ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$build" --output-on-failure -j "${CTEST_JOBS:-$jobs}" --timeout 600 "${@:2}" || status=$?
exit "$status"

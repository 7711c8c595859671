# Sourced by the start-up benchmarks, with `build` set: a scratch folder
# ($work, removed on exit) holding a home where the welcome was already shown,
# a private Xvfb as $DISPLAY, and one offscreen start of kortavo beforehand,
# so what it keeps between runs (the emoji pictures) is on disk, as for a
# user who has opened the program before.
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

QT_QPA_PLATFORM=offscreen timeout 4 "$build/bin/kortavo" >/dev/null 2>&1 || true

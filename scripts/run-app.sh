#!/usr/bin/env bash
# Starts the app; without a display (a bare server, CI) it runs under Xvfb.
set -euo pipefail
exe="$1"; shift || true
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
  exec "$exe" "$@"
fi
echo "Sem tela disponível: abrindo o Kortavo dentro do Xvfb."
exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe" "$@"

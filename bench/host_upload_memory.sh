#!/usr/bin/env bash
# The memory of kortavo-host through a 500 MB upload: the body is streamed to
# disk as it arrives, so the server's peak resident size must stay near its
# idle size, whatever the file's size.
# Usage: bench/host_upload_memory.sh BUILD_DIR
set -euo pipefail
host="$1/bin/kortavo-host"
work=$(mktemp -d "${TMPDIR:-/tmp}/kortavo-host-bench.XXXXXX")
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# A real MP4 (moov first) padded to 500 MB with a "free" box: still a valid
# file for ffprobe, so the whole path (stream, probe, store) is measured.
ffmpeg -v error -f lavfi -i testsrc=d=2:s=320x240 -c:v libx264 -pix_fmt yuv420p -movflags +faststart "$work/base.mp4"
base=$(stat -c %s "$work/base.mp4")
pad=$(( 500 * 1048576 - base ))
python3 - "$work/base.mp4" "$work/video.mp4" "$pad" <<'PY'
import struct, sys
src, dst, pad = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(dst, "wb") as out:
    out.write(open(src, "rb").read())
    out.write(struct.pack(">I", pad) + b"free")
    out.truncate(out.tell() + pad - 8)
PY

token=$("$host" token create bench --data "$work/data" 2>/dev/null)
"$host" serve --data "$work/data" --port 0 2> "$work/log" &
server=$!
for _ in $(seq 50); do grep -q "ouvindo em" "$work/log" && break; sleep 0.1; done
port=$(grep -o '127.0.0.1:[0-9]*' "$work/log" | head -1 | cut -d: -f2)
kb() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$server/status"; }

curl -s -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/videos"
idle=$(kb VmRSS)
start=$(date +%s%N)
reply=$(curl -s -H "Authorization: Bearer $token" -H "X-Video-Title: " \
  -F "file=@$work/video.mp4;filename=video.mp4;type=video/mp4" "http://127.0.0.1:$port/api/videos")
ms=$(( ($(date +%s%N) - start) / 1000000 ))
peak=$(kb VmHWM)
case "$reply" in *'"ok":true'*) ;; *) echo "envio recusado: $reply" >&2; exit 1 ;; esac
echo "kortavo-host, envio de 500 MB: RSS parado ${idle} kB, pico ${peak} kB (+$(( (peak - idle) / 1024 )) MB), ${ms} ms"

"""Hosts Kortavo's local AI engines inside the component runtime.

Run as:  python -I kortavo_engine_host.py LIBS_DIR --probe MODULE...
     or: python -I kortavo_engine_host.py LIBS_DIR --prepare u2net|xtts
     or: python -I kortavo_engine_host.py LIBS_DIR          (JSON-lines server)

The libs folder goes first on the module path (-I ignores PYTHONPATH). Every
reply is one JSON object per line on a private copy of stdout, flushed at
once; stdout itself is pointed at stderr so that whatever an imported library
prints can never corrupt the protocol.
"""
import importlib
import json
import os
import sys
import traceback


def _protocol_stream():
    fd = os.dup(1)
    os.dup2(2, 1)
    return os.fdopen(fd, "w", encoding="utf-8", buffering=1)


OUT = None


def send(obj):
    OUT.write(json.dumps(obj, ensure_ascii=False) + "\n")
    OUT.flush()


def probe(name):
    try:
        module = importlib.import_module(name)
        version = getattr(module, "__version__", None)
        return {"event": "probe", "module": name, "ok": True,
                "version": str(version) if version is not None else "?"}
    except BaseException as exc:  # a broken native library can raise anything
        return {"event": "probe", "module": name, "ok": False,
                "error_type": type(exc).__name__, "message": str(exc)}


def handle(request):
    op = request.get("op")
    if op == "probe":
        for name in request.get("modules", []):
            send(probe(name))
        send({"event": "done", "id": request.get("id")})
    elif op == "version":
        send({"event": "done", "id": request.get("id"),
              "python": "%d.%d.%d" % sys.version_info[:3]})
    else:
        send({"event": "error", "id": request.get("id"), "error_type": "ValueError",
              "message": "operação desconhecida: %r" % (op,)})


def main(argv):
    global OUT
    if len(argv) < 2:
        sys.stderr.write("uso: kortavo_engine_host.py LIBS_DIR [--probe MODULO...]\n")
        return 2
    libs = argv[1]
    if os.path.isdir(libs) and libs not in sys.path:
        sys.path.insert(0, libs)
    importlib.invalidate_caches()
    OUT = _protocol_stream()

    if len(argv) > 2 and argv[2] == "--probe":
        send({"event": "runtime", "python": "%d.%d.%d" % sys.version_info[:3]})
        for name in argv[3:]:
            send(probe(name))
        return 0

    if len(argv) > 3 and argv[2] == "--prepare":
        # Fetches a component's model right after its install.
        if argv[3] == "u2net":
            from rembg import new_session
            new_session("u2net")
        elif argv[3] == "xtts":
            from TTS.api import TTS
            TTS("tts_models/multilingual/multi-dataset/xtts_v2")
        else:
            sys.stderr.write("modelo desconhecido: %s\n" % argv[3])
            return 2
        send({"event": "done"})
        return 0

    send({"event": "ready", "python": "%d.%d.%d" % sys.version_info[:3]})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
        except ValueError as exc:
            send({"event": "error", "error_type": "ValueError", "message": str(exc)})
            continue
        if request.get("op") == "quit":
            break
        try:
            handle(request)
        except BaseException as exc:
            traceback.print_exc()
            send({"event": "error", "id": request.get("id"),
                  "error_type": type(exc).__name__, "message": str(exc)})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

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
import queue
import sys
import threading
import traceback


def _protocol_stream():
    fd = os.dup(1)
    os.dup2(2, 1)
    return os.fdopen(fd, "w", encoding="utf-8", buffering=1)


OUT = None
OUT_LOCK = threading.Lock()


def send(obj):
    line = json.dumps(obj, ensure_ascii=False) + "\n"
    with OUT_LOCK:
        OUT.write(line)
        OUT.flush()


def probe(name):
    try:
        module = importlib.import_module(name)
        version = getattr(module, "__version__", None)
        return {"event": "probe", "module": name, "ok": True,
                "version": str(version) if version is not None else "?"}
    except BaseException as exc:  # a broken native library can raise anything
        if not isinstance(exc, ModuleNotFoundError):
            # Installed but not loading: what failed, and where, goes to the log.
            sys.stderr.write("o módulo %s não carregou: %s: %s\n" % (name, type(exc).__name__, exc))
            traceback.print_exc()
        return {"event": "probe", "module": name, "ok": False,
                "error_type": type(exc).__name__, "message": str(exc)}


MODELS = {}
CANCEL = threading.Event()

# Options of a transcription that are passed through to the engine as given.
WHISPER_OPTIONS = ("language", "beam_size", "vad_filter", "vad_parameters", "word_timestamps",
                   "initial_prompt", "temperature", "no_speech_threshold",
                   "compression_ratio_threshold", "log_prob_threshold",
                   "condition_on_previous_text", "hallucination_silence_threshold")


def whisper_load(request):
    from faster_whisper import WhisperModel
    size = request["size"]
    if size not in MODELS:
        MODELS.clear()  # one model at a time: they are large
        MODELS[size] = WhisperModel(size, device=request.get("device", "cpu"),
                                    compute_type=request.get("compute_type", "int8"))
    send({"event": "done", "id": request.get("id")})


def whisper_transcribe(request):
    model = MODELS.get(request["size"])
    if model is None:
        raise RuntimeError("modelo %r não carregado" % request["size"])
    if "samples" in request:
        import base64
        import numpy
        audio = numpy.frombuffer(base64.b64decode(request["samples"]), dtype=numpy.float32)
    else:
        audio = request["path"]
    kwargs = {k: request[k] for k in WHISPER_OPTIONS if k in request}
    segments, info = model.transcribe(audio, **kwargs)
    send({"event": "info", "id": request.get("id"),
          "duration": float(getattr(info, "duration", 0) or 0),
          "language": getattr(info, "language", "") or ""})
    cancelled = False
    for seg in segments:
        if CANCEL.is_set():
            cancelled = True
            break
        event = {"event": "segment", "id": request.get("id"), "start": float(seg.start),
                 "end": float(seg.end), "text": seg.text}
        words = getattr(seg, "words", None)
        if words:
            event["words"] = [{"start": float(w.start), "end": float(w.end), "word": w.word}
                              for w in words]
        send(event)
    send({"event": "done", "id": request.get("id"), "cancelled": cancelled})


SESSIONS = {}


def rembg_session(model):
    # Creating a session loads (and the first time downloads) the model, so
    # it is kept for every later job of this host.
    if model not in SESSIONS:
        from rembg import new_session
        SESSIONS[model] = new_session(model)
    return SESSIONS[model]


def rembg_load(request):
    rembg_session(request.get("model", "u2net"))
    send({"event": "done", "id": request.get("id")})


def remove_background(request):
    from rembg import remove
    session = rembg_session(request.get("model", "u2net"))
    with open(request["path"], "rb") as f:
        data = f.read()
    result = remove(data, session=session)
    with open(request["output"], "wb") as f:
        f.write(result)
    send({"event": "done", "id": request.get("id")})


XTTS_MODEL = "tts_models/multilingual/multi-dataset/xtts_v2"
CLONERS = {}


def xtts_cache_folders():
    # Where the cloner keeps downloaded models: TTS_HOME when set, else the
    # user's local application-data folder, plus the usual places on each
    # system; each holds a folder "tts".
    home = os.path.expanduser("~")
    base = os.environ.get("TTS_HOME") or os.environ.get("LOCALAPPDATA") \
        or os.environ.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share")
    folders = [os.path.join(base, "tts"),
               os.path.join(home, ".local", "share", "tts"),
               os.path.join(home, "AppData", "Local", "tts")]
    return list(dict.fromkeys(folders))


def xtts_model_downloaded():
    for root in xtts_cache_folders():
        for folder, dirs, files in os.walk(root):
            if "xtts_v2" in os.path.basename(folder) and "model.pth" in files:
                return True
    return False


def xtts_cloner(model):
    # Loaded once and kept: loading takes seconds, and the first time it
    # downloads ~1.8 GB.
    if model not in CLONERS:
        import torch
        torch.set_num_threads(max(1, (os.cpu_count() or 4) // 2))
        from TTS.api import TTS
        device = "cuda" if torch.cuda.is_available() else "cpu"
        CLONERS.clear()
        CLONERS[model] = TTS(model).to(device)
    return CLONERS[model]


def xtts_load(request):
    xtts_cloner(request.get("model", XTTS_MODEL))
    send({"event": "done", "id": request.get("id")})


def xtts_status(request):
    send({"event": "done", "id": request.get("id"), "downloaded": xtts_model_downloaded(),
          "loaded": request.get("model", XTTS_MODEL) in CLONERS})


def xtts_generate(request):
    cloner = CLONERS.get(request.get("model", XTTS_MODEL))
    if cloner is None:
        raise RuntimeError("modelo de voz não carregado")
    cloner.tts_to_file(text=request["text"], speaker_wav=request["speaker_wav"],
                       language=request.get("language", "pt"), file_path=request["file_path"])
    send({"event": "done", "id": request.get("id")})


def handle(request):
    op = request.get("op")
    if op == "probe":
        for name in request.get("modules", []):
            send(probe(name))
        send({"event": "done", "id": request.get("id")})
    elif op == "whisper_load":
        whisper_load(request)
    elif op == "whisper_transcribe":
        whisper_transcribe(request)
    elif op == "rembg_load":
        rembg_load(request)
    elif op == "remove_background":
        remove_background(request)
    elif op == "xtts_load":
        xtts_load(request)
    elif op == "xtts_status":
        xtts_status(request)
    elif op == "xtts_generate":
        xtts_generate(request)
    else:
        send({"event": "error", "id": request.get("id"), "error_type": "ValueError",
              "message": "operação desconhecida: %r" % (op,)})


def read_requests(requests):
    # A cancel must reach a job that is running, so stdin is read apart from
    # the work.
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
        except ValueError as exc:
            send({"event": "error", "error_type": "ValueError", "message": str(exc)})
            continue
        if request.get("op") == "cancel":
            CANCEL.set()
        else:
            requests.put(request)
    requests.put(None)


def main(argv):
    global OUT
    if len(argv) < 2:
        sys.stderr.write("uso: kortavo_engine_host.py LIBS_DIR [--probe MODULO...]\n")
        return 2
    libs = argv[1]
    if os.path.isdir(libs) and libs not in sys.path:
        sys.path.insert(0, libs)
    importlib.invalidate_caches()
    # The cloner asks on the terminal to accept its model licence before the
    # first download, reading stdin, which here carries our requests. The
    # user agreed to the download in the program's own question.
    os.environ.setdefault("COQUI_TOS_AGREED", "1")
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
            if xtts_model_downloaded():
                send({"event": "done", "downloaded": True})
                return 0
            send({"event": "downloading"})
            from TTS.api import TTS
            TTS(XTTS_MODEL)
        else:
            sys.stderr.write("modelo desconhecido: %s\n" % argv[3])
            return 2
        send({"event": "done"})
        return 0

    send({"event": "ready", "python": "%d.%d.%d" % sys.version_info[:3]})
    requests = queue.Queue()
    threading.Thread(target=read_requests, args=(requests,), daemon=True).start()
    while True:
        request = requests.get()
        if request is None or request.get("op") == "quit":
            break
        CANCEL.clear()
        try:
            handle(request)
        except BaseException as exc:
            traceback.print_exc()
            send({"event": "error", "id": request.get("id"),
                  "error_type": type(exc).__name__, "message": str(exc)})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

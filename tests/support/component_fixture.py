"""Builds what the component installer downloads, for tests, offline:

  OUT/runtime.tar.gz   a relocatable stand-in for the CPython 3.11 runtime
                       (Debian's interpreter and standard library, plus pip)
  OUT/simple/...       a PEP 503 package index with small stand-in wheels that
                       expose the probe modules of the three components

Usage: /usr/bin/python3 component_fixture.py OUT [--broken MODULE]...
A --broken module is packaged under its name but fails on import.
"""
import base64
import hashlib
import os
import shutil
import sys
import tarfile
import zipfile

PYLIB = "/usr/lib/python3.11"
WHEELS = "/usr/share/python-wheels"

# (distribution, version, modules it provides)
PACKAGES = [
    ("faster-whisper", "1.2.1", ["faster_whisper"]),
    ("ctranslate2", "4.7.1", ["ctranslate2"]),
    ("onnxruntime", "1.20.1", ["onnxruntime"]),
    ("numpy", "2.4.6", ["numpy"]),
    ("rembg", "2.0.76", ["rembg"]),
    ("scipy", "1.16.3", ["scipy"]),
    ("cffi", "2.0.0", ["cffi"]),
    ("torch", "2.8.0", ["torch"]),
    ("torchaudio", "2.8.0", ["torchaudio"]),
    ("coqui-tts", "0.27.5", ["TTS"]),
    ("transformers", "4.57.6", ["transformers"]),
]


def build_runtime(out):
    root = os.path.join(out, "stage", "python")
    lib = os.path.join(root, "lib", "python3.11")
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy2("/usr/bin/python3.11", os.path.join(root, "bin", "python3.11"))
    os.symlink("python3.11", os.path.join(root, "bin", "python3"))
    shutil.copytree(PYLIB, lib, symlinks=True, ignore=shutil.ignore_patterns(
        "test", "tests", "__pycache__", "idlelib", "tkinter", "turtledemo", "ensurepip",
        "EXTERNALLY-MANAGED", "dist-packages", "config-3.11-*"))
    # Debian's interpreter looks for packages in dist-packages.
    site = os.path.join(lib, "dist-packages")
    os.makedirs(site, exist_ok=True)
    pip_wheel = [w for w in os.listdir(WHEELS) if w.startswith("pip-")][0]
    with zipfile.ZipFile(os.path.join(WHEELS, pip_wheel)) as z:
        z.extractall(site)
    with tarfile.open(os.path.join(out, "runtime.tar.gz"), "w:gz", compresslevel=1) as tar:
        tar.add(root, arcname="python")
    shutil.rmtree(os.path.join(out, "stage"))


# A stand-in for faster-whisper with the engine's API surface: loading a size
# "downloads" its weights into the Hugging Face cache under HOME (slowly, so a
# progress monitor can watch), and transcribing a WAV (or any media whose
# length FFmpeg reports) yields one segment per second of audio. Every call
# is appended to HOME/whisper_calls.jsonl.
FASTER_WHISPER = r'''
import json, os, time, wave

__version__ = "1.2.1"


def _log(entry):
    with open(os.path.join(os.environ["HOME"], "whisper_calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class _Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def _media_duration(path):
    # Other media (videos): the length FFmpeg reports, as the real engine
    # decodes the whole file; 0 when FFmpeg cannot tell.
    import re, subprocess
    try:
        report = subprocess.run(["ffmpeg", "-hide_banner", "-i", path], capture_output=True, text=True,
                                errors="replace", timeout=30).stderr
    except (OSError, subprocess.SubprocessError):
        return 0.0
    m = re.search(r"Duration:\s*(\d+):(\d+):(\d+)\.(\d+)", report)
    if not m:
        return 0.0
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + int(m.group(4)) / 100.0


class WhisperModel:
    def __init__(self, size, device="cpu", compute_type="default"):
        _log({"call": "load", "size": size, "device": device, "compute_type": compute_type})
        folder = os.path.join(os.environ["HOME"], ".cache", "huggingface", "hub",
                              "models--Systran--faster-whisper-" + size, "snapshots", "x")
        if not os.path.exists(os.path.join(folder, "model.bin")):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "model.bin.part"), "wb") as f:
                for _ in range(12):
                    f.write(b"\0" * 2000000)
                    f.flush()
                    time.sleep(0.15)
            os.rename(os.path.join(folder, "model.bin.part"), os.path.join(folder, "model.bin"))
        if size == "broken":
            raise RuntimeError("modelo corrompido")
        self.size = size

    def transcribe(self, audio, **options):
        entry = {"call": "transcribe", "audio": audio if isinstance(audio, str) else "<array>", "options": options}
        if not isinstance(audio, str):
            entry["samples"] = len(audio)
        _log(entry)
        duration = 0.0
        if isinstance(audio, str) and audio.endswith(".wav"):
            with wave.open(audio) as w:
                duration = w.getnframes() / float(w.getframerate())
        elif isinstance(audio, str):
            duration = _media_duration(audio)
        else:
            duration = len(audio) / 16000.0  # mono float samples at 16 kHz
        count = max(1, int(duration)) if duration else 2
        language = options.get("language") or "pt"

        def segments():
            for i in range(count):
                end = min(duration, i + 1.0) if duration else i + 1.0
                words = [_Obj(start=float(i), end=end, word=" trecho")] if options.get("word_timestamps") else None
                yield _Obj(start=float(i), end=end, text="  trecho %d " % (i + 1), words=words)
                time.sleep(0.02)

        return segments(), _Obj(duration=duration, language=language)
'''

# Just enough of numpy for the host to hand sample arrays to the engine.
NUMPY = r'''
import array

__version__ = "2.4.6"
float32 = "float32"


def frombuffer(data, dtype=None):
    values = array.array("f")
    values.frombytes(bytes(data))
    return values
'''

# A stand-in for rembg: new_session(name) and remove(data, session=...) on
# encoded image bytes, as the real runner takes them. A PNG comes back as a
# PNG of the same size whose left half is transparent and right half opaque
# green, so a test can tell the runner's result from its source; any other
# image passes through. Bytes that are no image fail like the real runner.
# Every call is appended to HOME/rembg_calls.jsonl.
REMBG = r'''
import json, os, struct, zlib

__version__ = "2.0.76"


def _log(entry):
    with open(os.path.join(os.environ["HOME"], "rembg_calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class _Session:
    def __init__(self, model_name):
        self.model_name = model_name


def new_session(model_name="u2net", *args, **kwargs):
    _log({"call": "new_session", "model": model_name})
    return _Session(model_name)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def _half_cut_png(width, height):
    row = b"".join(b"\0\0\0\0" if x < width // 2 else b"\0\xff\0\xff" for x in range(width))
    raw = b"".join(b"\0" + row for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b""))


def remove(data, session=None, **kwargs):
    _log({"call": "remove", "bytes": len(data), "model": getattr(session, "model_name", None)})
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        width, height = struct.unpack(">II", data[16:24])
        return _half_cut_png(width, height)
    if data[:3] == b"\xff\xd8\xff":
        return data
    raise ValueError("cannot identify image file")
'''

# Just enough of torch for the voice cloner's host: the thread count and the
# device choice (no GPU here).
TORCH = r'''
__version__ = "2.8.0"

_threads = [0]


def set_num_threads(n):
    _threads[0] = int(n)


def get_num_threads():
    return _threads[0]


class cuda:
    @staticmethod
    def is_available():
        return False
'''

# A stand-in for the XTTS v2 cloner (coqui-tts): TTS.api.TTS(model_name)
# "downloads" the model into the cloner's cache the first time (a folder named
# after the model holding model.pth, under TTS_HOME or ~/.local/share/tts);
# tts_to_file checks the reference sample is a WAV and writes 24 kHz mono
# speech-like tones, 0.3 s plus 0.02 s per character of text. A text with
# "[falhar]" writes half a file and fails, as a crash mid-generation would.
# The real cloner asks on the terminal to accept its licence unless
# COQUI_TOS_AGREED=1; the stand-in refuses instead of waiting for an answer.
# Every call is appended to HOME/xtts_calls.jsonl with the process's niceness.
TTS_INIT = r'''
__version__ = "0.27.5"
'''

TTS_API = r'''
import json, math, os, struct, wave


def _log(entry):
    entry["nice"] = os.nice(0)
    entry["pid"] = os.getpid()
    with open(os.path.join(os.environ["HOME"], "xtts_calls.jsonl"), "a") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def _cache():
    base = os.environ.get("TTS_HOME") or os.environ.get("XDG_DATA_HOME") \
        or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "tts")


class TTS:
    def __init__(self, model_name=None, progress_bar=True, gpu=False):
        import torch
        folder = os.path.join(_cache(), model_name.replace("/", "--"))
        downloaded = os.path.isfile(os.path.join(folder, "model.pth"))
        if not downloaded:
            if os.environ.get("COQUI_TOS_AGREED") != "1":
                raise RuntimeError("licence not agreed (COQUI_TOS_AGREED)")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "model.pth"), "wb") as f:
                f.write(b"\0" * 4096)
        _log({"call": "load", "model": model_name, "downloaded_before": downloaded,
              "threads": torch.get_num_threads(), "cpu_count": os.cpu_count()})
        self.model_name = model_name
        self.device = "cpu"

    def to(self, device):
        self.device = str(device)
        _log({"call": "to", "device": self.device})
        return self

    def tts_to_file(self, text, speaker_wav=None, language=None, file_path="output.wav", **kwargs):
        _log({"call": "tts_to_file", "text": text, "speaker_wav": speaker_wav, "language": language,
              "file_path": file_path, "device": self.device})
        with wave.open(speaker_wav) as w:
            w.getnframes()
        rate = 24000
        frames = int(rate * (0.3 + 0.02 * len(text)))
        samples = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * (180 + 40 * (i // 2400 % 4)) * i / rate)))
                           for i in range(frames))
        with wave.open(file_path, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(rate)
            if "[falhar]" in text:
                out.writeframes(samples[: len(samples) // 2])
                raise RuntimeError("falha simulada no meio da geração")
            out.writeframes(samples)
        return file_path
'''

SOURCES = {"faster_whisper": FASTER_WHISPER, "numpy": NUMPY, "rembg": REMBG, "torch": TORCH,
           "TTS": {"__init__.py": TTS_INIT, "api.py": TTS_API}}


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def build_wheel(out, dist, version, modules, broken):
    norm = dist.replace("-", "_")
    name = "%s-%s-py3-none-any.whl" % (norm, version)
    info = "%s-%s.dist-info" % (norm, version)
    files = {}
    for m in modules:
        if m in broken:
            files[m + "/__init__.py"] = b"raise ImportError('stand-in built broken on purpose')\n"
        elif isinstance(SOURCES.get(m), dict):
            for rel, source in SOURCES[m].items():
                files[m + "/" + rel] = source.encode()
        elif m in SOURCES:
            files[m + "/__init__.py"] = SOURCES[m].encode()
        else:
            files[m + "/__init__.py"] = ("__version__ = %r\n" % version).encode()
    files[info + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (dist, version)).encode()
    files[info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: kortavo-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    lines = [record_line(n, d) for n, d in files.items()] + [info + "/RECORD,,"]
    files[info + "/RECORD"] = ("\n".join(lines) + "\n").encode()
    pkg_dir = os.path.join(out, "simple", dist)
    os.makedirs(pkg_dir, exist_ok=True)
    with zipfile.ZipFile(os.path.join(pkg_dir, name), "w") as z:
        for n, d in files.items():
            z.writestr(n, d)
    with open(os.path.join(pkg_dir, "index.html"), "w") as f:
        f.write('<!DOCTYPE html><html><body><a href="%s">%s</a></body></html>\n' % (name, name))


def main(argv):
    out = argv[1]
    broken = set()
    i = 2
    while i < len(argv):
        if argv[i] == "--broken":
            broken.add(argv[i + 1])
            i += 2
        else:
            i += 1
    os.makedirs(out, exist_ok=True)
    if not os.path.exists(os.path.join(out, "runtime.tar.gz")):
        build_runtime(out)
    for dist, version, modules in PACKAGES:
        build_wheel(out, dist, version, modules, broken)
    with open(os.path.join(out, "simple", "index.html"), "w") as f:
        f.write("<!DOCTYPE html><html><body>%s</body></html>\n" % "".join(
            '<a href="%s/">%s</a>' % (d, d) for d, _, _ in PACKAGES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

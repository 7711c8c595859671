"""Packs the real yt-dlp code that Debian ships into a wheel and adds it to a
PEP 503 package index, for tests, offline.

Usage: /usr/bin/python3 downloader_fixture.py OUT [--version V]
OUT/simple/yt-dlp/ gets yt_dlp-V-py3-none-any.whl (V: Debian's version unless
given; a given version is written into yt_dlp/version.py, as a newer release
would carry it) and an index page listing every wheel there. OUT/simple/
index.html lists the project. The wheel declares no dependencies: the index
serves nothing else, and yt-dlp runs without its optional ones.
"""
import base64
import hashlib
import os
import re
import sys
import zipfile

SOURCE = "/usr/lib/python3/dist-packages/yt_dlp"
DIST_INFO = "/usr/lib/python3/dist-packages/yt_dlp-2023.3.4.dist-info"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def debian_version():
    with open(os.path.join(SOURCE, "version.py")) as f:
        return re.search(r"__version__\s*=\s*'([^']+)'", f.read()).group(1)


def build(out, version):
    files = {}
    for root, dirs, names in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in names:
            if name.endswith(".pyc"):
                continue
            path = os.path.join(root, name)
            rel = "yt_dlp/" + os.path.relpath(path, SOURCE)
            with open(path, "rb") as f:
                files[rel] = f.read()
    if version != debian_version():
        files["yt_dlp/version.py"] = re.sub(rb"__version__\s*=\s*'[^']+'", ("__version__ = '%s'" % version).encode(),
                                            files["yt_dlp/version.py"])
    wheel_version = ".".join(str(int(p)) for p in version.split("."))
    info = "yt_dlp-%s.dist-info" % wheel_version
    files[info + "/METADATA"] = ("Metadata-Version: 2.1\nName: yt-dlp\nVersion: %s\n" % wheel_version).encode()
    files[info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: kortavo-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    files[info + "/top_level.txt"] = b"yt_dlp\n"
    lines = [record_line(n, d) for n, d in files.items()] + [info + "/RECORD,,"]
    files[info + "/RECORD"] = ("\n".join(lines) + "\n").encode()

    pkg_dir = os.path.join(out, "simple", "yt-dlp")
    os.makedirs(pkg_dir, exist_ok=True)
    name = "yt_dlp-%s-py3-none-any.whl" % wheel_version
    with zipfile.ZipFile(os.path.join(pkg_dir, name), "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for n, d in sorted(files.items()):
            z.writestr(n, d)
    wheels = sorted(w for w in os.listdir(pkg_dir) if w.endswith(".whl"))
    with open(os.path.join(pkg_dir, "index.html"), "w") as f:
        f.write("<!DOCTYPE html><html><body>%s</body></html>\n" % "".join(
            '<a href="%s">%s</a>' % (w, w) for w in wheels))

    index = os.path.join(out, "simple", "index.html")
    listing = open(index).read() if os.path.exists(index) else "<!DOCTYPE html><html><body></body></html>\n"
    if 'href="yt-dlp/"' not in listing:
        listing = listing.replace("</body>", '<a href="yt-dlp/">yt-dlp</a></body>')
        with open(index, "w") as f:
            f.write(listing)


def main(argv):
    out = argv[1]
    version = argv[argv.index("--version") + 1] if "--version" in argv else debian_version()
    build(out, version)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

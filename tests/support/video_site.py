"""A small video site on 127.0.0.1 for the downloader's tests; prints the port.

Usage: /usr/bin/python3 video_site.py DIR
DIR holds the media (made by FFmpeg in the test): simples.mp4, grande.mp4
and dash/manifest.mpd with its segments. Pages carry a schema.org
VideoObject (title, channel, duration), which is how yt-dlp's generic
extractor reads a page it has no special extractor for:

  /v/simples     a single MP4 file (/midia/simples.mp4)
  /v/dash        a DASH manifest with separate video (mp4) and audio (m4a)
  /v/protegido   page and file answer 403 unless the request carries the
                 cookie kortavo_sessao=ok (as a logged-in browser would)
  /v/lento       grande.mp4, sent slowly (for cancelling mid-download)
  /v/sumiu       404

Every request is appended to DIR/requests.log as "PATH<TAB>COOKIE-HEADER".
"""
import http.server
import json
import os
import socketserver
import sys
import time

ROOT = os.path.abspath(sys.argv[1])

PAGES = {
    "simples": ("Aula de teste: revisão?", "/midia/simples.mp4", "video/mp4", "PT4M7S"),
    "dash": ("Aula em DASH", "/midia/dash/manifest.mpd", None, "PT4S"),
    "protegido": ("Aula só para assinantes", "/protegido/simples.mp4", "video/mp4", "PT1H5M0S"),
    "lento": ("Aula longa", "/lento/grande.mp4", "video/mp4", "PT30S"),
}
COOKIE = "kortavo_sessao=ok"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        cookie = self.headers.get("Cookie", "")
        with open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write("%s\t%s\n" % (path, cookie))
        if path.startswith("/protegido") or path == "/v/protegido":
            if COOKIE not in cookie:
                return self.send_error(403, "Forbidden")
        if path.startswith("/v/"):
            return self.page(path[3:])
        if path.startswith("/midia/"):
            return self.file(path[len("/midia/"):], slow=False)
        if path.startswith("/protegido/"):
            return self.file(path[len("/protegido/"):], slow=False)
        if path.startswith("/lento/"):
            return self.file(path[len("/lento/"):], slow=True)
        self.send_error(404, "Not Found")

    def page(self, name):
        if name not in PAGES:
            return self.send_error(404, "Not Found")
        title, media, mime, duration = PAGES[name]
        host = "http://%s:%d" % self.server.server_address
        video = {"@context": "https://schema.org", "@type": "VideoObject", "name": title, "duration": duration,
                 "author": {"@type": "Person", "name": "Canal Kortavo"}, "contentUrl": host + media,
                 "thumbnailUrl": host + "/midia/capa.jpg", "uploadDate": "2024-01-01"}
        if mime:
            video["encodingFormat"] = mime
        body = ('<!DOCTYPE html><html><head><meta charset="utf-8"><title>%s</title>'
                '<script type="application/ld+json">%s</script></head><body></body></html>'
                % (title, json.dumps(video, ensure_ascii=False))).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file(self, rel, slow):
        full = os.path.normpath(os.path.join(ROOT, rel))
        if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
            return self.send_error(404, "Not Found")
        types = {".mp4": "video/mp4", ".m4s": "video/iso.segment", ".mpd": "application/dash+xml"}
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", types.get(os.path.splitext(full)[1], "application/octet-stream"))
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(full, "rb") as f:
            while True:
                chunk = f.read(16384 if slow else 1 << 20)
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    return
                if slow:
                    time.sleep(0.25)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

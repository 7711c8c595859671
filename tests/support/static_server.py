"""Serves a folder on 127.0.0.1 for tests and prints the port on stdout.

Usage: /usr/bin/python3 static_server.py DIR [--no-length] [--hang]
                                          [--cert PEM --key PEM]
--no-length sends files without Content-Length (the reply ends when the
connection closes), as some download servers do; --hang accepts requests and
never answers; --cert/--key serve HTTPS.
"""
import http.server
import os
import socketserver
import sys

import ssl
import time

NO_LENGTH = "--no-length" in sys.argv
HANG = "--hang" in sys.argv


def option(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else None


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write(fmt % args + "\n")

    def do_GET(self):
        if HANG:
            time.sleep(3600)
            return
        super().do_GET()

    def send_header(self, keyword, value):
        if NO_LENGTH and keyword.lower() == "content-length":
            return
        super().send_header(keyword, value)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    os.chdir(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    if option("--cert"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(option("--cert"), option("--key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The far end of bench/transfers.sh's baseline: a plain HTTP server on
127.0.0.1 that hashes an uploaded body (PUT) as it arrives and answers with
its SHA-256, and serves one file (GET) with sendfile.

    transfer_sink.py FILE       prints "port=N", then serves until killed
"""
import hashlib
import http.server
import os
import sys

PIECE = 1 << 20


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        left = int(self.headers["content-length"])
        digest = hashlib.sha256()
        piece = memoryview(bytearray(PIECE))
        while left > 0:
            got = self.rfile.readinto(piece[: min(left, PIECE)])
            if not got:
                break
            digest.update(piece[:got])
            left -= got
        body = (digest.hexdigest() + "\n").encode()
        self.send_response(200 if left == 0 else 400)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(self.server.file, "rb") as source:
            size = os.fstat(source.fileno()).st_size
            self.send_response(200)
            self.send_header("content-type", "application/octet-stream")
            self.send_header("content-length", str(size))
            self.end_headers()
            self.wfile.flush()
            self.connection.sendfile(source)

    def log_message(self, *args):
        pass


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Sink)
    server.file = sys.argv[1]
    print(f"port={server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Serves a catalogue written by catalogue.py on loopback, HTTP/1.1 keep-alive.

    static_server.py FOLDER [--log FILE] [--port 0] [--rate BYTES_PER_SECOND]

It binds 127.0.0.1:PORT (0: a free port), prints the port as the first line of
standard output and serves until it is killed. A request target, query
included, names the file files/<quoted target>; anything else is a 404.
The request log gets one line per answer: METHOD, TARGET and STATUS,
separated by tabs, flushed at once so a watcher sees each request as it ends.

Deliberately plain: both clients of the benchmark are served by the same code,
which does one read of the file and one send of the whole answer, so it adds
the same small cost to every request of either.

--rate models a slower link, such as the reader's Wi-Fi: each answer's body
leaves in slices of a hundredth of a second, byte p of it no earlier than
(p + 1) / rate seconds after the head, so a body of N bytes takes N / rate
seconds to arrive. The rate is per answer; none by default.
"""

import argparse
import http.server
import os
import socket
import sys
import time
from urllib.parse import quote

TYPES = {"/opds": "application/atom+xml;profile=opds-catalog;charset=utf-8",
         "/get/": "application/epub+zip"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = ""
    log = None
    rate = 0

    def setup(self):
        super().setup()
        # Headers and body leave in one send; without this, Nagle and the
        # client's delayed acknowledgement could hold back small answers.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        try:
            with open(os.path.join(self.files, quote(self.path, safe="")), "rb") as f:
                body = f.read()
            status, kind = 200, next((t for p, t in TYPES.items() if self.path.startswith(p)),
                                     "application/octet-stream")
        except OSError:
            status, kind, body = 404, "text/html", b"<html><body>Not found</body></html>"
        head = (f"HTTP/1.1 {status} {'OK' if status == 200 else 'Not Found'}\r\n"
                f"Content-Type: {kind}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        if self.rate:
            self.wfile.write(head)
            self.send_paced(body)
        else:
            self.wfile.write(head + body)
        if self.log:
            self.log.write(f"GET\t{self.path}\t{status}\n")
            self.log.flush()

    def send_paced(self, body):
        # Paced against the answer's start rather than slice by slice, so
        # the time lost to sleeps and sends does not pile up.
        body = memoryview(body)
        piece = max(1024, self.rate // 100)
        start = time.monotonic()
        for offset in range(0, len(body), piece):
            end = min(offset + piece, len(body))
            delay = start + end / self.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.wfile.write(body[offset:end])

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=int, default=0, metavar="BYTES_PER_SECOND",
                        help="pace each answer's body to this rate (default: unpaced)")
    args = parser.parse_args()
    Handler.rate = args.rate
    Handler.files = os.path.join(args.folder, "files")
    Handler.log = open(args.log, "a") if args.log else None
    # One client at a time and one connection each: a thread per connection
    # is enough, and it lets a stale connection linger without blocking.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()

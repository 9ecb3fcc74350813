#!/usr/bin/env python3
"""Serves a catalogue written by catalogue.py on loopback, HTTP/1.1 keep-alive.

    static_server.py FOLDER [--log FILE] [--port 0] [--rate BYTES_PER_SECOND]
                     [--sndbuf BYTES]

It binds 127.0.0.1:PORT (0: a free port), prints the port as the first line of
standard output and serves until it is killed. A request target, query
included, names the file files/<quoted target>; anything else is a 404.
The request log gets one line per answer: METHOD, TARGET, STATUS, the bytes
that left (head and body) and "whole" or "cut" (the client went before the
end), separated by tabs, flushed at once so a watcher sees each request as it
ends.

Books (targets under /get/) are answered as Calibre's content server answers
them: a strong ETag (of the file's size and time, so it changes when the file
does), If-None-Match answered with 304, a single "bytes=" Range with 206 and
Content-Range (416 when it starts past the end), and If-Range honoured: the
range only while the ETag is the same, the whole book with 200 otherwise.
Feeds have no ETag and ignore Range, as Calibre's.

Deliberately plain: both clients of the benchmark are served by the same code,
which does one read of the file and one send of the whole answer, so it adds
the same small cost to every request of either.

--rate models a slower link, such as the reader's Wi-Fi: each answer's body
leaves in slices of a hundredth of a second, byte p of it no earlier than
(p + 1) / rate seconds after the head, so a body of N bytes takes N / rate
seconds to arrive. The rate is per answer; none by default.

--sndbuf sets each connection's send buffer, so that the bytes counted as
sent are close to those on the wire when a client is cut off.
"""

import argparse
import http.server
import os
import re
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
    sndbuf = 0
    counted = 0  # bytes of the current answer that have left

    def setup(self):
        super().setup()
        # Headers and body leave in one send; without this, Nagle and the
        # client's delayed acknowledgement could hold back small answers.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.sndbuf:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.sndbuf)

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            pass  # a client cut off between two requests

    def do_GET(self):
        path = os.path.join(self.files, quote(self.path, safe=""))
        extra = ""
        try:
            with open(path, "rb") as f:
                body = f.read()
                info = os.fstat(f.fileno())
            status, kind = 200, next((t for p, t in TYPES.items() if self.path.startswith(p)),
                                     "application/octet-stream")
        except OSError:
            status, kind, body = 404, "text/html", b"<html><body>Not found</body></html>"
        if status == 200 and self.path.startswith("/get/"):
            status, body, extra = self.book_answer(body, f'"{info.st_size:x}-{info.st_mtime_ns:x}"')
        reason = {200: "OK", 206: "Partial Content", 304: "Not Modified",
                  416: "Range Not Satisfiable"}.get(status, "Not Found")
        head = (f"HTTP/1.1 {status} {reason}\r\n"
                f"Content-Type: {kind}\r\nContent-Length: {len(body)}\r\n{extra}\r\n").encode()
        self.counted, whole = 0, True
        try:
            if self.rate:
                self.send_all(head)
                self.send_paced(body)
            else:
                self.send_all(head + body)
        except OSError:
            # Cut off: what left so far is counted, and the connection ends.
            whole = False
            self.close_connection = True
        if self.log:
            self.log.write(f"GET\t{self.path}\t{status}\t{self.counted}\t{'whole' if whole else 'cut'}\n")
            self.log.flush()

    def book_answer(self, body, etag):
        """(status, body, extra head lines) of a book, by the request's
        validators and range."""
        extra = f"ETag: {etag}\r\nAccept-Ranges: bytes\r\n"
        if self.headers.get("If-None-Match") == etag:
            return 304, b"", extra
        wanted = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", self.headers.get("Range", ""))
        if wanted is None or wanted.groups() == ("", ""):
            return 200, body, extra
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range != etag:
            return 200, body, extra
        first, last = wanted.groups()
        size = len(body)
        if first == "":
            start, end = max(size - int(last), 0), size - 1
        else:
            start, end = int(first), min(int(last), size - 1) if last else size - 1
        if start >= size or start > end:
            return 416, b"", extra + f"Content-Range: bytes */{size}\r\n"
        return 206, body[start:end + 1], extra + f"Content-Range: bytes {start}-{end}/{size}\r\n"

    def send_all(self, data):
        """Sends `data`, counting in self.counted what has left."""
        view = memoryview(data)
        done = 0
        while done < len(view):
            n = self.connection.send(view[done:])
            done += n
            self.counted += n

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
            self.send_all(body[offset:end])

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=int, default=0, metavar="BYTES_PER_SECOND",
                        help="pace each answer's body to this rate (default: unpaced)")
    parser.add_argument("--sndbuf", type=int, default=0, metavar="BYTES",
                        help="each connection's send buffer (default: the system's)")
    args = parser.parse_args()
    Handler.rate = args.rate
    Handler.sndbuf = args.sndbuf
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

#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on loopback, for the tests.

    fixture_server.py ROUTES.json [--log FILE] [--host 127.0.0.1] [--port 0]
                      [--tls CERT KEY]

It binds HOST:PORT (port 0: a free port), prints the port it got as the first
line of standard output and serves until it is killed. Only the standard
library is used. With --tls it speaks HTTPS, with the certificate and key of
those two PEM files; a client that rejects the certificate gets no answer
and leaves no line in the log.

The route table, ROUTES.json, is read again whenever the file changes (its
inode, size or modification time), so a test may change what is served between
two requests. Replace it atomically (write a temporary file, then rename it):
a table that does not parse is reported on stderr and the previous one is kept.

    {
      "auth": "basic",            # optional defaults for every route that
      "user": "reader",           # does not name its own "auth"
      "password": "secret",
      "routes": {
        "/opds": {                # the request target, query included, matched exactly
          "status": 200,          # default 200
          "headers": {"Content-Type": "application/atom+xml"},
                                  # a "Date" here replaces the server's own clock;
                                  # 429/503 answers take "Retry-After" from here too
          "body": "<feed/>",      # inline body (UTF-8), or
          "body_file": "root.xml",#   a file, relative to the folder of ROUTES.json
          "location": "/elsewhere",   # sent as the Location header (redirects)
          "auth": "digest",       # "basic", "digest" or "none"; with "user" and "password"
          "user": "reader", "password": "secret",
          "delay": 0.5,           # seconds to wait before the status line
          "drip": {"bytes": 16, "interval": 0.1},  # send the body slowly
          "cut_after": 100,       # advertise the whole length, send 100 body bytes, close
          "content_length": false,# no Content-Length: the body ends when the connection closes
          "etag": "\"v1\"",      # sent as the ETag header; a 200 answer then honours
                                  #   "Range: bytes=N-" (206 with Content-Range, 416 past
                                  #   the end) unless an If-Range names another ETag
          "raw": "garbage\\r\\n"  # send these bytes instead of an HTTP answer, then close
        }
      }
    }

Every field of a route is optional. A path that is not in the table gets a 404
answer with a small HTML page; a "body_file" that cannot be read, a 500 answer
that names it. A route with "auth" answers a request without
valid credentials with 401, a challenge (Basic realm="tomewick", or Digest
with MD5 and qop=auth) and an HTML page.

The request log (--log FILE) gets one line per request, appended when the
answer's status is chosen, fields separated by a tab:

    METHOD  TARGET  AUTH  STATUS  HOST  RANGE

AUTH is the scheme word of the request's Authorization header ("Basic",
"Digest"), or "-" when it has none; HOST is its Host header, or "-"; RANGE
its Range header, or "-".

A "cut_after" counts the bytes of the answer's body as sent (of a 206, the
part).
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REALM = "tomewick"
BLOCK = 64 * 1024


def html_page(status, reason):
    return ("<!DOCTYPE html>\n<html><head><title>%d %s</title></head>"
            "<body><h1>%s</h1></body></html>\n" % (status, reason, reason)).encode()


class RouteTable:
    """The table of ROUTES.json, read again when the file changes."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.folder = os.path.dirname(self.path)
        self.lock = threading.Lock()
        self.key = None
        self.table = {"routes": {}}

    def current(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                key = (st.st_ino, st.st_size, st.st_mtime_ns)
                if key != self.key:
                    with open(self.path, "rb") as f:
                        table = json.load(f)
                    if not isinstance(table.get("routes", {}), dict):
                        raise ValueError('"routes" must be an object')
                    self.table, self.key = table, key
            except (OSError, ValueError) as e:
                print("fixture_server: keeping the previous routes: %s" % e, file=sys.stderr)
            return self.table


class RequestLog:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, *fields):
        if not self.path:
            return
        line = "\t".join(str(f).replace("\t", " ").replace("\n", " ") for f in fields) + "\n"
        with self.lock:
            # Opened per line, so a test may truncate the file between requests.
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)


def digest_fields(header):
    fields = {}
    for m in re.finditer(r'(\w+)\s*=\s*(?:"([^"]*)"|([^,\s]*))', header):
        fields[m.group(1).lower()] = m.group(2) if m.group(2) is not None else m.group(3)
    return fields


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fixture"
    sys_version = ""
    # Head and body are two writes: with Nagle a client waits out its
    # delayed ACK (40 ms) on every answer.
    disable_nagle_algorithm = True

    # Set for an answer whose route names its own Date header.
    own_date = False

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def send_response(self, code, message=None):
        # The base class always adds a Date of this machine's clock; a test
        # of a server whose clock is its own needs exactly one Date.
        self.log_request(code)
        self.send_response_only(code, message)
        self.send_header("Server", self.version_string())
        if not self.own_date:
            self.send_header("Date", self.date_time_string())

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def log_request_line(self, status):
        auth = self.headers.get("Authorization")
        scheme = auth.split(None, 1)[0] if auth else "-"
        self.server.request_log.write(self.command, self.path, scheme, status,
                                      self.headers.get("Host") or "-", self.headers.get("Range") or "-")

    def authorized(self, kind, user, password):
        header = self.headers.get("Authorization") or ""
        if kind == "basic":
            if not header.startswith("Basic "):
                return False
            try:
                given = base64.b64decode(header[6:].strip(), validate=True).decode()
            except ValueError:
                return False
            return given == "%s:%s" % (user, password)
        if kind == "digest":
            if not header.startswith("Digest "):
                return False
            f = digest_fields(header[7:])
            if f.get("username") != user or f.get("realm") != REALM or f.get("uri") != self.path:
                return False
            ha1 = md5("%s:%s:%s" % (user, REALM, password))
            ha2 = md5("%s:%s" % (self.command, f.get("uri", "")))
            if f.get("qop"):
                expected = md5(":".join([ha1, f.get("nonce", ""), f.get("nc", ""),
                                         f.get("cnonce", ""), f.get("qop", ""), ha2]))
            else:
                expected = md5("%s:%s:%s" % (ha1, f.get("nonce", ""), ha2))
            return f.get("response") == expected
        return True

    def challenge(self, kind, send_body):
        self.log_request_line(401)
        body = html_page(401, "Unauthorized")
        self.send_response(401)
        if kind == "basic":
            self.send_header("WWW-Authenticate", 'Basic realm="%s"' % REALM)
        else:
            self.send_header("WWW-Authenticate",
                             'Digest realm="%s", nonce="%s", qop="auth", algorithm=MD5'
                             % (REALM, secrets.token_hex(16)))
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def answer(self, send_body):
        self.own_date = False
        table = self.server.routes.current()
        route = table.get("routes", {}).get(self.path)
        if route is None:
            self.log_request_line(404)
            body = html_page(404, "Not Found")
            self.send_response(404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.wfile.write(body)
            return

        if "auth" in route:
            kind, user, password = route["auth"], route.get("user"), route.get("password")
        else:
            kind, user, password = table.get("auth"), table.get("user"), table.get("password")
        if kind in ("basic", "digest") and not self.authorized(kind, user, password):
            self.challenge(kind, send_body)
            return

        if route.get("delay"):
            time.sleep(float(route["delay"]))

        if "raw" in route:
            self.log_request_line("raw")
            self.wfile.write(route["raw"].encode())
            self.close_connection = True
            return

        status = int(route.get("status", 200))
        part = self.requested_part(route, status)
        if part is not None and part != "unsatisfiable":
            status = 206
        if part == "unsatisfiable":
            self.log_request_line(416)
            self.send_response(416)
            self.send_header("ETag", route["etag"])
            self.send_header("Content-Range", "bytes */%d" % self.body_length(route))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "body_file" in route:
            body_path = os.path.join(self.server.routes.folder, route["body_file"])
            try:
                length = os.path.getsize(body_path)
            except OSError as e:
                # A mistake in the test's table, answered so that it shows.
                self.log_request_line(500)
                body = ("fixture_server: %s\n" % e).encode()
                self.send_response(500)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            self.log_request_line(status)
            blocks = self.file_blocks(body_path)
        else:
            self.log_request_line(status)
            body = route.get("body", "").encode()
            length = len(body)
            blocks = iter([body]) if body else iter([])

        headers = dict(route.get("headers", {}))
        if "etag" in route:
            headers["ETag"] = route["etag"]
        if status == 206 and part is not None:
            headers["Content-Range"] = "bytes %d-%d/%d" % (part, length - 1, length)
            blocks = self.skip(blocks, part)
            length -= part
        self.own_date = any(name.lower() == "date" for name in headers)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if "location" in route:
            self.send_header("Location", route["location"])
        no_body = status in (204, 304) or 100 <= status < 200
        if not no_body:
            if route.get("content_length", True):
                self.send_header("Content-Length", str(length))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
        self.end_headers()
        if not send_body or no_body:
            return

        limit = route.get("cut_after")
        drip = route.get("drip")
        step = int(drip.get("bytes", 1)) if drip else BLOCK
        interval = float(drip.get("interval", 0.1)) if drip else 0
        try:
            self.send_blocks(blocks, limit, step, interval)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        if limit is not None:
            self.close_connection = True
            try:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def send_blocks(self, blocks, limit, step, interval):
        """Writes the body in pieces of `step` bytes, stopping after `limit` bytes."""
        sent = 0
        step = max(step, 1)
        for block in blocks:
            for at in range(0, len(block), step):
                piece = block[at:at + step]
                if limit is not None:
                    piece = piece[:max(int(limit) - sent, 0)]
                if piece:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += len(piece)
                if limit is not None and sent >= int(limit):
                    return
                if interval:
                    time.sleep(interval)

    def body_length(self, route):
        if "body_file" in route:
            return os.path.getsize(os.path.join(self.server.routes.folder, route["body_file"]))
        return len(route.get("body", "").encode())

    def requested_part(self, route, status):
        """The first byte of the part a Range asks for (None: the whole
        body), or "unsatisfiable"; only for a 200 route with an ETag."""
        wanted = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
        condition = self.headers.get("If-Range")
        if "etag" not in route or status != 200 or not wanted or (condition and condition != route["etag"]):
            return None
        try:
            length = self.body_length(route)
        except OSError:
            return None
        first = int(wanted.group(1))
        return first if first < length else "unsatisfiable"

    @staticmethod
    def skip(blocks, count):
        for block in blocks:
            if count >= len(block):
                count -= len(block)
                continue
            yield block[count:]
            count = 0

    @staticmethod
    def file_blocks(path):
        with open(path, "rb") as f:
            while True:
                block = f.read(BLOCK)
                if not block:
                    return
                yield block


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="Scripted HTTP/1.1 fixture server")
    parser.add_argument("routes")
    parser.add_argument("--log", default="")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()

    server = Server((args.host, args.port), Handler)
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        # The handshake runs in accept(); one that fails is dropped there.
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.routes = RouteTable(args.routes)
    server.request_log = RequestLog(args.log)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

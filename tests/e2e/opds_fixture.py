"""Calibre-shaped OPDS catalogues served by tests/fixture_server.py.

A Catalogue turns a list of books into the route table that a Calibre content
server would answer with: the root feed /opds with its "By Newest" entry, the
newest-first feed in pages linked first/last/next/previous (the last link's
offset is total - page size - 1, as Calibre writes it, so the capacity that
the daemon derives is exact), and one acquisition route per book. A test
changes single routes of that table to script a failure.

FixtureServer runs the scripted server on a loopback address of its own and
reads its request log.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid as uuidlib
from typing import NamedTuple, Optional
from urllib.parse import urlsplit
from xml.sax.saxutils import escape, quoteattr

import sandbox
from waiting import stop_process, has_failed, wait_until  # noqa: F401 (tests call fx.wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(HERE, "..", "fixture_server.py")
DATA = os.path.join(HERE, "..", "data", "e2e")
BINARY = os.environ.get("TOMEWICK_BINARY", "")

NEWEST = "/opds/navcatalog/4f6e6577657374?library_id=library"
ACQUISITION = "http://opds-spec.org/acquisition"
NAVIGATION = "application/atom+xml;profile=opds-catalog;kind=navigation"
ACQUISITION_FEED = "application/atom+xml;profile=opds-catalog;kind=acquisition"
ATOM = {"Content-Type": "application/atom+xml; charset=UTF-8"}
MIME = {"epub": "application/epub+zip", "pdf": "application/pdf",
        "cbz": "application/x-cbz", "mobi": "application/x-mobipocket-ebook"}

FEED_OPEN = ("<?xml version='1.0' encoding='utf-8'?>\n"
             '<feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/terms/" '
             'xmlns:opds="http://opds-spec.org/2010/catalog">\n')


def iso(moment):
    """Seconds since the epoch as Calibre writes them: UTC, offset +00:00."""
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(moment))


class Book(NamedTuple):
    number: int          # Calibre's book id, in the acquisition path
    title: str
    author: str
    uuid: str
    formats: tuple = ("epub",)
    href: Optional[str] = None   # an acquisition href of the test's own
    size: Optional[int] = None   # the file's size in bytes; None: a few KiB

    def acquisition(self, fmt="epub"):
        return self.href or f"/get/{fmt}/{self.number}/library"

    def content(self):
        """The book file's bytes: distinct per book, a few KiB (or `size`),
        so that a cut transfer leaves something to find."""
        line = f"{self.uuid} {self.title} by {self.author}\n".encode()
        if self.size is not None:
            return (b"PK\x03\x04" + line * (self.size // len(line) + 1))[:self.size]
        return b"PK\x03\x04" + line * (4096 // len(line) + 1)


def make_books(pairs, first_number=1):
    """Books from (title, author) pairs, numbered from `first_number`, with
    UUIDs derived from the number so that a run is reproducible."""
    return [Book(first_number + i, title, author,
                 str(uuidlib.uuid5(uuidlib.NAMESPACE_URL, f"tomewick-e2e/{first_number + i}")))
            for i, (title, author) in enumerate(pairs)]


def entry_xml(book, updated, lengths=False):
    """With `lengths` each acquisition link gives the file's size, as Calibre's do."""
    length = f' length="{len(book.content())}"' if lengths else ""
    links = "".join(
        f'    <link type="{MIME[f]}" href={quoteattr(book.acquisition(f))} rel="{ACQUISITION}" '
        f'title="{f.upper()}"{length}/>\n' for f in book.formats)
    return (f"  <entry>\n"
            f"    <title>{escape(book.title)}</title>\n"
            f"    <author>\n      <name>{escape(book.author)}</name>\n    </author>\n"
            f"    <id>urn:uuid:{book.uuid}</id>\n"
            f"    <updated>{updated}</updated>\n"
            f"    <dc:identifier>urn:uuid:{book.uuid}</dc:identifier>\n"
            f"{links}"
            f'    <link type="image/jpeg" href="/get/cover/{book.number}/library" '
            f'rel="http://opds-spec.org/cover"/>\n'
            f'    <link type="image/jpeg" href="/get/thumb/{book.number}/library" '
            f'rel="http://opds-spec.org/thumbnail"/>\n'
            f'    <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">'
            f"A book.</div></content>\n"
            f"  </entry>\n")


def root_feed(updated, newest_href=NEWEST, newest_title="By Newest", before_updated=""):
    """The root navigation feed; `before_updated` is raw XML put ahead of
    the updated element."""
    return (FEED_OPEN +
            "  <id>calibre-all:library</id>\n"
            "  <title>calibre Library</title>\n"
            "  <author>\n    <name>calibre</name>\n    <uri>https://calibre-ebook.com</uri>\n"
            "  </author>\n"
            f"{before_updated}"
            f"  <updated>{updated}</updated>\n"
            f'  <link href="/opds?library_id=library" rel="start" type="{NAVIGATION}"/>\n'
            "  <entry>\n"
            f"    <title>{escape(newest_title)}</title>\n"
            "    <id>calibre-navcatalog:4f6e6577657374</id>\n"
            f"    <updated>{updated}</updated>\n"
            f"    <link href={quoteattr(newest_href)} type=\"{NAVIGATION}\"/>\n"
            '    <content type="text">Books sorted by date</content>\n'
            "  </entry>\n"
            "  <entry>\n"
            "    <title>By Title</title>\n"
            "    <id>calibre-navcatalog:4f7469746c65</id>\n"
            f"    <updated>{updated}</updated>\n"
            f'    <link href="/opds/navcatalog/4f7469746c65?library_id=library" type="{NAVIGATION}"/>\n'
            '    <content type="text">Books sorted by title</content>\n'
            "  </entry>\n"
            "</feed>\n")


def page_target(offset, base=NEWEST):
    return base if offset == 0 else f"{base}&offset={offset}"


def newest_pages(books, page_size, updated, base=NEWEST, last_link=True, lengths=False):
    """{request target: feed text} of the newest-first feed, newest book
    first. One page has no next link; its last link points at itself."""
    total = len(books)
    offsets = list(range(0, max(total, 1), page_size))
    last = max(total - page_size - 1, 0)
    pages = {}
    for n, offset in enumerate(offsets):
        def link(rel, at):
            return (f"  <link href={quoteattr(page_target(at, base) if at else base + '&offset=0')} "
                    f'rel="{rel}" type="{ACQUISITION_FEED}"/>\n')
        links = link("first", 0) + (link("last", last) if last_link else "")
        if n + 1 < len(offsets):
            links += link("next", offsets[n + 1])
        if n > 0:
            links += link("previous", offsets[n - 1])
        entries = "".join(entry_xml(b, updated, lengths) for b in books[offset:offset + page_size])
        pages[page_target(offset, base)] = (
            FEED_OPEN +
            "  <id>calibre-navcatalog:4f6e6577657374</id>\n"
            "  <title>calibre Library :: By Newest</title>\n"
            f"  <updated>{updated}</updated>\n"
            f'  <link href="/opds?library_id=library" rel="start" type="{NAVIGATION}"/>\n'
            f"{links}{entries}</feed>\n")
    return pages


def request_target(href):
    """What a client asks a server for when it follows `href`."""
    parts = urlsplit(href)
    return parts.path + (f"?{parts.query}" if parts.query else "")


class Catalogue:
    """A library as a route table. `updated` is the catalogue's last change
    in seconds since the epoch; with `lengths` the entries give each file's
    size."""

    def __init__(self, books, page_size=10, updated=None, lengths=False):
        self.books = list(books)
        self.page_size = page_size
        self.updated = int(time.time()) - 3600 if updated is None else int(updated)
        self.lengths = lengths

    def page_targets(self):
        return list(newest_pages(self.books, self.page_size, iso(self.updated)))

    def routes(self, folder, **root_options):
        """The route table; book bodies are written into `folder` (the
        server's) and served as files."""
        stamp = iso(self.updated)
        routes = {"/opds": {"headers": ATOM, "body": root_feed(stamp, **root_options)}}
        for target, text in newest_pages(self.books, self.page_size, stamp, lengths=self.lengths).items():
            routes[target] = {"headers": ATOM, "body": text}
        for book in self.books:
            for fmt in book.formats:
                name = f"book-{book.number}.{fmt}"
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(book.content())
                routes[request_target(book.acquisition(fmt))] = {
                    "headers": {"Content-Type": MIME[fmt]}, "body_file": name}
        return routes


class Request(NamedTuple):
    method: str
    target: str
    auth: str
    status: str
    host: str
    range: str = "-"


class FixtureServer:
    """tests/fixture_server.py on `host` (port 0: any free port), serving
    the route table that set_routes writes into `folder`."""

    def __init__(self, folder, host="127.0.0.1", port=0, tls=None):
        """`tls`: (certificate, key) files to speak HTTPS with."""
        self.folder = folder
        self.host = host
        os.makedirs(folder, exist_ok=True)
        self.routes_path = os.path.join(folder, "routes.json")
        self.log_path = os.path.join(folder, "requests.log")
        self.set_routes({})
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, self.routes_path, "--log", self.log_path,
             "--host", host, "--port", str(port)] + (["--tls", *tls] if tls else []),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError(f"fixture server did not start: {line!r} {self.proc.stderr.read()}")
        self.port = int(line)
        self.url = f"{'https' if tls else 'http'}://{host}:{self.port}"

    def set_routes(self, routes, **defaults):
        """Replaces the table atomically; `defaults` are the table's own
        fields (auth, user, password)."""
        table = dict(defaults, routes=routes)
        temporary = self.routes_path + ".new"
        with open(temporary, "w") as f:
            json.dump(table, f)
        os.replace(temporary, self.routes_path)

    def requests(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [Request(*line.rstrip("\n").split("\t")) for line in f if line.strip()]

    def targets(self, prefix=""):
        return [r.target for r in self.requests() if r.target.startswith(prefix)]

    def forget_requests(self):
        open(self.log_path, "w").close()

    def stop(self):
        stop_process(self.proc, 10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def data_file(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return f.read()


def reports(sb):
    """The daemon's own time-stamped messages so far; libxml2's diagnostics
    and the empty line after a download note are left out."""
    with sb._cond:
        lines = list(sb.stderr_lines)
    return [m.group(2) for m in map(sandbox.LOG_LINE.match, lines) if m]


def write_sync_time(sb, moment):
    with open(sb.timestampfile, "wb") as f:
        f.write(struct.pack("=i", moment))


def write_known(sb, downloaded=(), calibre=()):
    """The downloaded-books file and Calibre's metadata file, holding these
    UUIDs (both files exist, so start-up has nothing to warn about)."""
    with open(sb.downloadedbooksfile, "wb") as f:
        f.write(b"".join(uuidlib.UUID(u).bytes for u in downloaded))
    with open(sb.calibremetadatafile, "w") as f:
        json.dump([{"uuid": u, "title": "on the reader"} for u in calibre], f)


def prerequisites():
    reason = sandbox.can_sandbox()
    if reason:
        raise unittest.SkipTest(reason)
    if not os.access(BINARY, os.X_OK):
        raise RuntimeError(f"TOMEWICK_BINARY={BINARY!r} is not an executable daemon")


class FixtureCase(unittest.TestCase):
    """One fixture server for the class; a fresh route table, request log
    and sandbox for each test."""

    @classmethod
    def setUpClass(cls):
        prerequisites()
        os.makedirs(sandbox.DEFAULT_BASE, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="tomewick-fixture-", dir=sandbox.DEFAULT_BASE)
        cls.server = FixtureServer(os.path.join(cls.work, "server"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.server.set_routes({})
        self.server.forget_requests()

    def serve(self, catalogue, changes=None, server=None, defaults=None, **root_options):
        """Serves `catalogue`, with routes replaced by `changes` (a value of
        None removes the route)."""
        server = server or self.server
        routes = catalogue.routes(server.folder, **root_options)
        for target, route in (changes or {}).items():
            if route is None:
                routes.pop(target, None)
            else:
                routes[target] = route
        server.set_routes(routes, **(defaults or {}))
        return routes

    def sandbox(self, known=True, options=None, **sections):
        """A sandbox on the fixture server. With `known` the registry files
        exist (empty), so start-up reports nothing. `options` go to the
        Sandbox (storage, wrapper)."""
        settings = {"calibre": {"url": self.server.url + "/"},
                    "sleep": {"aftererror": 1, "aftersuccess": 1, "afteruptodate": 1},
                    "update": {"delay": 0, "x": 345, "y": 678}}
        for section, entries in sections.items():
            settings.setdefault(section, {}).update(entries)
        sb = sandbox.Sandbox(BINARY, settings, **(options or {}))
        self.addCleanup(sb.cleanup)
        self.addCleanup(self._log_on_failure, sb)
        if known:
            write_known(sb)
        return sb

    def _log_on_failure(self, sb):
        # Only the log of a failed test is worth reading.
        if has_failed(self):
            sb.keep = True  # the sandbox's clean-up runs after this one
            print(f"\n--- daemon log (sandbox kept at {sb.root}) ---\n{sb.log_text()}\n--- stdout ---\n"
                  + "\n".join(sb.stdout_lines) + "\n--- requests ---\n"
                  + "\n".join("\t".join(r) for r in self.server.requests()))

    def wait_for_roots(self, count, timeout, server=None):
        """Waits until /opds has been asked for `count` times; returns the
        moments (monotonic) at which each request was first seen."""
        server = server or self.server
        seen = []
        deadline = time.monotonic() + timeout
        while len(seen) < count:
            n = sum(1 for r in server.requests() if r.target == "/opds")
            while len(seen) < min(n, count):
                seen.append(time.monotonic())
            if len(seen) >= count:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"{n} of {count} fetches of /opds within {timeout}s")
            time.sleep(0.02)
        return seen

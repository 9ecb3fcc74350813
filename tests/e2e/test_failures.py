"""Failures of the HTTP session, the feed documents and the catalogue
navigation, seen from outside: the real binary against a scripted server.

Every failure must give its exact report, leave no book behind, and let the
daemon go on with the next cycle, except where the catalogue cannot be used
at all and the process ends.
"""

import os
import re
import unittest
from typing import Callable, NamedTuple, Optional, Sequence

import opds_fixture as fx
import sandbox

USER, PASSWORD = "reader", "open sesame: 42"
HTML = {"Content-Type": "text/html; charset=utf-8"}
NEXT_PAGE = fx.page_target(2)


class Case(NamedTuple):
    name: str
    # (routes, test) -> routes to replace; a value of None removes the route.
    changes: Callable[[dict, "FeedFailures"], dict]
    # The daemon's reports of one cycle: exact texts with {url}, {books} and
    # {root_bytes} (the root feed's length) filled in, or patterns, or
    # functions of those three giving either.
    cycle: Sequence
    settings: dict = {}
    never: Sequence[str] = ()          # targets that must not be asked for
    books: Optional[list] = None       # a catalogue of the case's own


def root_with(**fields):
    return lambda routes, test: {"/opds": dict(routes["/opds"], **fields)}


def body(text, headers=fx.ATOM):
    return lambda routes, test: {"/opds": {"headers": headers, "body": text}}


def first_page_edited(old, new):
    def change(routes, test):
        page = routes[fx.NEWEST]["body"]
        assert old in page, old
        return {fx.NEWEST: dict(routes[fx.NEWEST], body=page.replace(old, new))}
    return change


def status(target, code):
    return f"Error getting '{{url}}{target}': Server returned HTTP status {code:03d}"


BOOKS = fx.make_books([("Alpha", "Tester"), ("Beta", "Tester"), ("Gamma", "Tester")])
NO_NAMESPACE = "Error: Couldn't find a default namespace"
ALL_BOOKS = [b.acquisition() for b in BOOKS]

CASES = [
    # The HTTP session: only a complete 200 answer counts.
    Case("root feed missing (404)", lambda r, t: {"/opds": None}, [status("/opds", 404)]),
    Case("server error (500)",
         root_with(status=500, headers=HTML, body="<html><body>Oops</body></html>"),
         [status("/opds", 500)]),
    Case("no content (204)", root_with(status=204), [status("/opds", 204)]),
    Case("redirect not followed (302)",
         lambda r, t: {"/opds": {"status": 302, "location": "/opds?moved=1"},
                       "/opds?moved=1": r["/opds"]},
         [status("/opds", 302)], never=["/opds?moved=1"]),
    Case("authentication demanded, none configured (401)",
         root_with(auth="basic", user=USER, password=PASSWORD), [status("/opds", 401)]),
    Case("digest with a wrong password (401)",
         root_with(auth="digest", user=USER, password=PASSWORD), [status("/opds", 401)],
         settings={"calibre": {"username": USER, "password": "not it"}}),
    Case("not HTTP at all", lambda r, t: {"/opds": {"raw": "SSH-2.0-OpenSSH_9.2\r\n"}},
         ["Received HTTP/0.9 when not allowed"]),
    Case("connection dropped before an answer", lambda r, t: {"/opds": {"raw": ""}},
         ["Empty reply from server"]),
    Case("feed cut short", root_with(cut_after=300),
         [lambda root_bytes, **_: f"transfer closed with {root_bytes - 300} bytes remaining to read"]),
    Case("slow drip past the time limit", root_with(drip={"bytes": 100, "interval": 0.25}),
         [lambda root_bytes, **_: re.compile(r"Operation timed out after \d+ milliseconds "
                                             rf"with \d+ out of {root_bytes} bytes received")],
         settings={"network": {"timeout": 1}}),
    # Feed documents: a body must have a default namespace to be queried.
    Case("feed without a default namespace", body(fx.data_file("no-namespace.xml")), [NO_NAMESPACE]),
    Case("root element with a prefix", body(fx.data_file("prefixed-root.xml")), [NO_NAMESPACE]),
    Case("empty body", body(""), [NO_NAMESPACE]),
    Case("HTML page", body(fx.data_file("portal.html"), HTML), [NO_NAMESPACE]),
    Case("binary garbage", lambda r, t: {"/opds": {"body_file": "garbage.bin"}}, [NO_NAMESPACE]),
    # The parser stops at a text node beyond its limit: a root feed that is
    # not well-formed is a failed transfer, retried; libxml2's own text never
    # reaches the log.
    Case("huge text node", lambda r, t: {"/opds": {"headers": fx.ATOM, "body_file": "huge.xml"}},
         ["Error: feed '{url}/opds' is not well-formed (line 9: xmlSAX2Characters: huge text node)"],
         never=[fx.NEWEST]),
    # Navigation: a page that cannot be had abandons the whole harvest.
    Case("first page missing (404)", lambda r, t: {fx.NEWEST: None},
         [status(fx.NEWEST, 404)], never=ALL_BOOKS),
    Case("second page fails (500)", lambda r, t: {NEXT_PAGE: {"status": 500}},
         [status(NEXT_PAGE, 500)], never=ALL_BOOKS),
    Case("first page without a last link",
         first_page_edited(f'<link href="{fx.NEWEST}&amp;offset=0" rel="last"', '<link rel="lost"'),
         ["Unable to find link to last page of feed - unable to determine how many books in feed."],
         never=[NEXT_PAGE] + ALL_BOOKS),
    Case("next link without an offset",
         first_page_edited("&amp;offset=2\" rel=\"next\"", "&amp;start=2\" rel=\"next\""),
         [f"Couldn't extract offset parameter from '{fx.NEWEST}&start=2'"],
         never=[NEXT_PAGE] + ALL_BOOKS),
    # Only http and https may write into the library.
    Case("file:// acquisition link", lambda r, t: {},
         ["Downloading file:///etc/hostname to {books}/Tester/Local.epub",
          'Protocol "file" not supported or disabled in libcurl'],
         books=[BOOKS[0]._replace(title="Local", href="file:///etc/hostname")]),
]


class FeedFailures(fx.FixtureCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = cls.server.folder
        with open(os.path.join(folder, "garbage.bin"), "wb") as f:
            f.write(bytes((n * 151 + 7) % 256 for n in range(16384)))
        huge = "  <subtitle>" + "tome " * (2 * 1024 * 1024 + 1) + "</subtitle>\n"
        with open(os.path.join(folder, "huge.xml"), "w") as f:
            f.write(fx.root_feed(fx.iso(1798160684), before_updated=huge))

    def expect_cycles(self, sb, cycle, cycles=2, timeout=10):
        """The first `cycles` cycles each report exactly `cycle`."""
        want = len(cycle) * cycles
        fx.wait_until(lambda: len(fx.reports(sb)) >= want or not sb.running(), timeout,
                      f"{want} reports")
        got = fx.reports(sb)[:want]
        self.assertEqual(len(got), want, got)
        for expected, line in zip(list(cycle) * cycles, got):
            if isinstance(expected, re.Pattern):
                self.assertRegex(line, "^" + expected.pattern + "$")
            else:
                self.assertEqual(line, expected)

    def test_failures_are_reported_and_the_next_cycle_follows(self):
        for case in CASES:
            with self.subTest(case.name):
                self.server.forget_requests()
                catalogue = fx.Catalogue(case.books or BOOKS, page_size=2)
                routes = catalogue.routes(self.server.folder)
                facts = {"root_bytes": len(routes["/opds"]["body"].encode())}
                routes.update(case.changes(routes, self))
                self.server.set_routes({t: r for t, r in routes.items() if r is not None})
                sb = self.sandbox(**case.settings)
                facts.update(url=self.server.url, books=sb.booksdir)
                sb.start()

                cycle = [c(**facts) if callable(c) else c for c in case.cycle]
                cycle = [c if isinstance(c, re.Pattern) else c.format(**facts) for c in cycle]
                self.expect_cycles(sb, cycle)
                self.assertTrue(sb.running())
                self.assertEqual(sb.book_files(), [], "nothing in the library")
                downloads = [m.split(" to ", 1)[1] for m in fx.reports(sb)
                             if m.startswith("Downloading ")]
                self.assertEqual(sb.stdout_lines, downloads[:len(sb.stdout_lines)])
                self.assertIsNone(sb.read_notice(0))
                self.assertEqual(sb.downloaded_uuids(), [])
                self.assertIsNone(sb.sync_time())
                asked = self.server.targets()
                for target in case.never:
                    self.assertNotIn(target, asked)
                sb.cleanup()

    def test_page_cut_mid_entry_keeps_the_entries_before_the_cut(self):
        # Served whole with status 200, so the transfer succeeds; the parser
        # stops at the end of the text and the tree built so far is used.
        catalogue = fx.Catalogue(BOOKS)
        page = catalogue.routes(self.server.folder)[fx.NEWEST]["body"]
        marker = f"<id>urn:uuid:{BOOKS[2].uuid}</id>"
        cut = page.index(marker) + len(marker)
        self.serve(catalogue, {fx.NEWEST: {"headers": fx.ATOM, "body": page[:cut]}})
        sb = self.sandbox()
        sb.start()
        fx.wait_until(lambda: len(fx.reports(sb)) >= 4, 10, "four reports")
        paths = [os.path.join(sb.booksdir, "Tester", f"{b.title}.epub") for b in BOOKS[:2]]
        # The fault is ours to tell, once, and the walk stores no sync time.
        reports = fx.reports(sb)
        self.assertRegex(reports[0], "^Error: feed '" + re.escape(self.server.url + fx.NEWEST)
                         + r"' is not well-formed \(line \d+: [^()]+\); the entries before the fault are kept$")
        self.assertEqual(reports[1:4], [f"Downloading {self.server.url}{b.acquisition()} to {p}"
                                        for b, p in zip(BOOKS, paths)]
                         + ["Skipping book 'Gamma': no acquisition link"])
        self.assertEqual([line for line in sb.stderr_lines if not sandbox.LOG_LINE.match(line) and line],
                         [], "every line of the log has a time stamp")
        self.assertEqual(sb.read_notice(5), "usb plug add\n")
        self.assertEqual(sb.read_notice(5), "usb plug remove\n")
        self.assertEqual([str(u) for u in sb.downloaded_uuids()], [b.uuid for b in BOOKS[:2]])
        self.assertEqual(sb.stdout_lines, paths)
        self.assertIsNone(sb.sync_time(), "the walk did not see the whole catalogue")
        self.assertTrue(sb.running())

    def test_no_newest_first_feed_ends_the_process(self):
        # Neither the title nor the path of Calibre's newest-first list: the
        # catalogue of some other server.
        self.serve(fx.Catalogue(BOOKS), newest_title="By newest", newest_href="/catalog/recent?page=1")
        sb = self.sandbox()
        sb.start()
        self.assertEqual(sb.wait_for_exit(10), 1)
        self.assertEqual(fx.reports(sb), ["Couldn't find link to OPDS feed sorted by newest"])
        self.assertEqual(self.server.targets(), ["/opds"])


class Credentials(fx.FixtureCase):

    def test_basic_and_digest_with_the_settings_credentials(self):
        for scheme in ("Basic", "Digest"):
            with self.subTest(scheme):
                self.server.forget_requests()
                self.serve(fx.Catalogue(BOOKS, page_size=2),
                           defaults={"auth": scheme.lower(), "user": USER, "password": PASSWORD})
                sb = self.sandbox(calibre={"username": USER, "password": PASSWORD})
                sb.start()
                fx.wait_until(lambda: len(sb.downloaded_uuids()) == 3, 15, "three books")
                self.assertEqual(sb.read_notice(5), "usb plug add\n")
                self.assertEqual(sorted(sb.book_files()),
                                 sorted(f"Tester/{b.title}.epub" for b in BOOKS))
                served = [r for r in self.server.requests() if r.status == "200"]
                self.assertEqual(len(served), 1 + 2 + 3, served)
                self.assertEqual({r.auth for r in served}, {scheme})
                sb.cleanup()

    def test_credentials_go_only_to_the_configured_server(self):
        # The second book's link is absolute. The other server demands the same
        # credentials, so a daemon that sent them would get the book.
        variants = [("another host, same port", "127.0.0.2", True, False),
                    ("same host, another port", "127.0.0.1", False, False),
                    ("the configured server, written absolute", None, None, True)]
        for name, host, same_port, sent in variants:
            with self.subTest(name):
                self.server.forget_requests()
                other = self.server
                if host is not None:
                    other = fx.FixtureServer(os.path.join(self.work, "other"), host=host,
                                             port=self.server.port if same_port else 0)
                    self.addCleanup(other.stop)
                foreign = BOOKS[1]._replace(href=f"{other.url}/get/epub/2/library")
                catalogue = fx.Catalogue([BOOKS[0], foreign], page_size=2)
                auth = {"auth": "basic", "user": USER, "password": PASSWORD}
                self.serve(catalogue, defaults=auth)
                if other is not self.server:
                    self.serve(catalogue, server=other, defaults=auth)
                sb = self.sandbox(calibre={"username": USER, "password": PASSWORD})
                sb.start()

                path = os.path.join(sb.booksdir, "Tester", "Beta.epub")
                if sent:
                    fx.wait_until(lambda: len(sb.downloaded_uuids()) == 2, 15, "both books")
                else:
                    sb.wait_for_log("^" + re.escape(f"Error getting '{foreign.href}': "
                                                    "Server returned HTTP status 401") + "$", 15)
                    self.assertFalse(os.path.exists(path))
                    # The book fetched before the refusal is recorded as the report unwinds.
                    fx.wait_until(lambda: len(sb.downloaded_uuids()) >= 1, 2, "the first book recorded")
                    self.assertEqual(len(sb.downloaded_uuids()), 1)
                fetches = [r for r in other.requests() if r.target == "/get/epub/2/library"]
                self.assertTrue(fetches)
                self.assertEqual(fetches[0].host, f"{other.host}:{other.port}")
                if sent:
                    self.assertEqual(fetches[-1][2:4], ("Basic", "200"))
                else:
                    self.assertEqual({r.auth for r in fetches}, {"-"}, "no credentials sent")
                local = [r for r in self.server.requests() if r.target == "/get/epub/1/library"]
                self.assertEqual(local[-1][2:4], ("Basic", "200"))
                sb.cleanup()
                if other is not self.server:
                    other.stop()


if __name__ == "__main__":
    unittest.main()

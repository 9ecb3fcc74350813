"""The real binary against a real Calibre content server on 127.0.0.1.

Run by CTest with TOMEWICK_BINARY set to the built daemon. Skipped, with the
reason, when calibre is not installed or the sandbox cannot run here.
"""

import os
import random
import re
import shutil
import socket
import string
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from collections import Counter
from datetime import datetime

import calibre_case
import calibre_server
import epub
import nickel
import sandbox
from calibre_case import BINARY, prerequisites
from waiting import wait_until

UNSAFE = set('"*/:<>?\\|')

# Page size 10 and 36 books: the newest-first feed has four pages.
PAGE_SIZE = 10
LIBRARY = [
    ("Why? Because", "A/B: C?"),
    ('Star*Gazer <Deluxe> "Edition"', "Back\\Slash"),
    ("Dots... and more.", "Jean-Luc Écrivain"),
    ("Ratio 3:2 | Notes", "Ursula K. Le Guin"),
    ("Same Title", "Twin Author"),
    ("Same Title", "Twin Author"),
] + [(f"Volume {n:02d}", f"Writer {n % 7}") for n in range(30)]

SYNC_TIMEOUT = 240  # a first sync of every book, under sanitizers too


def safe(name):
    return "".join("_" if c in UNSAFE or ord(c) < 0x20 or c == "\x7f" else c for c in name)


def feed_time_of(server, path="opds"):
    """The root feed's updated moment, in seconds since the epoch."""
    text = ET.fromstring(server.fetch(path)).findtext("{http://www.w3.org/2005/Atom}updated")
    return int(datetime.fromisoformat(text).timestamp())


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class CalibreCase(calibre_case.CalibreCase):
    library = LIBRARY
    page_size = PAGE_SIZE

    def catalogue(self):
        """Every entry of the newest-first feed, as the server serves it now."""
        return [e for page in self.server.newest_entries() for e in page["entries"]]

    def assert_library_arrived(self, sb, entries):
        """Each entry is a whole EPUB at booksdir/<author>/<title>.epub (names
        made safe); books sharing author and title get distinct files."""
        files = sb.book_files()
        wanted = Counter((safe(e["author"]), safe(e["title"])) for e in entries)
        for (author, title), count in wanted.items():
            exact = os.path.join(author, title + ".epub")
            self.assertIn(exact, files)
            if count > 1:
                siblings = [f for f in files if os.path.dirname(f) == author
                            and os.path.basename(f).startswith(title) and f.endswith(".epub")]
                self.assertEqual(len(siblings), count, f"copies of {exact}: {siblings}")
        self.assertEqual(len(files), len(entries), files)
        for f in files:
            epub.check_epub(os.path.join(sb.booksdir, f))

    def wait_for_cycles(self, since, cycles, timeout=60):
        """Waits until the server has seen `cycles` fetches of the root feed
        after request `since`: one more than the cycles to be finished."""
        wait_until(lambda: sum(r.startswith("GET /opds ") for r in self.server.requests()[since:])
                   >= cycles, timeout, f"{cycles} fetches of /opds")

    def settled_cycle(self, timeout=60):
        """Waits for the first cycle that can find the catalogue's time
        settled (its root answered over 2 s after that time, so no book can
        still join that second) and for the cycle after it; returns the
        index of the request that begins the latter. From there on an idle
        library is not walked again."""
        settled_from = feed_time_of(self.server) + 3
        wait_until(lambda: time.time() >= settled_from, 10, "the catalogue's second long past")
        since = len(self.server.requests())
        self.wait_for_cycles(since, 2, timeout)
        roots = [i for i, r in enumerate(self.server.requests()) if i >= since and r.startswith("GET /opds ")]
        return roots[1]

    def assert_registry(self, sb, entries):
        recorded = [str(u) for u in sb.downloaded_uuids()]
        self.assertEqual(Counter(recorded), Counter(e["uuid"] for e in entries))


class CalibreSync(CalibreCase):

    def test_first_sync_learns_the_button_and_a_restart_downloads_nothing(self):
        entries = self.catalogue()
        self.assertGreaterEqual(len(entries), len(LIBRARY))
        sb = self.sandbox(update={"x": None, "y": None},
                          sleep={"aftersuccess": 2, "afteruptodate": 2, "aftererror": 2})
        nk = nickel.Nickel(sb, button=(517, 733))
        first_request = len(self.server.requests())
        sb.start()

        refresh = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(nk.errors, [])
        self.assertEqual(refresh.mode, "learn")
        self.assertEqual(len(refresh.new_books), len(entries), "all books there before the unplug")
        # One second short while the catalogue's second may still change
        # (its root answered within 2 s of that time); its own time once a
        # later cycle finds it settled.
        wait_until(lambda: sb.sync_time() == self.feed_time(), 30, "the catalogue's own time stored")

        self.assert_library_arrived(sb, entries)
        self.assert_registry(sb, entries)
        self.assertEqual(sorted(sb.stdout_lines),
                         sorted(os.path.join(sb.booksdir, f) for f in sb.book_files()))
        downloading = [m for m in sb.messages() if m.startswith("Downloading ")]
        self.assertEqual(len(downloading), len(entries), downloading)
        for line in downloading:
            self.assertRegex(line, r"^Downloading " + re.escape(self.server.url)
                             + r"get/epub/\d+/library to " + re.escape(sb.booksdir) + "/")
        self.assertEqual(nickel.position_in_settings(sb.settings_text()), (517, 733))
        self.assertTrue(os.path.exists(sb.settings_path + ".bak"))
        book_fetches = [r for r in self.server.requests()[first_request:]
                        if r.startswith("GET /get/")]
        self.assertEqual(len(book_fetches), len(entries), "each book fetched once")

        # A restart that must harvest again (no stored time) finds every book
        # known: no fetch of a book, no output, no refresh.
        registry = read_bytes(sb.downloadedbooksfile)
        os.unlink(sb.timestampfile)
        since = len(self.server.requests())
        sb.restart()
        self.wait_for_cycles(since, 2)
        fetched = self.server.requests()[since:]
        self.assertTrue(any("offset=" in r for r in fetched), fetched)
        self.assertFalse([r for r in fetched if r.startswith("GET /get/")], fetched)
        self.assertEqual(sb.stdout_lines, [])
        self.assertIsNone(sb.read_notice(0.5))
        self.assertEqual(read_bytes(sb.downloadedbooksfile), registry)
        # The whole catalogue was seen: its time is stored, so the next cycle
        # asks for the root feed alone.
        wait_until(lambda: sb.sync_time() == self.feed_time(), 30, "the catalogue's own time stored")

    def test_a_state_folder_wiped_by_a_reinstall_copies_no_book_twice(self):
        # Calibre serves an unchanged book with the same bytes every time, so
        # each fetched book is found under its own name and only recorded.
        entries = self.catalogue()
        sb = self.sandbox(update={"x": 300, "y": 700, "delay": 0})
        nk = nickel.Nickel(sb)
        sb.start()
        nk.expect_refresh(SYNC_TIMEOUT)
        wait_until(sb.sync_time, 30, "sync time stored")
        before = {f: read_bytes(os.path.join(sb.booksdir, f)) for f in sb.book_files()}

        sb.stop()
        os.unlink(sb.downloadedbooksfile)
        os.unlink(sb.timestampfile)
        sb.restart()
        nk.expect_refresh(SYNC_TIMEOUT)
        wait_until(sb.sync_time, 30, "sync time stored again")
        self.assertEqual(sb.book_files(), sorted(before), "no numbered copy")
        for name, content in before.items():
            self.assertEqual(read_bytes(os.path.join(sb.booksdir, name)), content, name)
        self.assert_registry(sb, entries)
        present = [m for m in sb.messages() if " is already on the reader as " in m]
        self.assertEqual(len(present), len(entries), present)

    def feed_time(self):
        return feed_time_of(self.server)

    def test_book_added_while_the_daemon_sleeps_arrives_in_the_next_cycle(self):
        sb = self.sandbox(sleep={"aftersuccess": 3, "afteruptodate": 3, "aftererror": 3},
                          update={"x": 300, "y": 700, "delay": 0})
        nk = nickel.Nickel(sb)
        sb.start()
        first = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(first.mode, "replay")
        self.assertEqual((first.tap.x, first.tap.y, first.tap.problems), (300, 700, []))
        stored = wait_until(sb.sync_time, 30, "sync time stored")
        before = set(sb.book_files())

        # The catalogue's time has whole seconds: a change in the same second
        # as the stored sync time would not count as newer.
        wait_until(lambda: int(time.time()) > stored, 5, "the next second")
        since = len(self.server.requests())
        [book_id] = self.server.add_books([("Arrived: While You Slept?", "Late Comer")])
        added = next(b for b in self.server.list_books() if b["id"] == book_id)

        second = nk.expect_refresh(60)
        self.assertEqual(nk.errors, [])
        self.assertEqual(second.new_books, [os.path.join("Late Comer", "Arrived_ While You Slept_.epub")])
        self.assertEqual(set(sb.book_files()) - before, set(second.new_books))
        self.assertEqual(str(sb.downloaded_uuids()[-1]), added["uuid"])
        self.assertEqual(len(sb.downloaded_uuids()), len(before) + 1)
        self.assertEqual(sb.stdout_lines[-1], os.path.join(sb.booksdir, second.new_books[0]))
        fetched = self.server.requests()[since:]
        self.assertEqual([r for r in fetched if r.startswith("GET /get/")],
                         [f"GET /get/epub/{book_id}/library HTTP/1.1"])
        wait_until(lambda: sb.sync_time() > stored, 30, "newer sync time stored")


class CalibreWithAuthentication(CalibreCase):
    user = ("reader", "pass: w0rd with spaces")
    library = [(f"Guarded {n}", f"Keeper {n % 3}") for n in range(12)]

    def test_username_and_password_from_the_settings(self):
        entries = self.catalogue()
        sb = self.sandbox(calibre={"username": self.user[0], "password": self.user[1]})
        nk = nickel.Nickel(sb)
        sb.start()
        nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(nk.errors, [])
        self.assert_library_arrived(sb, entries)
        self.assert_registry(sb, entries)

    def test_a_wrong_password_is_reported_and_fetches_nothing(self):
        sb = self.sandbox(calibre={"username": self.user[0], "password": "not it"})
        sb.start()
        sb.wait_for_log(r"^Error getting '" + re.escape(self.server.url) + r"opds': "
                        r"Server returned HTTP status 401$", 60)
        self.assertTrue(sb.running())
        self.assertEqual(sb.book_files(), [])
        self.assertEqual(sb.stdout_lines, [])
        self.assertIsNone(sb.read_notice(0.2))


class CalibreBehindAProxy(unittest.TestCase):
    """Calibre run with --url-prefix /calibre behind nginx that forwards only
    that path, with a second library on the same server."""

    first = [(f"Proxied {n}", f"Keeper {n % 2}") for n in range(6)]
    second = [("Second Shelf", "Other Hand"), ("Another One", "Other Hand")]

    @classmethod
    def setUpClass(cls):
        prerequisites()
        if shutil.which("nginx") is None:
            raise unittest.SkipTest("nginx is not installed (Debian package nginx-light; scripts/install-deps)")
        cls.server = calibre_server.CalibreServer(max_opds_items=4, url_prefix="/calibre", libraries=("second",))
        try:
            cls.server.add_books(cls.first)
            cls.server.add_books(cls.second, library="second")
            cls.server.start()
            cls.proxy = calibre_server.Nginx(f"127.0.0.1:{cls.server.port}", "/calibre")
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.server.cleanup()

    def sync(self, url, count):
        sb = sandbox.Sandbox(BINARY, {"calibre": {"url": url}})
        self.addCleanup(sb.cleanup)
        nk = nickel.Nickel(sb)
        sb.start()
        refresh = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(nk.errors, [])
        self.assertEqual(len(refresh.new_books), count, sb.log_text())
        wait_until(sb.sync_time, 30, "sync time stored")
        return sb

    def test_a_path_behind_a_reverse_proxy(self):
        since = len(self.proxy.requests())
        sb = self.sync(self.proxy.url + "/calibre", len(self.first))
        self.assertEqual(sorted(sb.book_files()), sorted(f"{a}/{t}.epub" for t, a in self.first))
        asked = self.proxy.requests()[since:]
        self.assertEqual(asked[0], "GET /calibre/opds HTTP/1.1")
        self.assertEqual([r for r in asked if not r.startswith("GET /calibre/")], [], asked)

    def test_a_second_library(self):
        sb = self.sync(self.proxy.url + "/calibre/?library_id=second", len(self.second))
        self.assertEqual(sorted(sb.book_files()), sorted(f"{a}/{t}.epub" for t, a in self.second))
        self.assertEqual(sorted(str(u) for u in sb.downloaded_uuids()),
                         sorted(b["uuid"] for b in self.server.list_books(library="second")))


class OwnLibraryCase(CalibreCase):
    """Each test has a library and server of its own, to change."""

    @classmethod
    def setUpClass(cls):
        prerequisites()

    @classmethod
    def tearDownClass(cls):
        pass

    def setUp(self):
        self.server = calibre_server.CalibreServer(max_opds_items=2, user=self.user, **self.server_options())
        self.addCleanup(self.server.cleanup)
        self.ids = self.server.add_books(self.library)
        self.server.start()

    def server_options(self):
        return {}


class CalibreChanges(OwnLibraryCase):
    """A library that changes under the daemon."""

    library = [(f"Changing {n}", f"Editor {n % 2}") for n in range(5)]

    def test_an_edit_that_adds_no_book_costs_one_walk(self):
        sb = self.sandbox(update={"x": 300, "y": 700, "delay": 0},
                          sleep={"aftersuccess": 1, "afteruptodate": 1, "aftererror": 1})
        nk = nickel.Nickel(sb)
        sb.start()
        nk.expect_refresh(SYNC_TIMEOUT)
        stored = wait_until(sb.sync_time, 30, "sync time stored")
        wait_until(lambda: int(time.time()) > stored, 5, "the next second")
        self.server.set_title(self.ids[0], "Renamed")
        # A walk right after the edit stores a second short of its time: the
        # walk once the second is past stores the time itself.
        wait_until(lambda: sb.sync_time() == feed_time_of(self.server), 30, "the edit's time stored",
                   interval=0.5)
        since = self.settled_cycle()
        self.wait_for_cycles(since, 4)
        later = self.server.requests()[since:]
        self.assertEqual(set(later), {"GET /opds HTTP/1.1"}, "one request a cycle")
        self.assertIsNone(sb.read_notice(0.2), "no refresh without a new book")

    def test_a_book_whose_file_is_missing_does_not_hold_the_others_back(self):
        newest = self.ids[-1]
        self.server.remove_format_file(newest)
        sb = self.sandbox(update={"x": 300, "y": 700, "delay": 0},
                          sleep={"aftersuccess": 1, "afteruptodate": 1, "aftererror": 1})
        nk = nickel.Nickel(sb)
        sb.start()
        refresh = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(len(refresh.new_books), len(self.library) - 1)
        sb.wait_for_log(r"^Error getting '" + re.escape(self.server.url) + rf"get/epub/{newest}/library': "
                        r"Server returned HTTP status 404$", 10)
        wait_until(sb.sync_time, 30, "sync time stored after the whole walk")
        # Later cycles ask for that book alone, not for the catalogue's pages.
        since = self.settled_cycle()
        self.wait_for_cycles(since, 3)
        later = self.server.requests()[since:]
        self.assertEqual({r for r in later if r != "GET /opds HTTP/1.1"},
                         {f"GET /get/epub/{newest}/library HTTP/1.1"}, later)

    def test_a_book_added_during_the_walk_arrives_and_none_twice(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        sb = self.sandbox(update={"x": 300, "y": 700, "delay": 0},
                          sleep={"aftersuccess": 1, "afteruptodate": 1, "aftererror": 1})
        # The request for the second page waits 4 s (the root feed and the
        # first page were the first two): time for a book to be added, which
        # pushes the first page's last book onto the second.
        sb.wrapper = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=sendto",
                      "-e", "inject=sendto:delay_enter=4000000:when=3"]
        nk = nickel.Nickel(sb)
        since = len(self.server.requests())
        sb.start()
        wait_until(lambda: any("navcatalog" in r for r in self.server.requests()[since:]), 30, "the first page")
        [added] = self.server.add_books([("Arrived Mid-Walk", "Late Comer")])
        first = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(len(first.new_books), len(self.library), first.new_books)
        # The book added after the first page was read comes with the next walk.
        second = nk.expect_refresh(60)
        self.assertEqual(second.new_books, ["Late Comer/Arrived Mid-Walk.epub"])
        books = self.server.list_books()
        self.assertEqual(sorted(str(u) for u in sb.downloaded_uuids()), sorted(b["uuid"] for b in books))
        fetched = [r for r in self.server.requests()[since:] if r.startswith("GET /get/")]
        self.assertEqual(len(fetched), len(set(fetched)), "no book fetched twice")
        self.assertEqual(len(sb.book_files()), len(books))


class CalibreKepub(OwnLibraryCase):
    """A book with a KEPUB, which the feed does not list."""

    library = [("Converted", "Kobo Owner"), ("Unconverted", "Kobo Owner")]

    def test_a_kepub_arrives_as_kepub_epub_and_a_book_without_one_as_its_epub(self):
        converted, unconverted = self.ids
        kepub = os.path.join(self.server.incoming, "converted.kepub")
        content = b"PK\x03\x04 not really a kepub, but bytes of its own"
        with open(kepub, "wb") as f:
            f.write(content)
        self.server.add_format(converted, kepub)
        sb = self.sandbox(calibre={"formats": "kepub,epub"}, update={"x": 300, "y": 700, "delay": 0},
                          sleep={"aftersuccess": 1, "afteruptodate": 1, "aftererror": 1})
        nk = nickel.Nickel(sb)
        since = len(self.server.requests())
        sb.start()
        refresh = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(sorted(refresh.new_books),
                         ["Kobo Owner/Converted.kepub.epub", "Kobo Owner/Unconverted.epub"])
        self.assertEqual(read_bytes(os.path.join(sb.booksdir, "Kobo Owner", "Converted.kepub.epub")), content)
        epub.check_epub(os.path.join(sb.booksdir, "Kobo Owner", "Unconverted.epub"))
        fetched = [r for r in self.server.requests()[since:] if r.startswith("GET /get/")]
        self.assertEqual(sorted(fetched), sorted([f"GET /get/kepub/{converted}/library HTTP/1.1",
                                                  f"GET /get/kepub/{unconverted}/library HTTP/1.1",
                                                  f"GET /get/epub/{unconverted}/library HTTP/1.1"]))
        self.assertFalse([m for m in sb.messages() if "HTTP status 404" in m], sb.log_text())


class CuttingRelay:
    """A TCP relay on loopback in front of the server that, once armed, cuts
    the connection of the next book request after `after` bytes of its
    answer, as a Wi-Fi link that drops does."""

    def __init__(self, port, after):
        self.upstream = port
        self.after = after
        self.armed = True
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        with client, socket.create_connection(("127.0.0.1", self.upstream)) as server:
            state = {"cut": False, "sent": 0}
            requests = threading.Thread(target=self.pump, args=(client, server, state, True), daemon=True)
            requests.start()
            self.pump(server, client, state, False)
            requests.join(30)

    def pump(self, source, target, state, request):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if request and self.armed and b"GET /get/" in data:
                    self.armed = False
                    state["cut"] = True
                if not request and state["cut"]:
                    data = data[:max(self.after - state["sent"], 0)]
                    state["sent"] += len(data)
                target.sendall(data)
                if not request and state["cut"] and state["sent"] >= self.after:
                    break
        except OSError:
            pass
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class CalibreResume(OwnLibraryCase):
    """A book whose transfer is cut: the next try asks Calibre for the rest."""

    library = [("Long Read", "Patient Reader")]

    def test_a_cut_book_is_resumed_with_a_206(self):
        [book] = self.ids
        # Some 200 KB that deflate cannot shrink much.
        rng = random.Random(21)
        body = "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(300 * 1024))
        path = os.path.join(self.server.incoming, "long.epub")
        epub.make_epub(path, "Long Read", "Patient Reader", body=body)
        self.server.add_format(book, path)
        whole = self.server.fetch(f"/get/epub/{book}/library")
        self.assertGreater(len(whole), 100 * 1024)
        relay = CuttingRelay(self.server.port, after=60 * 1024)
        self.addCleanup(relay.close)
        since = len(self.server.requests())
        sb = sandbox.Sandbox(BINARY, {"calibre": {"url": relay.url},
                                      "update": {"x": 300, "y": 700, "delay": 0},
                                      "sleep": {"aftersuccess": 1, "afteruptodate": 1, "aftererror": 1}})
        self.addCleanup(sb.cleanup)
        self.addCleanup(lambda: self._log_on_failure(sb))
        nk = nickel.Nickel(sb)
        sb.start()
        refresh = nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(refresh.new_books, ["Patient Reader/Long Read.epub"])
        self.assertEqual(read_bytes(os.path.join(sb.booksdir, "Patient Reader", "Long Read.epub")), whole)
        with open(self.server.access_log_path, errors="replace") as f:
            answers = [line.rsplit('"', 1)[1].split()[0] for line in f.read().splitlines()[since:]
                       if f'"GET /get/epub/{book}/library ' in line]
        self.assertEqual(answers, ["200", "206"], "the whole book cut, then the rest")
        self.assertEqual(sb.book_files(), ["Patient Reader/Long Read.epub"], "no temporary left")


class CalibreInGerman(OwnLibraryCase):
    """calibre titles the root feed's entries in its interface language;
    the daemon finds the newest-first list by its path. CalibreInJapanese
    runs the same test."""

    language = "de"
    newest_title = "Von Neue"
    library = [("Ein Buch", "Eine Autorin"), ("Zweiter Band", "Eine Autorin"), ("本の題名", "著者")]

    def server_options(self):
        return {"language": self.language}

    def test_the_newest_first_list_is_found_and_every_book_arrives(self):
        titles = [title for title, _ in self.server.root_entries()]
        self.assertIn(self.newest_title, titles)
        self.assertNotIn(calibre_server.NEWEST_TITLE, titles)
        entries = self.catalogue()
        self.assertEqual(len(entries), len(self.library))
        sb = self.sandbox(update={"x": 300, "y": 700, "delay": 0})
        nk = nickel.Nickel(sb)
        since = len(self.server.requests())
        sb.start()
        nk.expect_refresh(SYNC_TIMEOUT)
        self.assertEqual(nk.errors, [])
        self.assert_library_arrived(sb, entries)
        self.assert_registry(sb, entries)
        # Page size 2: both pages of the list were walked.
        pages = [r for r in self.server.requests()[since:] if calibre_server.NEWEST_PATH in r]
        self.assertEqual(len(pages), 2, pages)
        self.assertTrue(sb.running())


class CalibreInJapanese(CalibreInGerman):
    language = "ja"
    newest_title = "> 最新順"


class CalibreBan(OwnLibraryCase):
    """Calibre bans a reader after repeated wrong passwords; the daemon backs
    off instead of asking every two seconds."""

    user = ("reader", "right one")
    library = [("Guarded", "Keeper")]

    def server_options(self):
        return {"ban": (2, 1)}

    def test_a_ban_after_wrong_passwords_and_the_back_off(self):
        sb = self.sandbox(calibre={"username": self.user[0], "password": "wrong"},
                          sleep={"aftererror": 1, "afteruptodate": 8, "aftersuccess": 1})
        sb.start()
        sb.wait_for_log(r"^Error getting '" + re.escape(self.server.url) + r"opds': "
                        r"Server returned HTTP status 403$", 30)
        wait_until(lambda: len([m for m in sb.messages() if m.startswith("Error getting")]) >= 5, 40,
                   "five failed cycles")
        stamps = [time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) for line in sb.stderr_lines
                  if " Error getting " in line]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        # 1, 2, 4, 8 s: each gap at least about the double of the one before it.
        self.assertGreaterEqual(gaps[3], 1.5 * gaps[1], gaps)
        self.assertGreaterEqual(gaps[2], 3, gaps)
        self.assertEqual(sb.book_files(), [])


if __name__ == "__main__":
    unittest.main()

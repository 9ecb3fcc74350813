"""The library refresh and the toasts through NickelDBus, seen from outside:
the real binary, the real dbus-send and dbus-monitor on a private bus, and a
stand-in NickelDBus service that records what it is asked."""

import os
import shutil
import signal
import tempfile
import time
import unittest

import nickel
import nickeldbus_standin as ndb
import opds_fixture as fx
from sandbox import strace_inject

BOOKS = fx.make_books([("Bus 1", "Writer"), ("Bus 2", "Writer")])
FILES = ["Writer/Bus 1.epub", "Writer/Bus 2.epub"]
FALLBACK = r"^NickelDBus rescan failed \((.*)\): refreshing through a USB connection instead$"
READING = "^A book is open: library refresh postponed until it is closed$"


class DbusCase(fx.FixtureCase):

    @classmethod
    def setUpClass(cls):
        reason = ndb.missing()
        if reason:
            raise unittest.SkipTest(reason)
        if os.environ.get("TOMEWICK_E2E_ARMHF_ROOT"):
            raise unittest.SkipTest("the reader's tree here has no dbus-send")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        # Short: a socket's path has room for 107 bytes.
        self.folder = tempfile.mkdtemp(prefix="bus-", dir=self.work)
        self.bus = ndb.PrivateBus(self.folder)
        self.addCleanup(self.bus.stop)

    def standin(self, **control):
        service = ndb.StandIn(self.bus, os.path.join(self.folder, "standin"), **control)
        self.addCleanup(service.stop)
        return service

    def on_bus(self, **sections):
        return self.sandbox(options={"env": {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address}}, **sections)

    def assertNothingForTheUsbRefresh(self, sb, wait=1.0):
        self.assertIsNone(sb.read_notice(wait), "no plug notice")
        self.assertEqual(sb.pending_touch_bytes(), b"", "no tap")


class Rescan(DbusCase):

    def test_books_arrive_by_rescan_without_the_usb_dialog(self):
        self.serve(fx.Catalogue(BOOKS))
        service = self.standin()
        sb = self.on_bus().start()
        rescan = service.wait_for_call("pfmRescanBooks", 30)
        self.assertEqual(sb.book_files(), FILES)
        service.wait_for_call("mwcToast", 10)
        self.assertEqual(service.toasts(), [("tomewick: 2 new books", "")])
        self.assertNothingForTheUsbRefresh(sb)
        self.assertEqual(service.calls("pfmRescanBooksFull"), [])
        self.assertFalse(os.path.exists(sb.timestampfile + ".refresh"), "nothing owed")
        # The books were on the storage before the rescan was asked for.
        for path in FILES:
            self.assertLess(os.stat(os.path.join(sb.booksdir, path)).st_mtime, rescan[0][2])
        # The next cycles have nothing to refresh.
        self.wait_for_roots(3, 20)
        self.assertEqual(len(service.calls("pfmRescanBooks")), 1)
        self.assertTrue(sb.running())

    def test_the_rescan_waits_while_a_book_is_open_also_across_a_restart(self):
        self.serve(fx.Catalogue(BOOKS))
        service = self.standin(view="ReadingView")
        sb = self.on_bus().start()
        line, _ = sb.wait_for_log(READING, 30)
        self.assertEqual(sb.book_files(), FILES, "the books are on the storage meanwhile")
        service.wait_for_call("ndbCurrentView", 20, count=3)
        self.assertEqual(service.calls("pfmRescanBooks"), [], "the owner is not thrown out of the book")
        self.assertEqual([m for m in sb.messages(line + 1) if "book is open" in m], [], "said once")
        self.assertNothingForTheUsbRefresh(sb, 0.2)
        with open(sb.timestampfile + ".refresh") as f:
            self.assertEqual(f.read(), "refresh 2\n")

        # A restart keeps the refresh owed, with its count.
        sb.restart()
        sb.wait_for_log(READING, 30)
        self.assertEqual(service.calls("pfmRescanBooks"), [])

        service.set(view="HomeView")
        service.wait_for_call("pfmRescanBooks", 20)
        service.wait_for_call("mwcToast", 10)
        self.assertEqual(service.toasts(), [("tomewick: 2 new books", "")])
        self.assertNothingForTheUsbRefresh(sb)
        self.assertFalse(os.path.exists(sb.timestampfile + ".refresh"))
        self.assertEqual(len(self.server.targets("/get/")), 2, "no book fetched again")

    def test_a_closed_book_is_seen_before_the_next_cycle(self):
        self.serve(fx.Catalogue(BOOKS))
        service = self.standin(view="ReadingView")
        sb = self.on_bus(sleep={"aftererror": 120, "aftersuccess": 120, "afteruptodate": 120}).start()
        sb.wait_for_log(READING, 30)
        service.set(view="LibraryView")
        closed = service.calls()[-1][2]
        rescan = service.wait_for_call("pfmRescanBooks", 15)
        self.assertLess(rescan[0][2] - closed, 10, "looked at again within a few seconds")
        self.assertEqual([t for t in self.server.targets() if t == "/opds"], ["/opds"], "within the same sleep")

    def test_no_signal_in_time_still_counts_as_refreshed(self):
        self.serve(fx.Catalogue(BOOKS[:1]))
        service = self.standin(done_after=None)
        sb = self.on_bus().start()
        service.wait_for_call("pfmRescanBooks", 30)
        sb.wait_for_log(r"^NickelDBus: the rescan did not report its end within 60 seconds$", 75)
        service.wait_for_call("mwcToast", 10)
        self.assertEqual(service.toasts(), [("tomewick: 1 new book", "")])
        self.assertNothingForTheUsbRefresh(sb, 0.2)


class Fallback(DbusCase):

    def expect_usb_refresh(self, sb, nk):
        refresh = nk.expect_refresh(30)
        self.assertEqual(nk.errors, [])
        self.assertEqual(refresh.tap.problems, [])
        self.assertEqual(refresh.new_books, FILES)

    def test_without_the_service_the_usb_refresh_runs(self):
        self.serve(fx.Catalogue(BOOKS))
        sb = self.on_bus()
        nk = nickel.Nickel(sb)
        sb.start()
        self.expect_usb_refresh(sb, nk)
        self.assertEqual([m for m in sb.messages() if "NickelDBus" in m], [])

    def test_a_failing_rescan_falls_back_to_the_usb_refresh(self):
        self.serve(fx.Catalogue(BOOKS))
        service = self.standin(fail=["pfmRescanBooks"])
        sb = self.on_bus()
        nk = nickel.Nickel(sb)
        sb.start()
        _, match = sb.wait_for_log(FALLBACK, 30)
        self.assertIn("pfmRescanBooks refused", match.group(1))
        self.expect_usb_refresh(sb, nk)
        self.assertEqual(service.toasts(), [], "no toast for a refresh NickelDBus did not make")

    def test_method_usb_leaves_the_service_alone(self):
        self.serve(fx.Catalogue(BOOKS))
        service = self.standin()
        sb = self.on_bus(update={"method": "usb"})
        nk = nickel.Nickel(sb)
        sb.start()
        self.expect_usb_refresh(sb, nk)
        self.wait_for_roots(2, 20)
        self.assertEqual(service.calls(), [])

    def test_method_nickeldbus_never_shows_the_dialog(self):
        self.serve(fx.Catalogue(BOOKS))
        service = self.standin(fail=["pfmRescanBooks"])
        sb = self.on_bus(update={"method": "nickeldbus"}).start()
        line, _ = sb.wait_for_log(r"^NickelDBus rescan failed \(.*\): library refresh postponed to the next cycle$",
                                  30)
        service.wait_for_call("pfmRescanBooks", 20, count=3)
        self.assertNothingForTheUsbRefresh(sb, 0.2)
        self.assertEqual([m for m in sb.messages(line + 1) if "rescan failed" in m], [], "said once")

        service.set(fail=[])
        service.wait_for_call("mwcToast", 20)
        self.assertEqual(service.toasts(), [("tomewick: 2 new books", "")])
        self.assertFalse(os.path.exists(sb.timestampfile + ".refresh"))
        self.assertNothingForTheUsbRefresh(sb, 0.2)


class Keepalive(DbusCase):
    """Wi-Fi kept up while books arrive: ndbWifiKeepalive(true) before the
    first book of a cycle, (false) on every way out of it."""

    # A transfer that lasts a few seconds (the books are about 4 KiB).
    SLOW = {"drip": {"bytes": 256, "interval": 0.2}}

    def serve_slow_first(self, books, changes=None, **catalogue):
        slow = dict(self.serve(fx.Catalogue(books, **catalogue)))[fx.request_target(books[0].acquisition())]
        routes = {fx.request_target(books[0].acquisition()): dict(slow, **self.SLOW)}
        routes.update(changes or {})
        self.serve(fx.Catalogue(books, **catalogue), routes)

    def wait_for_transfer(self, target, timeout=30):
        fx.wait_until(lambda: self.server.targets(target), timeout, f"a request of {target}")

    def test_kept_from_the_first_book_until_the_cycle_ends(self):
        self.serve_slow_first(BOOKS)
        service = self.standin()
        sb = self.on_bus().start()
        self.wait_for_transfer("/get/epub/1/")
        self.assertEqual(service.keepalives(), [True], "asked for before the first book")
        keep = service.calls("ndbWifiKeepalive")
        rescan = service.wait_for_call("pfmRescanBooks", 30)
        self.assertEqual(sb.book_files(), FILES)
        calls = service.calls("ndbWifiKeepalive")
        self.assertEqual([args for _, args, _ in calls], [[True], [False]], "once for the cycle, given back")
        self.assertLessEqual(calls[1][2], rescan[0][2], "given back once the books are in, before the rescan")
        self.assertLess(keep[0][2], calls[1][2])
        # Cycles without a book to fetch ask nothing.
        self.wait_for_roots(3, 20)
        self.assertEqual(service.keepalives(), [True, False])
        self.assertEqual(service.toasts(), [("tomewick: 2 new books", "")], "nothing else changes")

    def test_given_back_when_the_cycle_fails_midway(self):
        second = fx.request_target(BOOKS[1].acquisition())
        self.serve_slow_first(BOOKS, {second: {"status": 401, "body": "no"}})
        service = self.standin()
        sb = self.on_bus().start()
        sb.wait_for_log(r"^Error getting '.*/get/epub/2/library': Server returned HTTP status 401$", 30)
        service.wait_for_call("ndbWifiKeepalive", 10, count=2)
        self.assertEqual(service.keepalives()[:2], [True, False])
        self.assertEqual(sb.book_files(), FILES[:1])
        # Each later cycle that fetches again asks and gives back in turn.
        self.wait_for_roots(3, 30)
        self.wait_for_transfer("/get/epub/2/")
        sb.stop()
        asked = service.keepalives()
        self.assertEqual(asked, [True, False] * (len(asked) // 2), "every request given back")

    def test_given_back_on_sigterm_during_a_transfer(self):
        books = [fx.Book(1, "Slow", "Writer", BOOKS[0].uuid, size=64 * 1024)]
        self.serve_slow_first(books)
        service = self.standin()
        sb = self.on_bus().start()
        self.wait_for_transfer("/get/epub/1/")
        self.assertEqual(service.keepalives(), [True])
        self.assertEqual(sb.stop(), -signal.SIGTERM, "it still ends by the signal")
        self.assertEqual(service.keepalives(), [True, False])
        self.assertEqual([f for f in sb.book_files() if not os.path.basename(f).startswith(".")], [])

    def test_a_fatal_end_gives_it_back(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # The second book's author folder cannot be made: a fatal end while
        # books arrive.
        books = [BOOKS[0], fx.Book(2, "Elsewhere", "Other", BOOKS[1].uuid)]
        self.serve(fx.Catalogue(books))
        service = self.standin()
        sb = self.on_bus()
        sb.wrapper = strace_inject(sb.inside(os.path.join(sb.booksdir, "Other")), "mkdir,mkdirat", "error=EIO")
        sb.start()
        self.assertEqual(sb.wait_for_exit(30), 1)
        self.assertRegex(fx.reports(sb)[-1], r"^Error creating directory .*/Other: Input/output error$")
        self.assertEqual(service.keepalives(), [True, False])

    def test_a_service_without_the_method_is_asked_once(self):
        monitor = ndb.Monitor(self.bus, self.folder, "ndbWifiKeepalive")
        self.addCleanup(monitor.stop)
        service = self.standin(keepalive=False)
        self.serve(fx.Catalogue(BOOKS[:1]))
        sb = self.on_bus().start()
        service.wait_for_call("mwcToast", 30)
        self.serve(fx.Catalogue(BOOKS, updated=time.time() - 1800))
        service.wait_for_call("mwcToast", 30, count=2)
        self.assertEqual(sb.book_files(), FILES, "two cycles brought books")
        self.assertEqual(monitor.count(), 1)
        self.assertEqual(service.toasts(), [("tomewick: 1 new book", "")] * 2, "nothing else changes")
        self.assertEqual([m for m in fx.reports(sb) if not m.startswith("Downloading ")], [], "nothing said")


class Toasts(DbusCase):

    def test_a_failure_three_cycles_in_a_row_is_told_once_and_its_end_too(self):
        catalogue = fx.Catalogue(BOOKS)
        self.serve(catalogue, {"/opds": {"status": 401, "body": "no"}})
        service = self.standin()
        sb = self.on_bus().start()
        service.wait_for_call("mwcToast", 30)
        self.wait_for_roots(6, 30)
        self.assertEqual(service.toasts(), [("tomewick: the server refused the user name or password", "")])

        self.serve(catalogue)
        service.wait_for_call("mwcToast", 30, count=3)
        self.assertEqual(service.toasts()[1:], [("tomewick: 2 new books", ""),
                                                ("tomewick: syncing works again", "")])

    def test_a_book_that_does_not_fit_is_told_as_a_full_storage(self):
        books = [fx.Book(1, "Fits", "Writer", BOOKS[0].uuid, size=100 * 1024),
                 fx.Book(2, "Too Big", "Writer", BOOKS[1].uuid, size=2048 * 1024)]
        self.serve(fx.Catalogue(books, lengths=True))
        service = self.standin()
        sb = self.sandbox(options={"env": {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address}, "storage": "1m"},
                          paths={"keepfree": 100}).start()
        service.wait_for_call("mwcToast", 30, count=2)
        self.assertEqual(service.toasts(), [("tomewick: 1 new book", ""), ("tomewick: storage full", "")])
        self.assertEqual(self.server.targets("/get/epub/2/"), [])

    def test_a_search_that_finds_nothing_is_told_in_the_owners_words(self):
        self.serve(fx.Catalogue(BOOKS), {"/opds/search/tags:%22=kobo%22": {"status": 404, "body": "No books found"}})
        service = self.standin()
        self.on_bus(calibre={"only": 'tags:"=kobo"'}).start()
        service.wait_for_call("mwcToast", 30)
        self.assertEqual(service.toasts(),
                         [("tomewick: Calibre finds no book for only= (or does not understand it)", "")])
        self.assertEqual(self.server.targets("/get/"), [])

    def test_a_fatal_settings_file_is_told_on_the_screen(self):
        service = self.standin()
        for name, settings, main in (
                ("no url", {"calibre": {"url": None}}, "tomewick stopped: no server address"),
                ("no host", {"calibre": {"url": "http:/127.0.0.1:8080"}}, "tomewick stopped: no server address"),
                ("no file", None, "tomewick stopped: no readable settings file")):
            with self.subTest(name):
                sb = self.on_bus(**(settings or {}))
                if settings is None:
                    os.unlink(sb.settings_path)
                calls = len(service.toasts())
                sb.start()
                self.assertEqual(sb.wait_for_exit(30), 1)
                self.assertEqual(len(fx.reports(sb)), 1, sb.log_text())
                self.assertTrue(fx.reports(sb)[0].startswith("Error"), "the report as before")
                toasts = service.toasts()[calls:]
                self.assertEqual([t[0] for t in toasts], [main])
                if settings is None:
                    self.assertEqual(toasts[0][1], sb.settings_path + ": No such file or directory")


if __name__ == "__main__":
    unittest.main()

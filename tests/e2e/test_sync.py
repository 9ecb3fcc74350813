"""The sync cycle of the real binary against scripted Calibre-shaped feeds.

Run by CTest with TOMEWICK_BINARY set to the built daemon; skipped, with the
reason, when the sandbox cannot run here.
"""

import os
import re
import time
import unittest

import nickel
import opds_fixture as fx

PLUG = [nickel.PLUG_ADD, nickel.PLUG_REMOVE]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    # Line ends as they are: the write-back's own lines end in CR LF.
    with open(path, newline="") as f:
        return f.read()


class FirstSync(fx.FixtureCase):

    # Five books over three pages of two; names with the characters that
    # cannot be in file names, and two books sharing author and title.
    BOOKS = fx.make_books([
        ("Why? Because", "A/B: C?"),
        ('Star*Gazer <Deluxe> "Ed" | 2', "Back\\Slash"),
        ("Same Title", "Twin Author"),
        ("Same Title", "Twin Author"),
        ("Tab\there", "Jean-Luc Écrivain"),
    ])
    FILES = ["A_B_ C_/Why_ Because.epub",
             "Back_Slash/Star_Gazer _Deluxe_ _Ed_ _ 2.epub",
             "Twin Author/Same Title.epub",
             "Twin Author/Same Title (2).epub",
             "Jean-Luc Écrivain/Tab_here.epub"]

    def test_multi_page_first_sync(self):
        catalogue = fx.Catalogue(self.BOOKS, page_size=2)
        self.serve(catalogue)
        sb = self.sandbox(known=False)
        nk = nickel.Nickel(sb)
        sb.start()

        refresh = nk.expect_refresh(30)
        self.assertEqual(nk.errors, [])
        self.assertEqual(nk.notices, PLUG)
        self.assertEqual(refresh.mode, "replay")
        self.assertEqual((refresh.tap.x, refresh.tap.y, refresh.tap.problems), (345, 678, []))
        self.assertEqual(refresh.new_books, sorted(self.FILES), "every book there before the unplug")
        # The next cycle finds the catalogue older than the stored time.
        self.wait_for_roots(2, 10)

        paths = [os.path.join(sb.booksdir, f) for f in self.FILES]
        self.assertEqual(sb.stdout_lines, paths)
        self.assertEqual(sb.book_files(), sorted(self.FILES), "no other file, no leftover")
        for book, path in zip(self.BOOKS, paths):
            self.assertEqual(read_bytes(path), book.content(), path)

        urls = [f"{self.server.url}/get/epub/{b.number}/library" for b in self.BOOKS]
        expected = [f"Error stat()ing downloaded books file {sb.downloadedbooksfile}: "
                    "No such file or directory",
                    f"Error opening calibre metadata file {sb.calibremetadatafile}: "
                    "No such file or directory"]
        for url, path in zip(urls, paths):
            expected += [f"Downloading {url} to {path}", ""]
        self.assertEqual(sb.messages(), expected)

        self.assertEqual([str(u) for u in sb.downloaded_uuids()], [b.uuid for b in self.BOOKS])
        self.assertEqual(sb.sync_time(), catalogue.updated, "the catalogue's own time")

        pages = catalogue.page_targets()
        self.assertEqual(len(pages), 3)
        self.assertEqual(self.server.targets()[:9],
                         ["/opds"] + pages + [f"/get/epub/{b.number}/library" for b in self.BOOKS])
        self.assertEqual(set(self.server.targets()[9:]), {"/opds"})
        self.assertEqual(sb.pending_touch_bytes(), b"", "one tap only")
        self.assertTrue(sb.running())


class QuietCycles(fx.FixtureCase):
    """Cycles that download nothing: Nickel is left alone, the stored time
    stays, and the daemon sleeps afteruptodate."""

    BOOKS = fx.make_books([(f"Quiet {n}", f"Author {n % 2}") for n in range(4)])

    def assert_sleeps_afteruptodate(self, sb):
        # afteruptodate is 1 s, the other two sleeps a minute: a loaded
        # machine stays far from either bound.
        first, second = self.wait_for_roots(2, 30)
        self.assertLess(second - first, 30, "slept afteruptodate")

    def quiet_sandbox(self):
        return self.sandbox(sleep={"afteruptodate": 1, "aftersuccess": 60, "aftererror": 60})

    def test_up_to_date_when_stored_time_equals_the_feed(self):
        catalogue = fx.Catalogue(self.BOOKS, page_size=2)
        self.serve(catalogue)
        sb = self.quiet_sandbox()
        fx.write_sync_time(sb, catalogue.updated)
        sb.start()
        self.assert_sleeps_afteruptodate(sb)
        self.assertEqual(set(self.server.targets()), {"/opds"}, "no harvest")
        self.assertEqual(sb.sync_time(), catalogue.updated)
        self.assertEqual((sb.messages(), sb.stdout_lines, sb.book_files()), ([], [], []))
        self.assertIsNone(sb.read_notice(0))

    def test_all_known_is_walked_once_and_the_catalogues_time_stored(self):
        catalogue = fx.Catalogue(self.BOOKS, page_size=2)
        self.serve(catalogue)
        sb = self.quiet_sandbox()
        # Known from both registries; the feed is one second newer.
        fx.write_known(sb, downloaded=[b.uuid for b in self.BOOKS[:2]],
                       calibre=[b.uuid for b in self.BOOKS[2:]])
        fx.write_sync_time(sb, catalogue.updated - 1)
        registry = read_bytes(sb.downloadedbooksfile)
        sb.start()
        self.assert_sleeps_afteruptodate(sb)
        self.wait_for_roots(3, 30)
        harvest = ["/opds"] + catalogue.page_targets()
        # An edit that adds no book costs one walk, then one request a cycle.
        self.assertEqual(self.server.targets()[:5], harvest + ["/opds", "/opds"])
        self.assertEqual(sb.sync_time(), catalogue.updated, "the catalogue's own time")
        self.assertEqual(read_bytes(sb.downloadedbooksfile), registry)
        self.assertEqual((sb.messages(), sb.stdout_lines, sb.book_files()), ([], [], []))
        self.assertIsNone(sb.read_notice(0))


class StopAfterOldBooks(fx.FixtureCase):

    def test_later_pages_are_not_fetched(self):
        # Pages of three: [new, new, known] [known, new, new] [new, new, new].
        # The run of two known books spans the first page break; the page on
        # which it completes is harvested whole, the third is never asked for.
        books = fx.make_books([(f"Serial {n}", "Prolific") for n in range(1, 10)])
        catalogue = fx.Catalogue(books, page_size=3)
        self.serve(catalogue)
        sb = self.sandbox(calibre={"stopafteroldbooks": 2})
        fx.write_known(sb, downloaded=[books[2].uuid, books[3].uuid])
        nk = nickel.Nickel(sb)
        sb.start()
        nk.expect_refresh(30)
        self.wait_for_roots(2, 10)

        wanted = [books[i] for i in (0, 1, 4, 5)]
        pages = catalogue.page_targets()
        self.assertEqual(self.server.targets()[:7],
                         ["/opds"] + pages[:2] + [f"/get/epub/{b.number}/library" for b in wanted])
        self.assertNotIn(pages[2], self.server.targets())
        self.assertEqual([str(u) for u in sb.downloaded_uuids()],
                         [books[2].uuid, books[3].uuid] + [b.uuid for b in wanted])
        self.assertEqual(sb.book_files(), sorted(f"Prolific/{b.title}.epub" for b in wanted))


class FailedBookRetried(fx.FixtureCase):

    BOOKS = fx.make_books([(f"Chapter {n}", "Serialist") for n in range(1, 6)])

    def test_failed_book_is_retried_and_earlier_ones_are_not(self):
        third = self.BOOKS[2]
        target = third.acquisition()
        url = self.server.url + target
        size = len(third.content())
        cases = [
            ("cut off", {"cut_after": 1000}, {},
             rf"transfer closed with {size - 1000} bytes remaining to read"),
            ("error page", {"status": 500, "headers": {"Content-Type": "text/html"},
                            "body": "<html><body>Internal Server Error</body></html>"}, {},
             re.escape(f"Error getting '{url}': Server returned HTTP status 500")),
            ("slower than the time limit", {"drip": {"bytes": 512, "interval": 0.25}},
             {"network": {"timeout": 1}},
             rf"Operation timed out after \d+ milliseconds with \d+ out of {size} bytes received"),
        ]
        for name, failure, settings, report in cases:
            with self.subTest(name):
                self.server.forget_requests()
                catalogue = fx.Catalogue(self.BOOKS)
                good = self.serve(catalogue)
                routes = dict(good)
                routes[target] = dict(good[target], **failure)
                self.server.set_routes(routes)
                sb = self.sandbox(sleep={"aftererror": 2}, **settings)
                nk = nickel.Nickel(sb)
                sb.start()
                if name == "cut off":
                    self.assert_the_cycle_ends_at_the_book(sb, nk, report, good)
                else:
                    self.assert_the_book_alone_is_skipped_and_retried(sb, nk, report, good, catalogue)
                for b in self.BOOKS:
                    self.assertEqual(read_bytes(os.path.join(sb.booksdir, "Serialist",
                                                             b.title + ".epub")), b.content())
                sb.cleanup()

    def assert_the_cycle_ends_at_the_book(self, sb, nk, report, good):
        # The connection broke: the next book would meet it too.
        sb.wait_for_log("^" + report + "$", 15)
        # Fixed while the daemon sleeps after the error.
        self.server.set_routes(good)
        done = [f"Serialist/{b.title}.epub" for b in self.BOOKS[:2]]
        # The report comes before the unwinding that removes the partial
        # file and puts the books fetched before it in place: on a slow
        # machine (or under emulation) that takes some milliseconds.
        recorded = [b.uuid for b in self.BOOKS[:2]]
        fx.wait_until(lambda: sb.book_files() == done and len(sb.downloaded_uuids()) == 2 or None, 2,
                      "partial file removed, the books before it recorded")
        self.assertEqual(sb.book_files(), done, "no partial file anywhere")
        self.assertEqual([str(u) for u in sb.downloaded_uuids()], recorded)
        self.assertIsNone(sb.sync_time())

        # The books before the fault are shown first, then the rest arrive.
        first = nk.expect_refresh(20)
        self.assertEqual(first.new_books, sorted(done))
        second = nk.expect_refresh(20)
        self.assertEqual(second.new_books, [f"Serialist/{b.title}.epub" for b in self.BOOKS[2:]])
        self.assertEqual([str(u) for u in sb.downloaded_uuids()], [b.uuid for b in self.BOOKS])
        self.assertEqual(self.server.targets("/get/"), [b.acquisition() for b in self.BOOKS[:3]]
                         + [b.acquisition() for b in self.BOOKS[2:]])
        self.assertIsNotNone(fx.wait_until(sb.sync_time, 5, "sync time stored"))

    def assert_the_book_alone_is_skipped_and_retried(self, sb, nk, report, good, catalogue):
        # Only this book's answer failed: the others arrive in the same cycle.
        third = self.BOOKS[2]
        first = nk.expect_refresh(20)
        self.assertEqual(first.new_books, sorted(f"Serialist/{b.title}.epub" for b in self.BOOKS if b != third))
        self.assertTrue(any(re.fullmatch(report, m) for m in sb.messages()), sb.log_text())
        # One second short of the catalogue's time while a book waits for its
        # retry: a restart walks again and finds it.
        self.assertEqual(fx.wait_until(sb.sync_time, 5, "sync time stored after a whole walk"),
                         catalogue.updated - 1)
        since = len(self.server.requests())
        sb.restart()
        self.wait_for_roots(len([r for r in self.server.requests()[:since] if r.target == "/opds"]) + 2, 20)
        self.assertIn(catalogue.page_targets()[0], [r.target for r in self.server.requests()[since:]])
        # The failed book alone is asked for again; no walk of the catalogue.
        since = len(self.server.requests())
        self.server.set_routes(good)
        second = nk.expect_refresh(30)
        self.assertEqual(second.new_books, [f"Serialist/{third.title}.epub"])
        later = [r.target for r in self.server.requests()[since:]]
        self.assertEqual([t for t in later if t != "/opds"][:1], [third.acquisition()], later)
        self.assertEqual(sorted(str(u) for u in sb.downloaded_uuids()), sorted(b.uuid for b in self.BOOKS))
        self.assertEqual(fx.wait_until(lambda: sb.sync_time() == catalogue.updated, 5, "the whole time"), True)


class LearnMode(fx.FixtureCase):

    def test_position_learnt_written_back_and_replayed_after_restart(self):
        books = fx.make_books([("First Light", "Early Bird"), ("Second Wind", "Late Owl")])
        # A catalogue time ahead of the reader's clock: it is the catalogue's
        # own time that counts.
        catalogue = fx.Catalogue(books, updated=time.time() + 86400)
        self.serve(catalogue)
        sb = self.sandbox(update={"x": None, "y": None})
        before = read_text(sb.settings_path)
        nk = nickel.Nickel(sb, button=(517, 733))
        sb.start()

        refresh = nk.expect_refresh(30)
        self.assertEqual(nk.errors, [])
        self.assertEqual((refresh.mode, refresh.user_tap), ("learn", (517, 733)))
        self.assertEqual(read_text(sb.settings_path), before + "[update]\r\nx=517\r\ny=733\r\n")
        self.assertEqual(read_text(sb.settings_path + ".bak"), before)
        self.assertEqual(sb.pending_touch_bytes(0.2), b"", "no event of its own in learn mode")
        self.assertEqual(len(sb.downloaded_uuids()), 2)

        # A new book, and a restart: the position comes from the settings.
        later = books + fx.make_books([("Third Time", "Early Bird")], first_number=3)
        self.serve(fx.Catalogue(later[2:] + later[:2], updated=catalogue.updated + 1))
        written = read_text(sb.settings_path)
        sb.restart()
        nk = nickel.Nickel(sb, button=None)
        refresh = nk.expect_refresh(30)
        self.assertEqual(nk.errors, [])
        self.assertEqual(refresh.mode, "replay")
        self.assertEqual((refresh.tap.x, refresh.tap.y, refresh.tap.problems), (517, 733, []))
        self.assertEqual(refresh.new_books, ["Early Bird/Third Time.epub"])
        self.assertEqual(read_text(sb.settings_path), written, "nothing learnt again")
        self.assertEqual(read_text(sb.settings_path + ".bak"), before)


if __name__ == "__main__":
    unittest.main()

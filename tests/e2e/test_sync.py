"""The sync cycle of the real binary against scripted Calibre-shaped feeds.

Run by CTest with TOMEWICK_BINARY set to the built daemon; skipped, with the
reason, when the sandbox cannot run here.
"""

import email.utils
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


class SameSecond(fx.FixtureCase):
    """Books that join the second the catalogue's time already names."""

    def serve_at(self, books, updated, date=None, **catalogue):
        """Serves `books` with the root feed's time `updated` and, when
        given, the root answer's Date `date` (the server's clock)."""
        changes = {}
        if date is not None:
            changes["/opds"] = {"headers": dict(fx.ATOM, Date=email.utils.formatdate(date, usegmt=True)),
                                "body": fx.root_feed(fx.iso(updated))}
        self.serve(fx.Catalogue(books, updated=updated, **catalogue), changes)

    def walks(self, since=0):
        return sum(1 for t in self.server.targets()[since:] if t == fx.NEWEST)

    def test_a_book_added_in_the_second_of_the_stored_time_arrives(self):
        stamp = int(time.time()) - 3600
        early = fx.make_books([("Early", "Same Second")])
        late = fx.make_books([("Late", "Same Second")], first_number=2)
        # The server answers within the second its catalogue names: that
        # second may still bring a book.
        self.serve_at(early, stamp, date=stamp)
        sb = self.sandbox()
        nk = nickel.Nickel(sb)
        sb.start()
        self.assertEqual(nk.expect_refresh(30).new_books, ["Same Second/Early.epub"])
        self.assertEqual(fx.wait_until(sb.sync_time, 10, "sync time stored"), stamp - 1, "not settled yet")

        self.serve_at(late + early, stamp, date=stamp)
        self.assertEqual(nk.expect_refresh(30).new_books, ["Same Second/Late.epub"])

        # Once the server's clock has moved on, one more walk settles the time.
        self.serve_at(late + early, stamp, date=stamp + 60)
        fx.wait_until(lambda: sb.sync_time() == stamp, 10, "the catalogue's time stored")
        since = len(self.server.targets())
        self.wait_for_roots(len([t for t in self.server.targets() if t == "/opds"]) + 3, 20)
        self.assertEqual(set(self.server.targets()[since:]), {"/opds"}, "no walk once settled")
        self.assertEqual([str(u) for u in sb.downloaded_uuids()], [b.uuid for b in early + late])
        self.assertEqual(self.server.targets("/get/"), [b.acquisition() for b in early + late], "each once")

    def test_a_book_listed_before_its_file_is_looked_at_again(self):
        # Newest first: one book whose file is on its way, one that never has
        # one, then a whole one. The server's clock is long past the time.
        stamp = int(time.time()) - 3600
        landing, empty, whole = fx.make_books([("Landing", "Quick"), ("Empty", "Quick"), ("Whole", "Quick")])
        books = [landing._replace(formats=()), empty._replace(formats=()), whole]
        self.serve_at(books, stamp)
        # The sleep after a download leaves time for the file to land.
        sb = self.sandbox(sleep={"aftersuccess": 4, "afteruptodate": 1, "aftererror": 1})
        nk = nickel.Nickel(sb)
        sb.start()
        self.assertEqual(nk.expect_refresh(30).new_books, ["Quick/Whole.epub"])
        self.assertIn("Skipping book 'Landing': no acquisition link", sb.messages())
        self.assertEqual(fx.wait_until(sb.sync_time, 10, "sync time stored"), stamp - 1)
        self.assertEqual(self.walks(), 1)

        self.serve_at([landing] + books[1:], stamp)
        self.assertEqual(nk.expect_refresh(30).new_books, ["Quick/Landing.epub"])
        fx.wait_until(lambda: sb.sync_time() == stamp, 10, "the catalogue's time stored")
        # The book that never has a file costs that one walk more.
        since = len(self.server.targets())
        self.wait_for_roots(len([t for t in self.server.targets() if t == "/opds"]) + 2, 20)
        self.assertEqual(set(self.server.targets()[since:]), {"/opds"})
        self.assertEqual(self.walks(), 2)


class BusyServer(fx.FixtureCase):

    BOOKS = fx.make_books([(f"Tome {n}", "Crowded") for n in range(1, 4)])

    def test_a_429_ends_the_fetching_and_its_retry_after_sets_the_pause(self):
        catalogue = fx.Catalogue(self.BOOKS)
        good = self.serve(catalogue)
        second = self.BOOKS[1].acquisition()
        self.serve(catalogue, {second: dict(good[second], status=429,
                                            headers={"Retry-After": "4", "Content-Type": "text/plain"})})
        sb = self.sandbox()
        nk = nickel.Nickel(sb)
        sb.start()
        # The book before the refusal is placed and shown; the one after it
        # is not asked for.
        first = nk.expect_refresh(30)
        shown = time.monotonic()
        self.assertEqual(first.new_books, ["Crowded/Tome 1.epub"])
        self.assertEqual(self.server.targets("/get/"), [b.acquisition() for b in self.BOOKS[:2]])
        self.server.set_routes(good)
        sb.wait_for_log(r"^The server asked for a pause: next sync in 4 seconds$", 10)

        # aftererror is 1 s: the server's 4 s win.
        _, next_root = self.wait_for_roots(2, 20)
        self.assertGreaterEqual(next_root - shown, 3.5)
        rest = nk.expect_refresh(30)
        self.assertEqual(rest.new_books, ["Crowded/Tome 2.epub", "Crowded/Tome 3.epub"])
        self.assertEqual(self.server.targets("/get/"),
                         [b.acquisition() for b in self.BOOKS[:2]] + [b.acquisition() for b in self.BOOKS[1:]])
        self.assertEqual([str(u) for u in sb.downloaded_uuids()], [b.uuid for b in self.BOOKS])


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

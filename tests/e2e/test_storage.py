"""The reader's storage under the daemon: unmounted in the middle of a sync,
full, FAT's names, and a kill at every step of a book's way to it.

The storage is a real tmpfs bound onto the books folder inside the
sandbox's mount namespace, unmounted and mounted again with nsenter; a kill
is a real SIGKILL that strace delivers at the entry of one system call on
one file; FAT is a real FAT file system (an image, mounted with fusefat, or
written with mtools).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import nickel
import opds_fixture as fx
from sandbox import files_under, strace_kill

UNMOUNTED = (r"^Error: (.*) is not on the storage it was on at start-up \(unmounted\?\); "
             r"nothing written there until it is back$")


def slow_files(catalogue, folder):
    """Route changes that serve each book's file 0.3 s late, so that a sync
    is still on its way when a test acts."""
    return {target: dict(route, delay=0.3)
            for target, route in catalogue.routes(folder).items() if target.startswith("/get/")}


class Unmounted(fx.FixtureCase):

    BOOKS = fx.make_books([(f"Volume {n}", f"Writer {n % 3}") for n in range(8)])

    def test_nothing_lands_below_the_mount_point_and_the_rest_follows_once_it_is_back(self):
        # Each book takes a moment, so the storage goes while the sync runs.
        catalogue = fx.Catalogue(self.BOOKS, page_size=4)
        self.serve(catalogue, slow_files(catalogue, self.server.folder))
        sb = self.sandbox(options={"storage": "4m"})
        sb.start()
        sb.wait_for_stdout(3, 30)
        sb.unmount_storage()
        line, match = sb.wait_for_log(UNMOUNTED, 30)
        self.assertEqual(match.group(1), sb.booksdir)
        recorded = sb.downloaded_uuids()
        self.assertLess(len(recorded), len(self.BOOKS))
        self.assertEqual(os.listdir(sb.booksdir), [], "nothing below the mount point")

        # Cycles while it is away write nothing either.
        sb.wait_for_log(UNMOUNTED, 30, start=line + 1)
        self.assertEqual(os.listdir(sb.booksdir), [])
        self.assertEqual(sb.downloaded_uuids(), recorded)

        sb.mount_storage()
        fx.wait_until(lambda: len(sb.downloaded_uuids()) >= len(self.BOOKS), 60, "every book recorded")
        self.assertEqual(sorted(str(u) for u in sb.downloaded_uuids()), sorted(b.uuid for b in self.BOOKS),
                         "each book recorded once")
        expected = sorted(f"{b.author}/{b.title}.epub" for b in self.BOOKS)
        fx.wait_until(lambda: files_under(sb.storage_path()) == expected, 10, "every book on the storage once")
        for book in self.BOOKS:
            with open(sb.storage_path(book.author, f"{book.title}.epub"), "rb") as f:
                self.assertEqual(f.read(), book.content(), book.title)
        self.assertEqual(os.listdir(sb.booksdir), [])
        self.assertTrue(sb.running())


def refusal(title):
    """A book refused for want of room: (at least) the size, the free space."""
    return (rf"^Not enough room for book '{re.escape(title)}': it needs (at least )?([\d.]+ [kMG]B), "
            r"([\d.]+ [kMG]B) free \(([\d.]+ [kMG]B) kept free for Nickel\)$")


def fill(folder, name="filler"):
    """Fills the storage under `folder` to its last byte."""
    block = b"\0" * 4096
    with open(os.path.join(folder, name), "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass


class NoRoom(fx.FixtureCase):
    """A real tmpfs of 1 MB with 100 kB kept free: a book that does not fit
    waits, named once a cycle and not fetched, while the others arrive, and
    follows once there is room."""

    KB = 1024
    BOOKS = [fx.Book(1, "Small One", "Writer", fx.make_books([("", "")], 1)[0].uuid, size=100 * KB),
             fx.Book(2, "Too Big", "Writer", fx.make_books([("", "")], 2)[0].uuid, size=2048 * KB),
             fx.Book(3, "Small Two", "Writer", fx.make_books([("", "")], 3)[0].uuid, size=100 * KB)]

    def test_a_book_too_large_waits_and_the_others_arrive(self):
        small = sorted(b.uuid for b in self.BOOKS if b.size < 1024 * self.KB)
        # Calibre gives each file's size in the feed; another server only in
        # its answer, which is then asked for once.
        for how, asked in (("length in the feed", 0), ("Content-Length alone", 1)):
            with self.subTest(how=how):
                self.serve(fx.Catalogue(self.BOOKS, lengths=how == "length in the feed"))
                self.server.forget_requests()
                sb = self.sandbox(options={"storage": "1m"}, paths={"keepfree": 100})
                sb.start()
                line, match = sb.wait_for_log(refusal("Too Big"), 30)
                self.assertEqual(match.group(1), None, "the size is known")
                self.assertEqual(match.group(2), "2.0 MB")
                self.assertEqual(match.group(4), "100 kB")
                fx.wait_until(lambda: sorted(str(u) for u in sb.downloaded_uuids()) == small, 30,
                              "the two small books")

                # Cycles go on: one line each, the book never fetched.
                roots = self.server.targets().count("/opds")
                self.wait_for_roots(roots + 3, 30)
                refusals = [m for m in sb.messages() if re.search(refusal("Too Big"), m)]
                roots = self.server.targets().count("/opds")
                self.assertIn(len(refusals), (roots - 1, roots), "named once a cycle")
                self.assertEqual(len(self.server.targets("/get/epub/2/")), asked)
                self.assertEqual(sorted(os.listdir(sb.storage_path("Writer"))), ["Small One.epub", "Small Two.epub"])

                # Room made (the storage grows): it arrives.
                sb._in_namespace("mount", "-o", "remount,size=4m", os.path.join(sb.root, "ns", "storage"))
                fx.wait_until(lambda: len(sb.downloaded_uuids()) == 3, 30, "the large book")
                with open(sb.storage_path("Writer", "Too Big.epub"), "rb") as f:
                    self.assertEqual(f.read(), self.BOOKS[1].content())
                self.assertEqual(len(self.server.targets("/get/epub/2/")), asked + 1)
                self.assertTrue(sb.running())
                sb.cleanup()

    def test_a_storage_filled_during_a_transfer_costs_that_book_alone(self):
        books = [fx.Book(1, "Filled", "Writer", self.BOOKS[0].uuid, size=300 * self.KB),
                 fx.Book(2, "Next", "Writer", self.BOOKS[2].uuid, size=100 * self.KB)]
        catalogue = fx.Catalogue(books)
        routes = catalogue.routes(self.server.folder)
        slow = dict(routes["/get/epub/1/library"], drip={"bytes": 16384, "interval": 0.1})
        self.serve(catalogue, {"/get/epub/1/library": slow})
        sb = self.sandbox(options={"storage": "1m"})
        sb.start()
        temporary = sb.storage_path("Writer", ".Filled.epub.part")
        fx.wait_until(lambda: os.path.exists(temporary) and os.path.getsize(temporary) > 0, 30, "the transfer")
        fill(sb.storage_path())
        line, match = sb.wait_for_log(refusal("Filled"), 30)
        self.assertEqual(match.group(2), "300 kB", "its Content-Length")
        # The next book is tried, and does not fit either.
        sb.wait_for_log(refusal("Next"), 30, start=line)
        self.assertEqual(os.listdir(sb.storage_path("Writer")), [], "no temporary left")
        self.assertEqual(sb.downloaded_uuids(), [])

        os.unlink(sb.storage_path("filler"))
        fx.wait_until(lambda: len(sb.downloaded_uuids()) == 2, 30, "both books once there is room")
        for book in books:
            with open(sb.storage_path("Writer", f"{book.title}.epub"), "rb") as f:
                self.assertEqual(f.read(), book.content(), book.title)
        self.assertTrue(sb.running())


class KilledOnTheWay(fx.FixtureCase):
    """A kill at each step of a batch's way (a temporary written, the
    temporaries flushed, some or all renamed, recorded), then a restart:
    every book on the reader once, recorded once, nothing left behind."""

    BOOKS = fx.make_books([("First", "Writer"), ("Second", "Writer"), ("Third", "Writer")])

    @classmethod
    def setUpClass(cls):
        if shutil.which("strace") is None:
            raise unittest.SkipTest("strace is not installed")
        super().setUpClass()

    # Each step: the wrapper's system calls and file, and the books in place
    # and recorded at the kill. The three books are one batch; the records
    # file is opened and closed at start-up, before the first fetch, and
    # once for the batch.
    STEPS = {
        "temporary written": ("write", ".Second.epub.part", 1, [], 0),
        "flushed, before the renames": ("rename,renameat,renameat2", ".First.epub.part", 1, [], 0),
        "second renamed, before the records": ("rename,renameat,renameat2", ".Third.epub.part", 1,
                                               ["First", "Second"], 0),
        "renamed, before the records": ("open,openat", None, 3, ["First", "Second", "Third"], 0),
        "recorded": ("close", None, 3, ["First", "Second", "Third"], 3),
    }

    def test_a_restart_after_a_kill_at_each_step_leaves_every_book_once(self):
        self.serve(fx.Catalogue(self.BOOKS))
        expected = sorted(f"Writer/{b.title}.epub" for b in self.BOOKS)
        for step, (calls, temporary, when, placed, recorded) in self.STEPS.items():
            with self.subTest(step=step):
                sb = self.sandbox()
                path = os.path.join(sb.booksdir, "Writer", temporary) if temporary else sb.downloadedbooksfile
                sb.wrapper = strace_kill(path, calls, when)
                sb.start()
                status = sb.wait_for_exit(30)
                self.assertIsNotNone(status, "killed on the way")
                self.assertNotEqual(status, 0)
                self.assertEqual([f for f in sb.book_files() if not os.path.basename(f).startswith(".")],
                                 [f"Writer/{title}.epub" for title in placed], "in place at the kill")
                self.assertEqual(len(sb.downloaded_uuids()), recorded, "recorded at the kill")

                sb.wrapper = []
                sb.restart()
                fx.wait_until(lambda: len(sb.downloaded_uuids()) >= 3 and sb.sync_time() is not None, 30,
                              "the restart's sync")
                self.assertEqual(sb.book_files(), expected, "each book once, no temporary left")
                self.assertEqual(sorted(str(u) for u in sb.downloaded_uuids()),
                                 sorted(b.uuid for b in self.BOOKS))
                for book in self.BOOKS:
                    with open(os.path.join(sb.booksdir, "Writer", f"{book.title}.epub"), "rb") as f:
                        self.assertEqual(f.read(), book.content())
                sb.cleanup()


class KilledAroundTheRecords(fx.FixtureCase):
    """A kill just after a batch's records are written, or while the refresh
    it owes is being written down: the restart leaves no temporary in the
    state folder and refreshes the library."""

    BOOKS = KilledOnTheWay.BOOKS

    @classmethod
    def setUpClass(cls):
        if shutil.which("strace") is None:
            raise unittest.SkipTest("strace is not installed")
        super().setUpClass()

    def test_the_restart_refreshes_and_leaves_no_temporary(self):
        self.serve(fx.Catalogue(self.BOOKS))
        expected = sorted(f"Writer/{b.title}.epub" for b in self.BOOKS)
        # The file, the calls and which of them; the books recorded at the kill.
        cases = {
            "records written": (lambda sb: sb.downloadedbooksfile, "close", 3, 3),
            "marker being replaced": (lambda sb: sb.timestampfile + ".refresh.tmp", "write", 1, 0),
        }
        for case, (path, calls, when, recorded) in cases.items():
            with self.subTest(case=case):
                sb = self.sandbox()
                leftover = sb.timestampfile + ".refresh.tmp"
                sb.wrapper = strace_kill(path(sb), calls, when)
                sb.start()
                self.assertIsNotNone(sb.wait_for_exit(30), "killed on the way")
                self.assertIsNone(sb.read_notice(0.2), "no refresh before the kill")
                self.assertEqual(len(sb.downloaded_uuids()), recorded)
                self.assertEqual(os.path.exists(leftover), recorded == 0)

                # Start-up alone (the network is down) removes the leftover.
                sb.wrapper = []
                sb.set_network("down\n")
                sb.restart()
                fx.wait_until(lambda: not os.path.exists(leftover), 10, "the leftover removed at start-up")
                sb.set_network("up\n")
                nk = nickel.Nickel(sb)
                nk.expect_refresh(30)
                self.assertEqual(nk.errors, [])
                fx.wait_until(lambda: len(sb.downloaded_uuids()) >= 3 and sb.sync_time() is not None, 30,
                              "the restart's sync")
                self.assertEqual(sb.book_files(), expected, "each book once, no temporary left")
                self.assertEqual(sorted(os.listdir(sb.statedir)), ["downloaded", "lastupdated", "metadata.calibre"])
                sb.cleanup()


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=60, **kwargs)


class FatNames(fx.FixtureCase):
    """Names made from catalogue text that FAT holds as they are and Nickel
    does not hide."""

    @classmethod
    def setUpClass(cls):
        for tool in ("mkfs.vfat", "mcopy", "fusefat", "fusermount"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        super().setUpClass()

    def fat_image(self, size_mb=16):
        folder = tempfile.mkdtemp(prefix="tomewick-fat-", dir=self.work)
        image = os.path.join(folder, "fat.img")
        with open(image, "wb") as f:
            f.truncate(size_mb * 1024 * 1024)
        run("mkfs.vfat", "-F", "16", image)
        return image

    def test_every_name_survives_a_copy_onto_fat(self):
        books = fx.make_books([
            ("Volume 1", "..."),
            ("Volume 2", "Smith Jr. "),
            ("Notes", ".kobo"),
            (".hidden", "  Ann Leckie  "),
            ("Ends in a dot.", "Jean-Luc Écrivain"),
            ("Broken", "BAD-AUTHOR"),
        ])
        catalogue = fx.Catalogue(books)
        routes = catalogue.routes(self.server.folder)
        # libxml2's push parser lets overlong forms of characters through
        # inside CDATA (here DEL and "A").
        (page,) = catalogue.page_targets()
        body = routes[page]["body"].encode().replace(b"BAD-AUTHOR", b"<![CDATA[Bad\xc1\xbfName\xe0\x81\x81]]>")
        with open(os.path.join(self.server.folder, "page.xml"), "wb") as f:
            f.write(body)
        routes[page] = {"headers": fx.ATOM, "body_file": "page.xml"}
        self.server.set_routes(routes)

        sb = self.sandbox()
        sb.start()
        fx.wait_until(lambda: len(sb.downloaded_uuids()) >= len(books), 30, "every book recorded")
        names = sb.book_files()
        self.assertEqual(names, sorted(["_/Volume 1.epub", "Smith Jr/Volume 2.epub", "_kobo/Notes.epub",
                                        "Ann Leckie/_hidden.epub", "Jean-Luc Écrivain/Ends in a dot..epub",
                                        "Bad__Name___/Broken.epub"]))

        image = self.fat_image()
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
        for folder in sorted(os.listdir(sb.booksdir)):
            run("mcopy", "-s", "-i", image, os.path.join(sb.booksdir, folder), "::", env=env)
        back = tempfile.mkdtemp(prefix="tomewick-fat-back-", dir=self.work)
        run("mcopy", "-s", "-i", image, "::*", back, env=env)
        self.assertEqual(files_under(back), names, "FAT holds each name as it is")

    def test_names_that_differ_only_in_case_are_one_name_on_fat(self):
        image = self.fat_image()
        # 16 MB: less than what is kept free for Nickel by default.
        sb = self.sandbox(paths={"keepfree": 0})
        mount = subprocess.run(["fusefat", "-o", "rw+", image, sb.booksdir], capture_output=True, timeout=30)
        if mount.returncode != 0:
            self.skipTest(f"fusefat cannot mount here: {mount.stderr.decode(errors='replace')}")
        self.addCleanup(subprocess.run, ["fusermount", "-u", sb.booksdir], capture_output=True, timeout=30)

        books = fx.make_books([("Same Title", "Twin"), ("SAME TITLE", "TWIN"), ("same title", "twin")])
        catalogue = fx.Catalogue(books)
        # The third is the first one's file again: already there, whatever its case.
        self.serve(catalogue, {"/get/epub/3/library": dict(catalogue.routes(self.server.folder)
                                                            ["/get/epub/1/library"])})
        sb.start()
        fx.wait_until(lambda: len(sb.downloaded_uuids()) >= 3 and sb.sync_time() is not None, 30, "the sync")
        self.assertEqual(sb.book_files(), ["Twin/SAME TITLE (2).epub", "Twin/Same Title.epub"])
        with open(os.path.join(sb.booksdir, "Twin", "Same Title.epub"), "rb") as f:
            self.assertEqual(f.read(), books[0].content())
        with open(os.path.join(sb.booksdir, "Twin", "SAME TITLE (2).epub"), "rb") as f:
            self.assertEqual(f.read(), books[1].content())


if __name__ == "__main__":
    unittest.main()


class StorageLog(fx.FixtureCase):
    """The log on the storage that the start script names: the daemon appends
    its own lines there while the storage is mounted, and none while it is
    away."""

    BOOKS = fx.make_books([(f"Entry {n}", "Diarist") for n in range(6)])

    def test_the_lines_while_the_storage_is_there_and_none_while_it_is_away(self):
        catalogue = fx.Catalogue(self.BOOKS, page_size=3)
        self.serve(catalogue, slow_files(catalogue, self.server.folder))
        sb = self.sandbox(options={"storage": "4m"})
        sb.env["TOMEWICK_LOG"] = os.path.join(sb.booksdir, ".adds", "tomewick", "tomewick.log")
        sb.env["TOMEWICK_LOG_STORAGE"] = sb.booksdir
        sb.start()
        sb.wait_for_stdout(2, 30)
        before = sb.mark()
        sb.unmount_storage()
        away, _ = sb.wait_for_log(UNMOUNTED, 30)
        self.assertEqual(os.listdir(sb.booksdir), [], "nothing below the mount point")
        sb.mount_storage()
        fx.wait_until(lambda: len(sb.downloaded_uuids()) >= len(self.BOOKS), 60, "every book recorded")
        last = sb.stdout_lines[-1]

        log = sb.storage_path(".adds", "tomewick", "tomewick.log")

        def lines():
            with open(log, errors="replace") as f:
                return f.read().split("\n")

        fx.wait_until(lambda: last in lines(), 10, "the last download's line in the log")
        written = lines()
        self.assertEqual(written[-1], "", "whole lines")
        said = set(sb.stderr_lines) | set(sb.stdout_lines)
        self.assertEqual([line for line in written[:-1] if line not in said], [], "only the daemon's lines")
        # Everything before the storage went, in its order (a report that ends
        # in a line feed leaves an empty line: not told apart here).
        earlier = [line for line in sb.stderr_lines[:before] if line]
        self.assertEqual([line for line in written if line in set(earlier)], earlier)
        self.assertNotIn(sb.stderr_lines[away], written, "a line of the time away")
        for fd in os.listdir(f"/proc/{sb.pid}/fd"):
            target = os.readlink(f"/proc/{sb.pid}/fd/{fd}")
            self.assertFalse(target.endswith("tomewick.log"), "the log is held open")

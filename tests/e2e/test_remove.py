"""Books leave the reader when they leave the catalogue ([sync] remove = yes):
the real binary on scripted Calibre-shaped feeds, the real dbus-send on a
private bus with a stand-in NickelDBus for the open view. Above all the
faults that must keep every book: a walk that did not see the whole
catalogue, another server or library, a file changed on the reader, the open
book, a mass removal."""

import os
import shutil
import time
import unittest

import opds_fixture as fx
from sandbox import strace_kill
from test_dbus import DbusCase

INSTANCE = "5a1c8e07-8f0d-4c43-9d6e-6f1b0c2a9e11"
BOOKS = fx.make_books([("Stays", "Keeper"), ("Leaves", "Leaver"), ("Also Stays", "Keeper")])
FILES = ["Keeper/Also Stays.epub", "Keeper/Stays.epub", "Leaver/Leaves.epub"]
LEAVES = "Leaver/Leaves.epub"
REMOVED = r"^Removed .*/Leaver/Leaves\.epub: it left the catalogue$"


def state_lines(sb):
    with open(sb.downloadedbooksfile + ".placed") as f:
        return f.read().splitlines()


def records(sb, kind):
    return [line.split("\t") for line in state_lines(sb) if line.startswith(kind + "\t")]


class RemoveCase(DbusCase):

    def setUp(self):
        super().setUp()
        self.updated = int(time.time()) - 3600

    def library(self, books, instance=INSTANCE, page_size=10, changes=None):
        """Serves `books` as a catalogue changed a minute after the last one,
        every feed with the instance header; `changes(targets)` gives routes
        to replace by page number."""
        self.updated += 60
        catalogue = fx.Catalogue(books, page_size=page_size, updated=self.updated)
        routes = catalogue.routes(self.server.folder)
        for route in routes.values():
            if route.get("headers") == fx.ATOM and instance is not None:
                route["headers"] = dict(fx.ATOM, **{"Calibre-Instance-Id": instance})
        targets = catalogue.page_targets()
        for at, change in (changes(targets) if changes else {}).items():
            routes[targets[at]] = dict(routes[targets[at]], **change)
        self.server.set_routes(routes)
        return catalogue

    def placed(self, books=BOOKS, files=FILES, view="HomeView", **sync):
        """The books placed by a daemon with removal on; returns (sandbox, stand-in)."""
        self.library(books, page_size=1)
        service = self.standin(view=view)
        sb = self.on_bus(sync=dict({"remove": "yes"}, **sync)).start()
        service.wait_for_call("pfmRescanBooks", 30)
        self.assertEqual(sb.book_files(), sorted(files))
        self.assertEqual(len(records(sb, "book")), len(books))
        return sb, service

    def roots_after(self, count):
        """Waits for `count` more cycles (root feed requests)."""
        self.server.forget_requests()
        self.wait_for_roots(count, 30)


class Removal(RemoveCase):

    def test_a_book_gone_from_two_walks_leaves_with_its_folder_and_comes_back(self):
        sb, service = self.placed()
        self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1)
        sb.wait_for_log(REMOVED, 30)
        self.assertEqual(sb.book_files(), ["Keeper/Also Stays.epub", "Keeper/Stays.epub"])
        # The folder goes right after the line that names its last book.
        fx.wait_until(lambda: not os.path.exists(os.path.join(sb.booksdir, "Leaver")), 10, "the emptied folder gone")
        service.wait_for_call("pfmRescanBooks", 20, count=2)
        service.wait_for_call("mwcToast", 10, count=2)
        self.assertEqual(service.toasts()[-1], ("tomewick: 1 book removed", ""))
        self.assertEqual([r[1] for r in records(sb, "removed")], [BOOKS[1].uuid])
        self.assertNotIn(BOOKS[1].uuid, [r[1] for r in records(sb, "book")])
        # Two walks saw it missing: the removal came after the second.
        walks = [t for t in self.server.targets() if t.startswith(fx.NEWEST)]
        self.assertGreaterEqual(len(walks), 4)

        # Back in the set: fetched again, recorded again.
        self.library(BOOKS, page_size=1)
        service.wait_for_call("pfmRescanBooks", 30, count=3)
        self.assertEqual(sb.book_files(), sorted(FILES))
        self.assertEqual(records(sb, "removed"), [])
        self.assertIn(BOOKS[1].uuid, [r[1] for r in records(sb, "book")])

    def test_off_nothing_is_removed_nor_recorded(self):
        self.library(BOOKS)
        sb = self.sandbox().start()
        sb.wait_for_stdout(3, 30)
        self.library(BOOKS[:1])
        self.roots_after(4)
        self.assertEqual(sb.book_files(), sorted(FILES))
        self.assertFalse(os.path.exists(sb.downloadedbooksfile + ".placed"))

    def test_a_book_the_owner_deleted_stays_deleted(self):
        sb, _ = self.placed()
        os.unlink(os.path.join(sb.booksdir, LEAVES))
        self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1)
        sb.wait_for_log(r"Leaves\.epub is gone from the reader already$", 30)
        self.library(BOOKS, page_size=1)
        self.roots_after(3)
        self.assertNotIn(LEAVES, sb.book_files(), "never fetched again")
        self.assertEqual(records(sb, "removed"), [])


class EveryDoubtKeepsTheBook(RemoveCase):
    """After each fault, several cycles later the book is still there."""

    def assertKept(self, sb, why=None):
        if why:
            sb.wait_for_log(why, 30)
        self.roots_after(4)
        self.assertIn(LEAVES, sb.book_files())
        self.assertEqual([m for m in sb.messages() if m.startswith("Removed")], [])
        self.assertEqual(records(sb, "removed"), [])

    def test_a_walk_that_did_not_see_the_whole_catalogue(self):
        failing = {
            "a page failing in the middle": lambda t: {1: {"status": 500, "body": "down"}},
            "a 404 first page": lambda t: {0: {"status": 404, "body": "No books found"}},
            "a page that is not well-formed": lambda t: {1: {"body": fx.FEED_OPEN + "  <entry><title>cut"}},
        }
        for name, changes in failing.items():
            with self.subTest(name):
                sb, service = self.placed()
                self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1, changes=changes)
                self.assertKept(sb)
                sb.stop()
                service.stop()

    def test_another_calibre_installation(self):
        sb, _ = self.placed()
        self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1,
                     instance="00000000-1111-4222-8333-444444444444")
        self.assertKept(sb, r"Leaves\.epub stays: placed from another Calibre installation")

    def test_another_library(self):
        sb, _ = self.placed()
        others = [b._replace(href=f"/get/epub/{b.number}/other") for b in BOOKS if b.title != "Leaves"]
        self.library(others, page_size=1)
        self.assertKept(sb, r"Leaves\.epub stays: placed from library library, the catalogue is of other$")

    def test_a_file_changed_on_the_reader(self):
        sb, _ = self.placed()
        with open(os.path.join(sb.booksdir, LEAVES), "ab") as f:
            f.write(b"the owner's edit")
        self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1)
        self.assertKept(sb, r"Leaves\.epub stays: it is not the file that was placed")

    def test_the_open_book_then_closed(self):
        sb, service = self.placed()
        service.set(view="ReadingView")
        self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1)
        self.assertKept(sb, r"^1 books left the catalogue; they stay while a book is open on the reader$")
        service.set(view="HomeView")
        sb.wait_for_log(REMOVED, 30)

    def test_a_mass_removal_above_the_limit_asks_for_the_setting(self):
        many = fx.make_books([(f"Book {n}", "Many") for n in range(7)])
        sb, service = self.placed(many, [f"Many/Book {n}.epub" for n in range(7)])
        self.library(many[:1], page_size=1)
        sb.wait_for_log(r"^Error: 6 books left the catalogue, more than the 5 one walk may remove: "
                                  r"none removed; to allow it, set 'removelimit' in section '\[sync\]' of the "
                                  r"config file to 6 or more$", 30)
        service.wait_for_call("mwcToast", 10, count=2)
        self.assertIn(("tomewick: 6 books left the library",
                       "None removed: more than 5. Set [sync] removelimit to allow it."), service.toasts())
        # Three more walks (the catalogue moved each time): asked again by
        # each, told once, and no failing sync.
        for _ in range(3):
            self.server.forget_requests()
            self.library(many[:1], page_size=1)
            fx.wait_until(lambda: any(t.startswith(fx.NEWEST) for t in self.server.targets()), 30, "a walk")
        self.roots_after(3)
        self.assertEqual(len(sb.book_files()), 7, "nothing removed")
        self.assertEqual(len([m for m in sb.messages() if "more than the 5 one walk may remove" in m]), 1)
        toasts = service.toasts()
        self.assertEqual(len([t for t in toasts if "left the library" in t[0]]), 1)
        self.assertEqual([t for t in toasts if "left the library" not in t[0] and not t[0].endswith(" new books")], [],
                         "no toast of failing syncs")
        self.assertTrue(all(int(r[4]) >= 5 for r in records(sb, "book") if r[1] != many[0].uuid),
                        "each walk counted them")

        settings = sb.default_settings({"calibre": {"url": self.server.url + "/"},
                                        "sleep": {"aftererror": 1, "aftersuccess": 1, "afteruptodate": 1},
                                        "sync": {"remove": "yes", "removelimit": 6}})
        sb.write_settings(settings)
        sb.restart()
        sb.wait_for_stdout(0, 1)
        deadline = time.monotonic() + 30
        while len(sb.book_files()) > 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(sb.book_files(), ["Many/Book 0.epub"])


class Interrupted(RemoveCase):

    def test_a_kill_in_the_middle_leaves_each_book_whole_or_gone(self):
        # A kill after the intent was written: one book was unlinked, the
        # other not yet. The restart finishes the first and keeps the second.
        sb, _ = self.placed()
        sb.stop()
        lines = state_lines(sb)
        marked = []
        for line in lines:
            fields = line.split("\t")
            if fields[0] == "book" and fields[1] in (BOOKS[0].uuid, BOOKS[1].uuid):
                fields[5] = "1"
            marked.append("\t".join(fields))
        with open(sb.downloadedbooksfile + ".placed", "w") as f:
            f.write("\n".join(marked) + "\n")
        os.unlink(os.path.join(sb.booksdir, LEAVES))
        self.library([b for b in BOOKS if b.title != "Leaves"], page_size=1)
        sb.restart()
        sb.wait_for_log(r"^Finished the removal of .*Leaves\.epub, interrupted before$", 30)
        sb.wait_for_log(r"^Rolled back the removal of .*/Keeper/Stays\.epub, interrupted before: the file is whole$", 30)
        self.assertEqual(sb.book_files(), ["Keeper/Also Stays.epub", "Keeper/Stays.epub"])
        fx.wait_until(lambda: not os.path.exists(os.path.join(sb.booksdir, "Leaver")), 10, "the emptied folder gone")
        self.roots_after(1)
        self.assertEqual([r[1] for r in records(sb, "removed")], [BOOKS[1].uuid])
        kept = {r[1]: r for r in records(sb, "book")}
        self.assertEqual(sorted(kept), sorted([BOOKS[0].uuid, BOOKS[2].uuid]))
        self.assertEqual(kept[BOOKS[0].uuid][5], "0")
        self.roots_after(3)
        self.assertEqual(sb.book_files(), ["Keeper/Also Stays.epub", "Keeper/Stays.epub"])


class KilledWhileRemoving(RemoveCase):

    @classmethod
    def setUpClass(cls):
        if shutil.which("strace") is None:
            raise unittest.SkipTest("strace is not installed")
        super().setUpClass()

    def test_a_real_kill_at_an_unlink_leaves_the_records_true(self):
        books = fx.make_books([("Stays", "Keeper"), ("One", "Leaver"), ("Two", "Leaver"), ("Three", "Leaver")])
        sb, _ = self.placed(books, ["Keeper/Stays.epub"] + [f"Leaver/{t}.epub" for t in ("One", "Two", "Three")])
        leaving = {b.uuid: f"Leaver/{b.title}.epub" for b in books[1:]}
        target = os.path.join(sb.booksdir, "Leaver", "Two.epub")
        sb.stop()
        # A kill at the entry of the unlink of one of them: the intent is on
        # disk, the books before it are gone, it and those after are whole.
        sb.wrapper = strace_kill(target, "unlink,unlinkat")
        self.library(books[:1], page_size=1)
        sb.restart()
        self.assertIsNotNone(sb.wait_for_exit(30), "killed at the unlink")
        self.assertTrue(os.path.exists(target))
        self.assertEqual(sorted(r[1] for r in records(sb, "book") if r[5] == "1"), sorted(leaving))

        sb.wrapper = []
        sb.restart()
        sb.wait_for_log(r"^Rolled back the removal of .*/Leaver/Two\.epub, interrupted before: the file is whole$", 30)
        deadline = time.monotonic() + 30
        while sb.book_files() != ["Keeper/Stays.epub"] and time.monotonic() < deadline:
            time.sleep(0.2)
        self.roots_after(1)
        self.assertEqual(sb.book_files(), ["Keeper/Stays.epub"], "removed after the restart's two walks")
        fx.wait_until(lambda: not os.path.exists(os.path.join(sb.booksdir, "Leaver")), 10, "the emptied folder gone")
        self.assertEqual(sorted(r[1] for r in records(sb, "removed")), sorted(leaving))
        self.assertEqual([r[1] for r in records(sb, "book")], [books[0].uuid])


if __name__ == "__main__":
    unittest.main()

"""Books leave the reader when they leave a part of the library ([calibre]
only with [sync] remove = yes), against a real Calibre content server: a tag,
a saved search and a virtual library, changed with calibredb while the server
runs. The open book is asked of a NickelDBus stand-in on a private bus
(without NickelDBus nothing is removed)."""

import os
import re
import shutil
import tempfile
import unittest

import calibre_case
import nickeldbus_standin as ndb
import sandbox
from waiting import wait_until

SYNC_TIMEOUT = 120

BOOKS = [("Stays", "Tag Keeper"), ("Leaves", "Tag Leaver"), ("Joins", "Tag Joiner"), ("Also Stays", "Tag Keeper"),
         ("Shelved", "Shelf Keeper"), ("Unshelved", "Shelf Leaver"), ("Deleted", "Shelf Leaver"),
         ("In the Part", "Part Keeper"), ("Out of the Part", "Part Leaver"), ("Into the Part", "Part Joiner")]
TAGS = {0: "kobo", 1: "kobo", 3: "kobo", 4: "shelf", 5: "shelf", 6: "shelf", 7: "part", 8: "part"}


def file_of(index):
    title, author = BOOKS[index]
    return f"{author}/{title}.epub"


class CalibreRemoval(calibre_case.CalibreCase):
    """Each test changes the books of its own tag only."""

    library = BOOKS
    page_size = 2

    @classmethod
    def setUpClass(cls):
        reason = ndb.missing()
        if reason:
            raise unittest.SkipTest(reason)
        super().setUpClass()

    @classmethod
    def prepare_library(cls):
        for index, tags in TAGS.items():
            cls.server.set_tags(cls.ids[index], tags)
        cls.server.add_saved_search("On the shelf", 'tags:"=shelf"')
        cls.server.set_virtual_library("Kobo", 'tags:"=part"')

    def reader(self, only, remove="yes"):
        """A started daemon syncing `only`, with NickelDBus on a bus of its own."""
        # Short: a socket's path has room for 107 bytes.
        os.makedirs(sandbox.DEFAULT_BASE, exist_ok=True)
        folder = tempfile.mkdtemp(prefix="bus-", dir=sandbox.DEFAULT_BASE)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        bus = ndb.PrivateBus(folder)
        self.addCleanup(bus.stop)
        service = ndb.StandIn(bus, os.path.join(folder, "standin"))
        self.addCleanup(service.stop)
        sb = self.sandbox(env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address},
                          calibre={"url": self.server.url + "?library_id=library", "only": only},
                          sleep={"aftererror": 1, "aftersuccess": 1, "afteruptodate": 1},
                          sync={"remove": remove})
        sb.start()
        return sb

    def expect_files(self, sb, indices, what):
        wanted = sorted(file_of(i) for i in indices)
        wait_until(lambda: sb.book_files() == wanted, SYNC_TIMEOUT, what)

    def expect_removed(self, sb, indices):
        """Each book's line, and its author folder gone once emptied."""
        for i in indices:
            sb.wait_for_log(rf"^Removed .*/{re.escape(file_of(i))}: it left the catalogue$", SYNC_TIMEOUT)
        for folder in {os.path.dirname(file_of(i)) for i in indices}:
            wait_until(lambda: not os.path.exists(os.path.join(sb.booksdir, folder)), 10, f"{folder} gone")

    def set_tags(self, index, tags):
        self.server.set_tags(self.ids[index], tags)

    def test_a_tag_with_removal_on_and_off(self):
        on = self.reader('tags:"=kobo"')
        off = self.reader('tags:"=kobo"', remove="no")
        for sb in (on, off):
            self.expect_files(sb, [0, 1, 3], "the tagged books")
        self.set_tags(1, "")
        self.set_tags(2, "kobo")
        self.expect_files(on, [0, 2, 3], "the book that joined, without the one that left")
        self.expect_removed(on, [1])
        self.expect_files(off, [0, 1, 2, 3], "the book that joined, beside the one that left")

        # Back in the tag: fetched again by the daemon that removed it.
        self.set_tags(1, "kobo")
        self.expect_files(on, [0, 1, 2, 3], "the book that came back")
        self.assertEqual(len([m for m in on.messages() if m.startswith("Downloading ") and "Leaves" in m]), 2)
        with open(on.downloadedbooksfile + ".placed") as f:
            kinds = [line.split("\t")[0] for line in f.read().splitlines()]
        self.assertEqual((kinds.count("book"), kinds.count("removed")), (4, 0), "recorded again, as placed")
        self.assertEqual([m for m in off.messages() if m.startswith("Removed ")], [])
        self.assertFalse(os.path.exists(off.downloadedbooksfile + ".placed"))

    def test_a_saved_search_with_removal(self):
        sb = self.reader('search:"On the shelf"')
        self.expect_files(sb, [4, 5, 6], "the saved search's books")
        # One book leaves the tag, one leaves the library.
        self.set_tags(5, "")
        self.server.remove_books([self.ids[6]])
        self.expect_removed(sb, [5, 6])
        self.assertEqual(sb.book_files(), [file_of(4)])

    def test_a_virtual_library_with_removal(self):
        sb = self.reader('vl:"Kobo"')
        self.expect_files(sb, [7, 8], "the virtual library's books")
        self.set_tags(8, "")
        self.set_tags(9, "part")
        self.expect_files(sb, [7, 9], "the book that joined, without the one that left")
        self.expect_removed(sb, [8])


if __name__ == "__main__":
    unittest.main()

"""A part of the library ([calibre] only) against a real Calibre content server."""

import os
import unittest

import calibre_case
import nickel
from waiting import wait_until

SYNC_TIMEOUT = 120

# Page size 2: each search below has several pages.
BOOKS = [(f"Title {n:02d}", "Part Writer") for n in range(12)]
TAGS = {0: "kobo", 3: "kobo", 5: "kobo", 8: "kobo", 10: "kobo",
        1: "C++", 4: "sci-fi/fantasy", 6: "C++,sci-fi/fantasy", 7: "C+", 9: "sci-fi",
        2: "shelf", 11: "shelf"}


class CalibrePart(calibre_case.CalibreCase):
    library = BOOKS
    page_size = 2

    @classmethod
    def prepare_library(cls):
        for index, tags in TAGS.items():
            cls.server.set_tags(cls.ids[index], tags)
        cls.server.add_saved_search("On the shelf", 'tags:"=shelf"')

    def part(self, only):
        return self.sandbox(calibre={"url": self.server.url + "?library_id=library", "only": only},
                            sleep={"aftererror": 1, "aftersuccess": 1, "afteruptodate": 1},
                            update={"delay": 0, "x": 345, "y": 678})

    def titles(self, sb):
        return sorted(os.path.splitext(os.path.basename(p))[0] for p in sb.book_files())

    def expect_titles(self, sb, indices, what):
        wanted = sorted(BOOKS[i][0] for i in indices)
        wait_until(lambda: self.titles(sb) == wanted, SYNC_TIMEOUT, what)

    def set_tags(self, index, tags):
        self.server.set_tags(self.ids[index], tags)

    def test_a_tag_and_the_books_that_join_and_leave_it(self):
        sb = self.part('tags:"=kobo"')
        nk = nickel.Nickel(sb)
        sb.start()
        nk.expect_refresh(SYNC_TIMEOUT)
        self.expect_titles(sb, [0, 3, 5, 8, 10], "the tagged books")
        # Five books in pages of two: the whole search, three pages.
        self.assertEqual(sum("/opds/search/" in r and "kobo" in r for r in self.server.requests()), 3)
        self.assertFalse(any("/opds/navcatalog/" in r for r in self.server.requests()))
        # One book joins, one leaves: the new one arrives, the one that left stays.
        self.set_tags(11, "shelf,kobo")
        self.set_tags(3, "")
        self.expect_titles(sb, [0, 3, 5, 8, 10, 11], "the book that joined the tag")
        self.set_tags(3, "kobo")
        self.set_tags(11, "shelf")
        self.assertEqual(len(sb.downloaded_uuids()), 6)

    def test_a_saved_search(self):
        sb = self.part('search:"On the shelf"')
        sb.start()
        self.expect_titles(sb, [2, 11], "the saved search's books")

    def test_tags_with_a_plus_and_a_slash(self):
        # "C+" and "sci-fi" would match too if "+" were read as a blank or "/" cut the search.
        sb = self.part('tags:"=C++" or tags:"=sci-fi/fantasy"')
        sb.start()
        self.expect_titles(sb, [1, 4, 6], "the books of both tags")

    def test_a_search_that_finds_nothing(self):
        sb = self.part('tags:"=no such tag #1 100%"')
        before = len(self.server.requests())
        sb.start()
        sb.wait_for_log(r"Calibre found no book for only = 'tags:\"=no such tag #1 100%\"'", SYNC_TIMEOUT)
        self.assertEqual(sb.book_files(), [])
        self.assertIsNone(sb.sync_time())
        self.assertIn("GET /opds/search/tags:%22=no+such+tag+%231+100%25%22?library_id=library HTTP/1.1",
                      self.server.requests()[before:])
        self.assertFalse(any("/get/" in r for r in self.server.requests()[before:]))


if __name__ == "__main__":
    unittest.main()

"""A part of the library ([calibre] only): the walk is of Calibre's search."""

import unittest

import nickel
import opds_fixture as fx

# tags:"=kobo" as one path segment, under the url's query.
SEARCH = '/opds/search/tags:%22=kobo%22?library_id=library'


def search_routes(books, page_size, updated):
    """The search's pages in Calibre's title order, linked by next."""
    books = sorted(books, key=lambda b: b.title)
    return {target: {"headers": fx.ATOM, "body": text}
            for target, text in fx.newest_pages(books, page_size, fx.iso(updated), base=SEARCH).items()}


ROOT = "/opds?library_id=library"


class OnlyAPart(fx.FixtureCase):

    def serve(self, catalogue, changes=None, **options):
        routes = super().serve(catalogue, changes, **options)
        routes[ROOT] = routes["/opds"]
        self.server.set_routes(routes)
        return routes

    def wait_for_roots(self, count, timeout):
        fx.wait_until(lambda: self.server.targets().count(ROOT) >= count, timeout, f"{count} root feeds")

    def sandbox(self, **sections):
        sections.setdefault("calibre", {}).update(
            {"url": self.server.url + "/?library_id=library", "only": 'tags:"=kobo"'})
        return super().sandbox(**sections)

    def test_the_whole_search_is_walked_past_known_books_and_nothing_else(self):
        books = fx.make_books([("Delta", "Tagged"), ("Alpha", "Tagged"), ("Echo", "Other"), ("Charlie", "Tagged"),
                               ("Bravo", "Tagged"), ("Foxtrot", "Tagged")])
        tagged = [b for b in books if b.author == "Tagged"]
        catalogue = fx.Catalogue(books, page_size=2)
        self.serve(catalogue, search_routes(tagged, 2, catalogue.updated))
        # Alpha and Bravo lead the title order, already on the reader: a
        # newest-first early stop would end the walk on them.
        sb = self.sandbox(calibre={"stopafteroldbooks": 1})
        fx.write_known(sb, downloaded=[tagged[1].uuid, tagged[3].uuid])
        nk = nickel.Nickel(sb)
        sb.start()
        refresh = nk.expect_refresh(30)
        self.assertEqual(refresh.new_books, ["Tagged/Charlie.epub", "Tagged/Delta.epub", "Tagged/Foxtrot.epub"])
        self.assertNotIn(fx.NEWEST, self.server.targets())
        self.assertEqual(self.server.targets("/opds/search/"),
                         [SEARCH, SEARCH + "&offset=2", SEARCH + "&offset=4"])
        self.assertEqual(sorted(self.server.targets("/get/")),
                         sorted(b.acquisition() for b in (tagged[0], tagged[2], tagged[4])))
        self.assertNotIn(books[2].acquisition(), self.server.targets())

    def test_a_404_first_page_is_no_match_not_an_empty_library(self):
        books = fx.make_books([("Alpha", "Tagged")])
        catalogue = fx.Catalogue(books)
        self.serve(catalogue, {SEARCH: {"status": 404, "body": "No books found"}})
        sb = self.sandbox()
        sb.start()
        sb.wait_for_log(r"Calibre found no book for only", 30)
        self.wait_for_roots(2, 30)
        self.assertIn("Error: Calibre found no book for only = 'tags:\"=kobo\"' (no book matches, or Calibre does "
                      "not understand the search)", fx.reports(sb))
        self.assertFalse(any("HTTP status 404" in line for line in fx.reports(sb)))
        self.assertEqual(self.server.targets("/get/"), [])
        self.assertEqual(sb.downloaded_uuids(), [])
        self.assertIsNone(sb.sync_time())
        self.assertEqual(sb.book_files(), [])
        self.assertTrue(sb.running())

    def test_the_search_is_walked_when_the_catalogue_moves_and_once_more_each_run(self):
        # The time is the catalogue's, not the search's: a book that joins the
        # tag by a change elsewhere shows in the root's time; a relative date
        # never does, and only the daily walk (once a run, and every day) finds it.
        a, b = fx.make_books([("Alpha", "Tagged"), ("Bravo", "Tagged")])
        catalogue = fx.Catalogue([a, b])
        self.serve(catalogue, search_routes([a], 10, catalogue.updated))
        sb = self.sandbox()
        sb.start()
        fx.wait_until(lambda: sb.book_files() == ["Tagged/Alpha.epub"], 30, "the first book")
        self.wait_for_roots(3, 30)
        # Unchanged root: no walk again within the day.
        self.assertEqual(self.server.targets("/opds/search/"), [SEARCH])

        # Bravo matches now, the catalogue's time unchanged: found by the next run's walk.
        self.serve(catalogue, search_routes([a, b], 10, catalogue.updated))
        self.server.forget_requests()
        self.wait_for_roots(2, 30)
        self.assertEqual(self.server.targets("/opds/search/"), [])
        sb.restart()
        fx.wait_until(lambda: sb.book_files() == ["Tagged/Alpha.epub", "Tagged/Bravo.epub"], 30, "the second book")
        self.assertEqual(self.server.targets("/get/"), [b.acquisition()])

        # The catalogue's time moves: walked again at once.
        c, = fx.make_books([("Charlie", "Tagged")], first_number=3)
        moved = fx.Catalogue([a, b, c], updated=catalogue.updated + 60)
        self.serve(moved, search_routes([a, b, c], 10, moved.updated))
        fx.wait_until(lambda: "Tagged/Charlie.epub" in sb.book_files(), 30, "the book of the moved catalogue")
        self.assertEqual(self.server.targets("/get/"), [b.acquisition(), c.acquisition()])


if __name__ == "__main__":
    unittest.main()

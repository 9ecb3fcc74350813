"""A book's KEPUB, which Calibre serves without listing it, against scripted
feeds: asked for first when `formats` names kepub, the listed EPUB when the
server has none."""

import os
import unittest
import uuid

import nickel
import opds_fixture as fx

KEPUB = {"formats": "kepub,epub"}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Kepub(fx.FixtureCase):

    def kepub_route(self, book):
        """Serves `book`'s KEPUB: its EPUB's bytes with a mark of their own."""
        name = f"book-{book.number}.kepub"
        with open(os.path.join(self.server.folder, name), "wb") as f:
            f.write(b"KEPUB " + book.content())
        return {book.acquisition("kepub"): {"headers": {"Content-Type": "application/epub+zip"},
                                            "body_file": name}}

    def test_a_kepub_is_saved_as_kepub_epub_and_a_missing_one_is_not_asked_for_again(self):
        has, lacks = fx.make_books([("Has One", "Koboist"), ("Lacks One", "Koboist")])
        catalogue = fx.Catalogue([has, lacks])
        # The book without a KEPUB fails on its EPUB too at first, so that it
        # is asked for again in a later cycle.
        good = self.serve(catalogue, self.kepub_route(has))
        self.server.set_routes(dict(good, **{lacks.acquisition(): dict(good[lacks.acquisition()], status=500)}))
        sb = self.sandbox(calibre=KEPUB)
        nk = nickel.Nickel(sb)
        sb.start()
        self.assertEqual(nk.expect_refresh(30).new_books, ["Koboist/Has One.kepub.epub"])
        self.assertEqual(read_bytes(os.path.join(sb.booksdir, "Koboist", "Has One.kepub.epub")),
                         b"KEPUB " + has.content())
        # (A retry of the failed book may follow a second later.)
        self.assertEqual(self.server.targets("/get/")[:3],
                         [has.acquisition("kepub"), lacks.acquisition("kepub"), lacks.acquisition()])
        self.assertIn("No KEPUB of book 'Lacks One' on the server: fetching its EPUB", fx.reports(sb))

        # The book still wanted is remembered as having none beyond a restart.
        with open(sb.downloadedbooksfile + ".nokepub", "rb") as f:
            self.assertEqual(f.read(), uuid.UUID(lacks.uuid).bytes)

        # The EPUB is back and a new book is listed: after a restart the one
        # without a KEPUB is asked for as its EPUB alone, the new one as a
        # KEPUB first.
        newer, = fx.make_books([("Newer", "Koboist")], first_number=3)
        catalogue = fx.Catalogue([newer, has, lacks], updated=catalogue.updated + 60)
        self.serve(catalogue, self.kepub_route(has))
        sb.restart()
        wanted = ["Koboist/Has One.kepub.epub", "Koboist/Lacks One.epub", "Koboist/Newer.epub"]
        # Renamed into place first, recorded a moment later.
        fx.wait_until(lambda: sb.book_files() == wanted and len(sb.downloaded_uuids()) == 3 or None, 30,
                      "the other two books arrive and are recorded")
        self.assertEqual(read_bytes(os.path.join(sb.booksdir, "Koboist", "Lacks One.epub")), lacks.content())
        self.assertEqual(self.server.targets(lacks.acquisition("kepub")), [lacks.acquisition("kepub")])
        self.assertEqual(self.server.targets(newer.acquisition("kepub")), [newer.acquisition("kepub")])
        self.assertEqual(sorted(str(u) for u in sb.downloaded_uuids()), sorted([has.uuid, lacks.uuid, newer.uuid]))
        # A book that arrived as its EPUB is not kept there: it is never asked for again.
        with open(sb.downloadedbooksfile + ".nokepub", "rb") as f:
            self.assertEqual(f.read(), uuid.UUID(lacks.uuid).bytes)
        # A missing KEPUB is no failure: its 404 is never reported.
        self.assertFalse([m for m in fx.reports(sb) if "HTTP status 404" in m], fx.reports(sb))

    def test_a_cut_kepub_is_asked_for_the_rest(self):
        book, = fx.make_books([("Cut Short", "Koboist")])
        book = book._replace(size=64 * 1024)
        routes = self.kepub_route(book)
        kepub = routes[book.acquisition("kepub")]
        kepub["etag"] = '"k1"'
        self.serve(fx.Catalogue([book]), {book.acquisition("kepub"): dict(kepub, cut_after=20000)})
        sb = self.sandbox(calibre=KEPUB)
        nk = nickel.Nickel(sb)
        sb.start()
        fx.wait_until(lambda: any(r.target == book.acquisition("kepub") for r in self.server.requests()), 30,
                      "the cut KEPUB")
        self.serve(fx.Catalogue([book]), {book.acquisition("kepub"): kepub})
        self.assertEqual(nk.expect_refresh(30).new_books, ["Koboist/Cut Short.kepub.epub"])
        self.assertEqual(read_bytes(os.path.join(sb.booksdir, "Koboist", "Cut Short.kepub.epub")),
                         b"KEPUB " + book.content())
        self.assertEqual([(r.range, r.status) for r in self.server.requests() if r.target.startswith("/get/")],
                         [("-", "200"), ("bytes=20000-", "206")])

    def test_default_formats_never_ask_for_a_kepub(self):
        book, = fx.make_books([("Plain", "Koboist")])
        self.serve(fx.Catalogue([book]), self.kepub_route(book))
        sb = self.sandbox()
        nk = nickel.Nickel(sb)
        sb.start()
        self.assertEqual(nk.expect_refresh(30).new_books, ["Koboist/Plain.epub"])
        self.assertEqual(self.server.targets("/get/"), [book.acquisition()])
        self.assertFalse(os.path.exists(sb.downloadedbooksfile + ".nokepub"))

    def test_a_link_without_calibres_shape_is_fetched_as_it_is(self):
        book, = fx.make_books([("Elsewhere", "Koboist")])
        book = book._replace(href="/files/elsewhere.epub")
        self.serve(fx.Catalogue([book]))
        sb = self.sandbox(calibre=KEPUB)
        nk = nickel.Nickel(sb)
        sb.start()
        self.assertEqual(nk.expect_refresh(30).new_books, ["Koboist/Elsewhere.epub"])
        self.assertEqual(self.server.targets("/files/"), ["/files/elsewhere.epub"])
        self.assertEqual(self.server.targets("/get/"), [])


if __name__ == "__main__":
    unittest.main()

"""A link that stalls: a server that stops sending in the middle of a book,
or one that accepts and never answers, ends the transfer after the stall
time even without a time limit, and the next cycle goes on."""

import unittest

import opds_fixture as fx

STALLED = r"^Operation too slow\. Less than 1 bytes/sec transferred the last 2 seconds$"


class Stalled(fx.FixtureCase):

    BOOKS = fx.make_books([("Stalled", "Writer")])

    def test_a_stall_ends_the_transfer_and_the_next_cycle_brings_the_book(self):
        catalogue = fx.Catalogue(self.BOOKS)
        book = "/get/epub/1/library"
        for name, change in (("stops mid-book", {"drip": {"bytes": 1000, "interval": 600}}),
                             ("never answers", {"delay": 600})):
            with self.subTest(name):
                routes = self.serve(catalogue)
                self.server.set_routes(dict(routes, **{book: dict(routes[book], **change)}))
                sb = self.sandbox(network={"timeout": 0, "stalltimeout": 2})
                sb.start()
                line, _ = sb.wait_for_log(STALLED, 30)
                # The report comes just before the unwinding removes the temporary.
                fx.wait_until(lambda: sb.book_files() == [], 5, "no partial book")
                self.assertEqual(sb.downloaded_uuids(), [])

                self.server.set_routes(routes)
                fx.wait_until(lambda: sb.book_files() == ["Writer/Stalled.epub"], 30, "the book in a later cycle")
                self.assertTrue(sb.running())
                sb.cleanup()


if __name__ == "__main__":
    unittest.main()

"""A catalogue that changes while it is walked, against scripted feeds."""

import unittest

import nickel
import opds_fixture as fx


class ChangingCatalogue(fx.FixtureCase):

    def test_a_book_listed_twice_in_one_walk_is_fetched_once(self):
        # A book added while the pages are walked pushes the one at the page
        # boundary onto the next page too.
        a, b, c = fx.make_books([("Alpha", "Shifted"), ("Beta", "Shifted"), ("Gamma", "Shifted")])
        self.serve(fx.Catalogue([a, b, b, c], page_size=2))
        sb = self.sandbox()
        nk = nickel.Nickel(sb)
        sb.start()
        refresh = nk.expect_refresh(30)
        self.assertEqual(refresh.new_books, ["Shifted/Alpha.epub", "Shifted/Beta.epub", "Shifted/Gamma.epub"])
        self.assertEqual(self.server.targets("/get/"), [a.acquisition(), b.acquisition(), c.acquisition()])
        self.assertEqual([str(u) for u in sb.downloaded_uuids()], [a.uuid, b.uuid, c.uuid])

    def test_failed_cycles_back_off_and_return_to_normal(self):
        catalogue = fx.Catalogue(fx.make_books([("Late", "Server")]))
        routes = self.serve(catalogue)
        self.server.set_routes(dict(routes, **{"/opds": dict(routes["/opds"], status=503)}))
        sb = self.sandbox(sleep={"aftererror": 1, "afteruptodate": 4, "aftersuccess": 1})
        sb.start()
        moments = self.wait_for_roots(5, 30)
        gaps = [b - a for a, b in zip(moments, moments[1:])]
        # 1, 2, 4, 4 s: the pause doubles up to afteruptodate. A loaded
        # machine only lengthens a gap: each is at least its pause (less the
        # 20 ms the request log is polled at), and the capped one stays short
        # of the double of the one before.
        for gap, pause in zip(gaps, (1, 2, 4, 4)):
            self.assertGreaterEqual(gap, pause - 0.05, gaps)
        self.assertLess(gaps[3], 1.5 * gaps[2], gaps)
        # The server is back: the book arrives, and the cycles are up to date.
        self.server.set_routes(routes)
        fx.wait_until(lambda: sb.book_files() == ["Server/Late.epub"], 20, "the book after the outage")
        self.assertTrue(sb.running())


if __name__ == "__main__":
    unittest.main()

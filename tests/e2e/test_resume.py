"""A kill in the middle of a batch: the restart asks for the rest of a book
still wanted (Range, If-Range), takes a book whole in its temporary as it is,
and removes the temporary of a book no longer wanted after its complete walk;
nothing else on the storage is touched, and no temporary is left."""

import hashlib
import os
import signal
import unittest

import opds_fixture as fx


def temporaries(sb):
    return [f for f in sb.book_files() if os.path.basename(f).startswith(".")]


class KilledMidBook(fx.FixtureCase):

    SLOW, QUICK = fx.make_books([("Slow", "Writer"), ("Quick", "Writer")])  # /get/epub/1/, /get/epub/2/
    SLOW = SLOW._replace(size=200 * 1024)

    def routes(self, books, drip=False):
        """The catalogue with ETags as Calibre sends them (changed with the
        book's bytes); the slow book dripped."""
        routes = fx.Catalogue(books).routes(self.server.folder)
        for book in books:
            target = fx.request_target(book.acquisition())
            routes[target]["etag"] = '"%s"' % hashlib.sha1(book.content()).hexdigest()
            if drip and book.number == self.SLOW.number:
                routes[target]["drip"] = {"bytes": 8192, "interval": 0.1}
        return routes

    def kill_mid_batch(self):
        """A daemon killed while the slow book is on its way, the quick one
        fetched before it in the same batch but not yet in place; the bytes
        the kill left in the slow one's temporary."""
        self.server.set_routes(self.routes([self.QUICK, self.SLOW], drip=True))
        sb = self.sandbox()
        sb.start()
        temporary = os.path.join(sb.booksdir, "Writer", ".Slow.epub.part")
        fx.wait_until(lambda: os.path.exists(temporary) and os.path.getsize(temporary) > 40 * 1024, 30,
                      "the slow book on its way")
        os.kill(sb.pid, signal.SIGKILL)
        self.assertIsNotNone(sb.wait_for_exit(10))
        self.assertEqual(sb.book_files(), ["Writer/.Quick.epub.part", "Writer/.Slow.epub.part"])
        self.assertTrue(os.path.exists(sb.downloadedbooksfile + ".partial"), "the temporaries are known")
        return sb, os.path.getsize(temporary)

    def test_after_a_kill_a_book_still_wanted_resumes_and_one_no_longer_wanted_goes(self):
        retitled = self.SLOW._replace(title="Slow, retitled")
        cases = {
            "still listed": ([self.QUICK, self.SLOW], ["Writer/Quick.epub", "Writer/Slow.epub"]),
            "retitled": ([self.QUICK, retitled], ["Writer/Quick.epub", "Writer/Slow, retitled.epub"]),
            "gone": ([self.QUICK], ["Writer/Quick.epub"]),
        }
        for case, (books, placed) in cases.items():
            with self.subTest(case):
                self.server.forget_requests()
                sb, kept = self.kill_mid_batch()
                # What is not the daemon's is never touched.
                others = [os.path.join(sb.booksdir, "Writer", name) for name in (".hidden", "Notes.txt")]
                for path in others:
                    with open(path, "w") as f:
                        f.write("the owner's")
                self.server.set_routes(self.routes(books))
                self.server.forget_requests()
                sb.restart()
                fx.wait_until(lambda: sb.sync_time() is not None, 30, "a whole cycle after the restart")
                self.assertEqual([f for f in sb.book_files() if not f.startswith("Writer/.")
                                  and f != "Writer/Notes.txt"], placed)
                self.assertEqual(temporaries(sb), ["Writer/.hidden"], "no temporary left")
                for path in others:
                    with open(path) as f:
                        self.assertEqual(f.read(), "the owner's")
                self.assertFalse(os.path.exists(sb.downloadedbooksfile + ".partial"))
                for book in books:
                    with open(os.path.join(sb.booksdir, "Writer", f"{book.title}.epub"), "rb") as f:
                        self.assertEqual(f.read(), book.content(), book.title)

                # The quick book was whole in its temporary: nothing more to fetch.
                quick = [(r.range, r.status) for r in self.server.requests() if r.target == "/get/epub/2/library"]
                self.assertEqual(quick, [(f"bytes={len(self.QUICK.content())}-", "416")])
                asked = [(r.range, r.status) for r in self.server.requests() if r.target == "/get/epub/1/library"]
                removed = [m for m in sb.messages() if m.startswith("Removed ")]
                if case == "still listed":
                    self.assertEqual(asked, [(f"bytes={kept}-", "206")], "only the rest")
                    self.assertEqual(removed, [])
                else:
                    self.assertEqual(asked, [("-", "200")] if case == "retitled" else [])
                    # Retitled, the book's new temporary takes the old one's place at once.
                    if case == "gone":
                        self.assertEqual(removed, [f"Removed {sb.booksdir}/Writer/.Slow.epub.part: "
                                                   "its book is no longer wanted"])
                self.assertTrue(sb.running())
                sb.cleanup()


if __name__ == "__main__":
    unittest.main()

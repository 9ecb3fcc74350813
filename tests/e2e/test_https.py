"""A first sync over HTTPS from a server whose self-signed certificate the
settings name (cafile), and the refusal of one they do not name.

The TLS handshake is what makes OpenSSL seed its generator: run under
tests/package/oldkernel (TOMEWICK_E2E_WRAPPER) it is seeded without getrandom.
"""

import os
import shutil
import tempfile
import unittest

import nickel
import opds_fixture as fx
import sandbox

TLS = os.path.join(fx.HERE, "..", "data", "tls")


class HttpsSync(fx.FixtureCase):

    BOOKS = fx.make_books([("Sealed", "Courier"), ("Signed", "Courier"), ("Delivered", "Notary")])

    @classmethod
    def setUpClass(cls):
        fx.prerequisites()
        cls.work = tempfile.mkdtemp(prefix="tomewick-https-", dir=sandbox.DEFAULT_BASE)
        cls.server = fx.FixtureServer(os.path.join(cls.work, "server"),
                                       tls=(os.path.join(TLS, "server.crt"), os.path.join(TLS, "server.key")))

    def https_sandbox(self, certificate):
        sb = self.sandbox()
        # Inside the work folder, so a chroot sees it too.
        cafile = os.path.join(sb.root, "calibre.crt")
        shutil.copy(os.path.join(TLS, certificate), cafile)
        settings = sb.default_settings({
            "calibre": {"url": self.server.url + "/"},
            "sleep": {"aftererror": 1, "aftersuccess": 1, "afteruptodate": 1},
            "update": {"delay": 0, "x": 345, "y": 678},
            "network": {"cafile": cafile}})
        sb.write_settings(settings)
        return sb

    def test_first_sync_trusting_the_named_certificate(self):
        catalogue = fx.Catalogue(self.BOOKS, page_size=2)
        self.serve(catalogue)
        sb = self.https_sandbox("server.crt")
        nk = nickel.Nickel(sb)
        sb.start()
        refresh = nk.expect_refresh(30)
        self.assertEqual(nk.errors, [])
        self.assertEqual(refresh.new_books, sorted(f"{b.author}/{b.title}.epub" for b in self.BOOKS))
        for b in self.BOOKS:
            with open(os.path.join(sb.booksdir, b.author, b.title + ".epub"), "rb") as f:
                self.assertEqual(f.read(), b.content())
        self.assertEqual(self.server.targets()[:6],
                         ["/opds"] + catalogue.page_targets() + [b.acquisition() for b in self.BOOKS])

    def test_a_certificate_not_named_is_refused(self):
        self.serve(fx.Catalogue(self.BOOKS))
        sb = self.https_sandbox("other.crt")
        sb.start()
        sb.wait_for_log(r"(?i)certificate", 20)
        self.assertTrue(sb.running())
        self.assertEqual(self.server.targets(), [], "no request past the handshake")
        self.assertEqual((sb.book_files(), sb.stdout_lines), ([], []))
        self.assertIsNone(sb.read_notice(0))


if __name__ == "__main__":
    unittest.main()

"""What the tests against a real Calibre content server share: their
prerequisites, one library and server for a test class (calibre-server is
slow to start), and a sandbox for each test whose log is printed when the
test fails.

TOMEWICK_BINARY names the daemon (CTest sets it). Skipped, with the reason,
when calibre is not installed or the sandbox cannot run here.
"""

import os
import unittest

import calibre_server
import sandbox
from waiting import has_failed

BINARY = os.environ.get("TOMEWICK_BINARY", "")


def prerequisites():
    reason = sandbox.can_sandbox() or calibre_server.missing()
    if reason:
        raise unittest.SkipTest(reason)
    if not os.access(BINARY, os.X_OK):
        raise RuntimeError(f"TOMEWICK_BINARY={BINARY!r} is not an executable daemon")


class CalibreCase(unittest.TestCase):
    """A server for the class on `library` ([(title, author)], calibre's ids
    in `ids`) in pages of `page_size`, with `user` when set.
    prepare_library() changes the library before the server starts."""

    user = None
    library = []
    page_size = 10

    @classmethod
    def setUpClass(cls):
        prerequisites()
        cls.server = calibre_server.CalibreServer(max_opds_items=cls.page_size, user=cls.user)
        try:
            cls.ids = cls.server.add_books(cls.library)
            cls.prepare_library()
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def prepare_library(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def sandbox(self, env=None, **sections):
        """A sandbox on the server: `sections` are merged over its url."""
        settings = {"calibre": {"url": self.server.url}}
        for section, entries in sections.items():
            settings.setdefault(section, {}).update(entries)
        sb = sandbox.Sandbox(BINARY, settings, env=env)
        self.addCleanup(sb.cleanup)
        self.addCleanup(self._log_on_failure, sb)
        return sb

    def _log_on_failure(self, sb):
        # Only the log of a failed test is worth reading.
        if has_failed(self):
            sb.keep = True  # the sandbox's clean-up runs after this one
            print(f"\n--- daemon log (sandbox kept at {sb.root}) ---\n{sb.log_text()}\n--- stdout ---\n"
                  + "\n".join(sb.stdout_lines) + "\n--- calibre ---\n" + "\n".join(self.server.requests()))

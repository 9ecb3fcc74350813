"""The command line: "--version" alone is answered, every other argument is
ignored and the daemon syncs as without it."""

import re
import unittest

import nickel
import opds_fixture as fx

VERSION = re.compile(r"tomewick [0-9]+\.[0-9]+(\.[0-9]+)*(\+\S+)?")


class Arguments(fx.FixtureCase):

    BOOKS = fx.make_books([("Only Book", "Some Author")])

    def test_version_is_printed_and_nothing_else_runs(self):
        # No server is served: a daemon that went on would fail its cycle.
        sb = self.sandbox()
        sb.start(args=["--version"])
        self.assertEqual(sb.wait_for_exit(20), 0)
        self.assertEqual(len(sb.stdout_lines), 1, sb.stdout_lines)
        self.assertRegex(sb.stdout_lines[0], "^" + VERSION.pattern + "$")
        self.assertEqual(sb.messages(), [])

    def test_other_arguments_change_nothing(self):
        for args in (["--help"], ["-v"], ["sync", "--version"], ["--version=1"]):
            with self.subTest(args=args):
                self.serve(fx.Catalogue(self.BOOKS))
                sb = self.sandbox(known=False)
                nk = nickel.Nickel(sb)
                sb.start(args=args)
                refresh = nk.expect_refresh(30)
                self.assertEqual(refresh.new_books, ["Some Author/Only Book.epub"])
                self.assertFalse(any(VERSION.fullmatch(line) for line in sb.stdout_lines))
                sb.stop()


if __name__ == "__main__":
    unittest.main()

"""Nickel away, back, or left in its USB-connected state: the daemon taps
only while Nickel reads its pipe, and owes nothing after a kill."""

import os
import unittest

import nickel
import opds_fixture as fx
from sandbox import strace_kill

POSTPONED = r"^Nickel is not reading (.*) \((.*)\): library refresh postponed to the next cycle$"


class NickelAway(fx.FixtureCase):

    BOOKS = fx.make_books([("Away 1", "Writer"), ("Away 2", "Writer")])

    def test_books_wait_on_the_storage_until_nickel_reads_again(self):
        self.serve(fx.Catalogue(self.BOOKS))
        for how, reason in (("no reader", "nothing reads it"), ("gone", "it is not there"),
                            ("file", "it is not a pipe")):
            with self.subTest(how=how):
                sb = self.sandbox()
                sb.leave_pipe(how)
                sb.start()
                line, match = sb.wait_for_log(POSTPONED, 30)
                self.assertEqual(match.group(2), reason)
                self.assertEqual(len(sb.book_files()), 2, "the books are on the storage")
                self.assertEqual(len(sb.downloaded_uuids()), 2)
                # Cycles go on quietly, with nothing written to the touch screen.
                self.wait_for_roots(3, 20)
                self.assertEqual([m for m in sb.messages(line + 1) if "Nickel is not reading" in m], [])
                self.assertEqual(sb.pending_touch_bytes(), b"", "no tap while Nickel is away")
                if how == "file":
                    with open(sb.hardware_status_path) as f:
                        self.assertEqual(f.read(), "", "a file in the way stays untouched")
                self.assertFalse(how == "gone" and os.path.lexists(sb.hardware_status_path))

                # Nickel is back: the next cycle refreshes without a new book.
                sb.take_pipe()
                nk = nickel.Nickel(sb)
                refresh = nk.expect_refresh(30)
                self.assertEqual(nk.errors, [])
                self.assertEqual(refresh.tap.problems, [])
                self.assertEqual(len(self.server.targets("/get/")), 2 * (1 + ["no reader", "gone", "file"]
                                                                       .index(how)), "no book fetched again")
                self.assertTrue(sb.running())
                sb.cleanup()

    def test_a_kill_after_the_plug_in_notice_is_unplugged_at_the_restart(self):
        self.serve(fx.Catalogue(self.BOOKS))
        sb = self.sandbox()
        # Killed as it opens the touch screen for the tap: "usb plug add" is out.
        sb.wrapper = strace_kill("/dev/input/event1", "open,openat")
        sb.start()
        self.assertIsNotNone(sb.wait_for_exit(30), "killed on the way")
        self.assertEqual(sb.read_notice(1), nickel.PLUG_ADD)
        self.assertIsNone(sb.read_notice(0.2), "the unplug never came")

        sb.wrapper = []
        sb.restart()
        self.assertEqual(sb.read_notice(30), nickel.PLUG_REMOVE, "the owed unplug first")
        nk = nickel.Nickel(sb)
        refresh = nk.expect_refresh(30)
        self.assertEqual(nk.errors, [])
        self.assertEqual(refresh.tap.problems, [])
        self.assertEqual(sb.book_files(), ["Writer/Away 1.epub", "Writer/Away 2.epub"])
        # The marker goes just after the unplug notice that ended the refresh.
        fx.wait_until(lambda: not os.path.exists(sb.timestampfile + ".refresh"), 10, "nothing owed")
        # A second refresh would come before the next cycle's end, which the
        # one after it shows by asking for the root feed.
        self.wait_for_roots(self.server.targets().count("/opds") + 2, 30)
        self.assertIsNone(sb.read_notice(0), "one refresh only")


if __name__ == "__main__":
    unittest.main()

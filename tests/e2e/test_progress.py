"""A long first sync seen from outside, at the daemon's own pace (an import
at most every five minutes, a progress toast at most once a minute): through
the NickelDBus stand-in on a real dbus-daemon the books so far are imported,
and their count shown, before the last book arrives; through the simulated
USB connection the library is refreshed once, at the end. Both readers sync
at the same time, each from a fixture server of its own, so the module takes
one long cycle (about six minutes), not two."""

import os
import re
import time
import unittest

import nickel
import opds_fixture as fx
from test_dbus import DbusCase

# Each book takes about 8 s (4 KiB in 256-byte steps every half second): the
# cycle lasts about six minutes, well past the first import.
COUNT = 45
DRIP = {"bytes": 256, "interval": 0.5}
BOOKS = fx.make_books([(f"Long {n:02d}", "Patient") for n in range(1, COUNT + 1)])
FILES = sorted(f"Patient/Long {n:02d}.epub" for n in range(1, COUNT + 1))
PROGRESS = re.compile(rf"^tomewick: (\d+) of {COUNT} books$")
IMPORTED = rf"^Imported the books so far into the library: (\d+) of {COUNT}$"


class LongCycle(DbusCase):

    def slow_catalogue(self, server):
        routes = self.serve(fx.Catalogue(BOOKS), server=server)
        self.serve(fx.Catalogue(BOOKS), {target: dict(route, drip=DRIP) for target, route in routes.items()
                                         if target.startswith("/get/")}, server=server)

    def test_books_appear_as_they_come_through_nickeldbus_and_once_through_usb(self):
        usb_server = fx.FixtureServer(os.path.join(self.folder, "usb-server"))
        self.addCleanup(usb_server.stop)
        self.slow_catalogue(self.server)
        self.slow_catalogue(usb_server)
        service = self.standin()
        bus = self.on_bus().start()
        usb = self.sandbox(calibre={"url": usb_server.url + "/"})
        nk = nickel.Nickel(usb)
        usb.start()
        nk.start()
        self.addCleanup(nk.stop)

        # Through NickelDBus: the end's refresh and its toast, for them all.
        service.wait_for_call("mwcToast", 600, count=1)
        fx.wait_until(lambda: ("tomewick: %d new books" % COUNT, "") in service.toasts(), 600, "the end's toast")
        self.assertEqual(bus.book_files(), FILES)
        last = max(os.stat(os.path.join(bus.booksdir, f)).st_mtime for f in FILES)

        rescans = [at for _, _, at in service.calls("pfmRescanBooks")]
        self.assertEqual(len(rescans), 2, "one import on the way, one at the end")
        self.assertLess(rescans[0], last, "imported before the last book arrived")
        _, match = bus.wait_for_log(IMPORTED, 1)
        imported = int(match.group(1))
        self.assertGreater(imported, 0)
        self.assertLess(imported, COUNT)
        placed = [f for f in FILES if os.stat(os.path.join(bus.booksdir, f)).st_mtime < rescans[0]]
        self.assertGreaterEqual(len(placed), imported, "the books it imported were in place before it")

        shown = [(at, args[1]) for _, args, at in service.calls("mwcToast") if PROGRESS.match(args[1])]
        self.assertTrue(shown, service.toasts())
        self.assertLess(shown[0][0], last, "progress shown before the last book arrived")
        counts = [int(PROGRESS.match(text).group(1)) for _, text in shown]
        self.assertEqual(counts, sorted(set(counts)), "each one shows more")
        for (before, _), (after, _) in zip(shown, shown[1:]):
            self.assertGreaterEqual(after - before, 59, "at most once a minute")
        self.assertEqual(service.toasts()[-1], ("tomewick: %d new books" % COUNT, ""))
        self.assertEqual(len(bus.downloaded_uuids()), COUNT, "each recorded once")

        # Through the USB connection: one refresh, after the last book.
        fx.wait_until(lambda: nk.refreshes, 120, "the USB refresh")
        self.assertEqual(usb.book_files(), FILES)
        usb_last = max(os.stat(os.path.join(usb.booksdir, f)).st_mtime for f in FILES)
        self.wait_for_roots(3, 30, server=usb_server)
        time.sleep(1)
        self.assertEqual(nk.notices, [nickel.PLUG_ADD, nickel.PLUG_REMOVE], "exactly one refresh")
        self.assertEqual(nk.errors, [])
        self.assertEqual(nk.refreshes[0].new_books, FILES, "all of them, at the end")
        self.assertGreater(nk.refreshes[0].plug_add_at, usb_last)
        self.assertEqual([m for m in fx.reports(usb) if "Imported" in m], [])


if __name__ == "__main__":
    unittest.main()

"""The learnt tap position against the reader's storage coming and going.

On the reader the settings file lives on the user storage, /mnt/onboard, and
confirming Nickel's USB dialog unmounts it: the write-back that follows the
user's tap finds no file. Here the test takes the settings folder away
(a rename) at the tap and brings it back during the delay or after the
unplug notice; the position must reach the file, and a restart must tap by
itself.

Run by CTest with TOMEWICK_BINARY set to the built daemon. Skipped, with the
reason, when the sandbox cannot run here.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from xml.sax.saxutils import escape

import nickel
import sandbox
from waiting import stop_process, has_failed

BINARY = os.environ.get("TOMEWICK_BINARY", "")
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(HERE, "..", "fixture_server.py")

NEWEST = "/opds/navcatalog/4f6e6577657374?library_id=library"
ATOM = {"Content-Type": "application/atom+xml; charset=UTF-8"}
FEED = ('<?xml version="1.0" encoding="utf-8"?>\n'
        '<feed xmlns="http://www.w3.org/2005/Atom">\n')
BUTTON = (517, 733)


def iso(moment):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(moment))


def catalogue(books, updated):
    """The route table of a Calibre-shaped catalogue of one page: the root
    feed, its "By Newest" feed and one EPUB per (number, title, author, uuid)."""
    stamp = iso(updated)
    entries = "".join(
        f"  <entry><title>{escape(title)}</title><author><name>{escape(author)}</name></author>"
        f"<id>urn:uuid:{uuid}</id><updated>{stamp}</updated>"
        f'<link rel="http://opds-spec.org/acquisition" type="application/epub+zip" '
        f'href="/get/epub/{number}/library"/></entry>\n'
        for number, title, author, uuid in books)
    # One page: no next link, and the last link points at itself.
    page = (FEED + f"  <id>newest</id><updated>{stamp}</updated>\n"
            f'  <link rel="last" href="{escape(NEWEST)}&amp;offset=0"/>\n{entries}</feed>\n')
    root = (FEED + f"  <id>root</id><updated>{stamp}</updated>\n"
            f"  <entry><title>By Newest</title><id>newest</id><updated>{stamp}</updated>"
            f'<link href="{escape(NEWEST)}" type="application/atom+xml;profile=opds-catalog"/>'
            "</entry>\n</feed>\n")
    routes = {"/opds": {"headers": ATOM, "body": root},
              NEWEST: {"headers": ATOM, "body": page}}
    for number, title, _, uuid in books:
        routes[f"/get/epub/{number}/library"] = {
            "headers": {"Content-Type": "application/epub+zip"},
            "body": f"PK\x03\x04 {uuid} {title}\n" * 64}
    return routes


BOOKS = [(1, "Moved Away", "Ann Onboard", "5b1f1c2e-8d1a-4c71-9a55-3f6c0f2b7a01"),
         (2, "Came Back", "Ann Onboard", "5b1f1c2e-8d1a-4c71-9a55-3f6c0f2b7a02")]


class LearnWhileTheStorageIsAway(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        reason = sandbox.can_sandbox()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(BINARY, os.X_OK):
            raise RuntimeError(f"TOMEWICK_BINARY={BINARY!r} is not an executable daemon")
        os.makedirs(sandbox.DEFAULT_BASE, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="tomewick-reader-", dir=sandbox.DEFAULT_BASE)
        cls.routes = os.path.join(cls.work, "routes.json")
        cls.serve(catalogue(BOOKS[:1], time.time() - 3600))
        cls.server = subprocess.Popen([sys.executable, SERVER_SCRIPT, cls.routes],
                                      stdout=subprocess.PIPE, text=True)
        port = cls.server.stdout.readline().strip()
        if not port.isdigit():
            cls.tearDownClass()
            raise RuntimeError("the fixture server did not start")
        cls.url = f"http://127.0.0.1:{port}/"

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.server, 10)
        cls.server.stdout.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def serve(cls, routes):
        with open(cls.routes + ".new", "w") as f:
            json.dump({"routes": routes}, f)
        os.replace(cls.routes + ".new", cls.routes)

    def sandbox(self):
        sb = sandbox.Sandbox(BINARY)
        self.addCleanup(sb.cleanup)
        self.addCleanup(self._log_on_failure, sb)
        # The settings on a storage of their own, as on the reader.
        onboard = os.path.join(sb.root, "onboard")
        os.makedirs(onboard)
        sb.settings_path = os.path.join(onboard, "tomewick.ini")
        sb.write_settings(sb.default_settings({
            "calibre": {"url": self.url},
            "update": {"x": None, "y": None, "delay": 2},
            "sleep": {"aftererror": 1, "aftersuccess": 1, "afteruptodate": 1}}))
        return sb, onboard

    def _log_on_failure(self, sb):
        if has_failed(self):
            sb.keep = True  # the sandbox's clean-up runs after this one
            print(f"\n--- daemon log (sandbox kept at {sb.root}) ---\n{sb.log_text()}")

    def test_the_position_reaches_the_file_when_the_storage_returns(self):
        for back in ("during the delay", "after the unplug"):
            with self.subTest(back=back):
                self.serve(catalogue(BOOKS[:1], time.time() - 3600))
                self.learn_with_the_storage_away(back)

    def learn_with_the_storage_away(self, back):
        sb, onboard = self.sandbox()
        away = onboard + ".away"
        path = re.escape(sb.settings_path)
        before = sb.settings_text()
        sb.start()

        self.assertEqual(sb.read_notice(60), nickel.PLUG_ADD)
        # The user's tap on Connect: Nickel unmounts the storage.
        os.rename(onboard, away)
        sb.write_user_tap(*BUTTON)
        sb.wait_for_log(f"^Error opening configuration file {path}: No such file or directory$", 20)
        if back == "during the delay":
            os.rename(away, onboard)
        self.assertEqual(sb.read_notice(10), nickel.PLUG_REMOVE)
        if back == "after the unplug":
            time.sleep(1.5)
            self.assertFalse(os.path.exists(onboard), "nothing made in the storage's place")
            os.rename(away, onboard)
        sb.wait_for_log(rf"^Wrote tap position x={BUTTON[0]} y={BUTTON[1]} "
                        f"to configuration file {path}$", 20)

        self.assertEqual(nickel.position_in_settings(sb.settings_text()), BUTTON)
        with open(sb.settings_path + ".bak") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(onboard)), ["tomewick.ini", "tomewick.ini.bak"])
        self.assertEqual(sb.book_files(), [os.path.join("Ann Onboard", "Moved Away.epub")])

        # The next run knows the position: a new book is tapped in by itself.
        sb.restart()
        self.serve(catalogue(BOOKS, time.time() + 60))
        nk = nickel.Nickel(sb, button=None)
        refresh = nk.expect_refresh(60)
        self.assertEqual(nk.errors, [])
        self.assertEqual(refresh.mode, "replay")
        self.assertEqual((refresh.tap.x, refresh.tap.y), BUTTON)
        self.assertEqual(refresh.new_books, [os.path.join("Ann Onboard", "Came Back.epub")])
        self.assertFalse([m for m in sb.messages() if "configuration file" in m], sb.messages())


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The main job, watched: a sample Calibre library (or yours) synced onto a
simulated reader by the real daemon.

Run through scripts/demo, which installs what is missing and builds the
daemon first. Everything lands in one folder (default: demo/ in the repo):

    calibre/   the sample library, calibre-server's settings and logs
    reader/    the reader: tomewick.ini (+ .bak), books/, state/, ns/ (FIFOs)

A second run empties that folder and starts again. It stops every process it
started, by PID, and exits 0 when books arrived and the button was learnt;
1 when the sync did not work (the daemon's own report says why); 2 when the
demo could not begin (bad arguments, a foreign folder, calibre missing).
"""

import argparse
import ipaddress
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import calibre_server  # noqa: E402
import nickel  # noqa: E402
import sandbox  # noqa: E402

MARKER = ".tomewick-demo"

# Real-looking books; the two "War and Peace" share author and title, and
# "What If?" needs its "?" and ":" replaced to make a file name.
SAMPLE_BOOKS = [
    ("Pride and Prejudice", "Jane Austen"),
    ("Moby-Dick; or, The Whale", "Herman Melville"),
    ("Frankenstein", "Mary Shelley"),
    ("The Adventures of Sherlock Holmes", "Arthur Conan Doyle"),
    ("Alice's Adventures in Wonderland", "Lewis Carroll"),
    ("The Time Machine", "H. G. Wells"),
    ("A Tale of Two Cities", "Charles Dickens"),
    ("The Picture of Dorian Gray", "Oscar Wilde"),
    ("What If? Serious: Answers", "Randall Munroe"),
    ("Either/Or", "Søren Kierkegaard"),
    ("War and Peace", "Leo Tolstoy"),
    ("War and Peace", "Leo Tolstoy"),
]

# Where the simulated user's finger finds Nickel's Connect button.
BUTTON = (758, 1024)

# Reports a first start on an empty reader makes and gets past: no state yet.
FIRST_START = ("Error stat()ing downloaded books file ", "Error opening calibre metadata file ",
               "Downloading ", "No recognised formats", "Skipping book ")

_print_lock = threading.Lock()


def show(tag, text):
    with _print_lock:
        print(f"{tag:<8} | {text}", flush=True)


class DemoFailure(Exception):
    """The sync did not work; the message is the one line for the person."""
    status = 1


class CannotBegin(DemoFailure):
    """The demo could not begin here: its folder, a missing prerequisite."""
    status = 2


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Sync a Calibre library onto a simulated Kobo with the real daemon.")
    p.add_argument("--url", help="your own Calibre content server instead of the sample one, "
                                 "e.g. http://192.168.1.20:8080")
    p.add_argument("--username", help="user name, when your server asks for a login")
    p.add_argument("--password", help="password, when your server asks for a login")
    p.add_argument("--dir", default=os.path.join(REPO, "demo"),
                   help="the demo's folder, emptied at the start and left behind "
                        "(default: demo/ in the repo; not under /tmp)")
    p.add_argument("--timeout", type=int, default=30,
                   help="time limit of each transfer, in seconds (default 30)")
    p.add_argument("--wait", type=int, default=300,
                   help="longest wait for the first sync, in seconds (default 300)")
    args = p.parse_args(argv)
    if (args.username or args.password) and not args.url:
        p.error("--username and --password go with --url")
    if args.url:
        parts = urllib.parse.urlsplit(args.url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            p.error(f"--url {args.url!r} is not an http:// or https:// address")
    if args.timeout <= 0 or args.wait <= 0:
        p.error("--timeout and --wait are positive numbers of seconds")
    return args


def prepare_folder(path):
    """Empties the demo's folder of a previous run; refuses a folder that is
    not one, so a mistyped --dir never costs anyone their files."""
    path = os.path.realpath(path)
    if path == "/tmp" or path.startswith("/tmp/"):
        raise CannotBegin(f"the demo's folder {path} is under /tmp, which the sandbox hides; "
                          "choose another with --dir")
    if os.path.isdir(path) and os.listdir(path):
        if not os.path.exists(os.path.join(path, MARKER)):
            raise CannotBegin(f"{path} is not empty and not a demo folder; "
                              "choose another with --dir")
        subprocess.run(["rm", "-rf", "--one-file-system", "--", path], check=True)
    os.makedirs(path, exist_ok=True)
    open(os.path.join(path, MARKER), "w").close()
    return path


def interface_towards(host):
    """The interface the kernel would use to reach `host`, as `ip route get` says."""
    try:
        infos = socket.getaddrinfo(host, None, proto=socket.IPPROTO_TCP)
    except socket.gaierror as e:
        raise DemoFailure(f"cannot resolve {host}: {e.strerror}")
    address = infos[0][4][0]
    if ipaddress.ip_address(address).is_loopback:
        return "lo"
    try:
        out = subprocess.run(["ip", "route", "get", address], capture_output=True,
                             text=True, timeout=10).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        out = []
    if "dev" in out and out.index("dev") + 1 < len(out):
        return out[out.index("dev") + 1]
    raise DemoFailure(f"no route to {host} ({address}) found by 'ip route get'")


def start_sample_server(folder):
    reason = calibre_server.missing()
    if reason:
        raise CannotBegin(reason)
    server = calibre_server.CalibreServer(root=os.path.join(folder, "calibre"), keep=True)
    show("calibre", f"making a sample library of {len(SAMPLE_BOOKS)} books in {server.library}")
    try:
        server.add_books(SAMPLE_BOOKS)
        server.start()
    except BaseException:
        server.stop()
        raise
    show("calibre", f"calibre-server (PID {server.proc.pid}) serves it at {server.url}")
    return server


class Demo:
    def __init__(self, args, binary):
        self.args = args
        self.binary = binary
        self.server = None
        self.sb = None
        self.nk = None
        self.books_landed = 0
        self.failure = None
        self.url = None
        self._announced = set()  # destinations of the "Downloading" notes shown
        self._announce = threading.Condition()

    # ----- what the daemon says, as it says it --------------------------

    def on_stderr(self, line):
        if not line.strip():
            return  # the download note ends in a line feed of its own
        show("tomewick", line)
        message = sandbox.message_of(line)
        if message.startswith("Downloading ") and " to " in message:
            with self._announce:
                self._announced.add(message.split(" to ", 1)[1])
                self._announce.notify_all()
        if self.books_landed == 0 and self.failure is None and not message.startswith(FIRST_START):
            self.failure = message

    def on_stdout(self, line):
        # Both streams arrive on threads of their own: show the note that a
        # download began before the book it brought, as they happened.
        with self._announce:
            self._announce.wait_for(lambda: line in self._announced, timeout=1)
        self.books_landed += 1
        show("book", os.path.relpath(line, self.sb.root) if line.startswith(self.sb.root) else line)

    def on_nickel(self, text):
        who, _, rest = text.partition(": ")
        show(who.lower() if who in ("Nickel", "user") else "nickel", rest if rest else text)

    # ----- the run ------------------------------------------------------

    def run(self):
        folder = prepare_folder(self.args.dir)
        show("demo", f"the demo's folder is {folder}")
        if self.args.url:
            url = self.args.url
            device = interface_towards(urllib.parse.urlsplit(url).hostname)
            show("demo", f"your server {url} is reached through interface {device}")
        else:
            self.server = start_sample_server(folder)
            url, device = self.server.url, "lo"
        self.url = url

        settings = {
            "calibre": {"url": url, "username": self.args.username,
                        "password": self.args.password},
            "network": {"device": device, "pollinterval": 1, "timeout": self.args.timeout},
            "sleep": {"aftererror": 2, "aftersuccess": 3, "afteruptodate": 3},
            # No x and y: the daemon learns the button from the user's tap.
            "update": {"delay": 1, "x": None, "y": None},
        }
        self.sb = sandbox.Sandbox(self.binary, settings, root=os.path.join(folder, "reader"),
                                  keep=True, on_stderr=self.on_stderr, on_stdout=self.on_stdout)
        if device != "lo":
            self.sb.set_network("up\n", device)
        show("demo", f"settings in {self.sb.settings_path} (no button position: learn mode)")
        show("demo", "a first start reports that the downloaded-books file and Calibre's "
                     "metadata file are missing: expected, this reader has neither yet")
        self.sb.start()
        show("demo", f"tomewick (PID {self.sb.pid}) runs in a private mount namespace")
        self.nk = nickel.Nickel(self.sb, button=BUTTON, say=self.on_nickel).start()

        self.wait_for_first_sync()
        stored = self.wait_until(self.sb.sync_time, 30, "the sync time to be stored")
        show("demo", f"sync time stored in {os.path.relpath(self.sb.timestampfile, folder)}: "
                     f"{stored} ({time.strftime('%F %T %z', time.localtime(stored))})")
        self.second_cycle()
        self.summary(folder, stored)

    def wait_until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            self.check_daemon()
            if time.monotonic() > deadline:
                raise DemoFailure(f"gave up waiting for {what} after {timeout}s")
            time.sleep(0.2)

    def check_daemon(self):
        if self.failure is not None:
            raise DemoFailure(f"tomewick cannot sync with {self.url}: {self.failure}")
        if not self.sb.running():
            self.sb.wait_for_exit(5)
            last = self.sb.messages()[-1:] or ["(no report)"]
            raise DemoFailure(f"tomewick ended with status {self.sb.proc.returncode}: {last[0]}")
        if self.nk.errors:
            raise DemoFailure(f"simulated Nickel: {self.nk.errors[0]}")

    def wait_for_first_sync(self):
        learnt = None
        deadline = time.monotonic() + self.args.wait
        while not self.nk.refreshes or learnt is None:
            self.check_daemon()
            position = nickel.position_in_settings(self.sb.settings_text())
            if position is not None and learnt is None:
                learnt = position
                lines = [line for line in self.sb.settings_text().splitlines()
                         if line.startswith(("x=", "y="))]
                show("settings", f"learnt position ({position[0]}, {position[1]}) written into "
                                 f"{self.sb.settings_path}: {', '.join(lines)} "
                                 "(the earlier file kept as tomewick.ini.bak)")
            if time.monotonic() > deadline:
                raise DemoFailure(f"no library refresh within {self.args.wait}s")
            time.sleep(0.2)

    def second_cycle(self):
        """The next cycle finds nothing new: no book, no plug-in notice."""
        books, notices = self.books_landed, len(self.nk.notices)
        show("demo", "waiting for the next cycle, which should find the reader up to date")
        if self.server is not None:
            since = len(self.server.requests())
            self.wait_until(lambda: any(r.startswith("GET /opds ")
                                        for r in self.server.requests()[since:]),
                            30, "the next cycle")
            time.sleep(2)  # room for the rest of that cycle's requests
            fetched = [r for r in self.server.requests()[since:] if r.startswith("GET /get/")]
        else:
            time.sleep(3 + 5)  # aftersuccess, then the cycle itself
            fetched = []
        self.check_daemon()
        if fetched or self.books_landed != books or len(self.nk.notices) != notices:
            raise DemoFailure("the next cycle downloaded again instead of finding the reader "
                              "up to date")
        show("demo", "next cycle: catalogue read again, nothing new, no refresh: up to date")

    def summary(self, folder, stored):
        files = self.sb.book_files()
        rel = lambda p: os.path.relpath(p, folder)  # noqa: E731
        show("summary", f"{len(files)} books on the reader, "
                        f"{len(self.sb.downloaded_uuids())} recorded in {rel(self.sb.downloadedbooksfile)}")
        show("summary", f"{rel(self.sb.booksdir)}/")
        for line in nickel.library_tree(self.sb.booksdir):
            show("summary", "  " + line)
        position = nickel.position_in_settings(self.sb.settings_text())
        show("summary", f"Connect button learnt at ({position[0]}, {position[1]}), "
                        f"in {rel(self.sb.settings_path)}")
        show("summary", f"last sync {time.strftime('%F %T %z', time.localtime(stored))}, "
                        f"in {rel(self.sb.timestampfile)}")

    def stop(self):
        if self.nk is not None:
            self.nk.stop()
        if self.sb is not None and self.sb.proc is not None:
            pid = self.sb.pid
            self.sb.stop()
            show("demo", f"stopped tomewick (PID {pid})")
        if self.server is not None and self.server.proc is not None:
            pid = self.server.proc.pid
            self.server.stop()
            show("demo", f"stopped calibre-server (PID {pid})")


def main(argv):
    args = parse_args(argv)
    binary = os.environ.get("TOMEWICK_BINARY") or os.path.join(REPO, "build-demo", "tomewick")
    reason = sandbox.can_sandbox()
    if reason:
        print(f"demo: {reason}", file=sys.stderr)
        return 2
    if not os.access(binary, os.X_OK):
        print(f"demo: no daemon at {binary} (run scripts/demo, or set TOMEWICK_BINARY)",
              file=sys.stderr)
        return 2

    # A Ctrl-C or a kill still goes through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    demo = Demo(args, binary)
    status = 0
    try:
        demo.run()
    except DemoFailure as e:
        status = e.status
        print(f"demo: {e}", file=sys.stderr, flush=True)
    except (calibre_server.CalibreError, sandbox.SandboxError) as e:
        status = 1
        print(f"demo: {e}", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        status = 130
    finally:
        demo.stop()
    if status == 0:
        show("demo", f"done; look around in {os.path.realpath(args.dir)}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

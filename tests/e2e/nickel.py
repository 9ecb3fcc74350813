"""A simulated Nickel at the far end of the sandbox's pipe and touch device.

It reads the notices the daemon writes to the hardware-status pipe and does
what the reader's application would: "usb plug add" shows the connect dialog,
whose button is then tapped (by the daemon's synthetic tap, or, while no
position is known, by the simulated user's finger); "usb plug remove" ends
the connection and re-scans the library. Each step is told through `say`.
"""

import os
import re
import threading
import time
from typing import List, NamedTuple, Optional

from sandbox import ABS_PRESSURE, ABS_X, ABS_Y, BTN_TOUCH, EV_ABS, EV_KEY, EV_SYN, Event

PLUG_ADD = "usb plug add\n"
PLUG_REMOVE = "usb plug remove\n"


class SyntheticTap(NamedTuple):
    x: int
    y: int
    events: List[Event]
    problems: List[str]  # empty when the ten events are the expected press and release


class Refresh(NamedTuple):
    mode: str                     # "replay" or "learn"
    tap: Optional[SyntheticTap]   # the daemon's tap in replay mode
    user_tap: Optional[tuple]     # the position the user tapped in learn mode
    new_books: List[str]          # files under booksdir that the re-scan found new
    plug_add_at: float
    plug_remove_at: float


def check_synthetic_tap(events):
    """Reads the ten events of a synthetic tap; lists what is not as expected:
    press (Y, X, pressure 100, touch 1, SYN) and release (Y, X, pressure 0,
    touch 0, SYN), one time stamp per report, the release not before the press."""
    problems = []
    if len(events) != 10:
        return SyntheticTap(-1, -1, events, [f"{len(events)} events instead of 10"])
    x, y = events[1].value, events[0].value
    for half, (pressure, touch) in ((events[:5], (100, 1)), (events[5:], (0, 0))):
        shape = [(e.type, e.code, e.value) for e in half]
        expected = [(EV_ABS, ABS_Y, y), (EV_ABS, ABS_X, x), (EV_ABS, ABS_PRESSURE, pressure),
                    (EV_KEY, BTN_TOUCH, touch), (EV_SYN, 0, 0)]
        if shape != expected:
            problems.append(f"report {shape} instead of {expected}")
        if len({(e.sec, e.usec) for e in half}) != 1:
            problems.append("events of one report carry different time stamps")
    press, release = events[0], events[5]
    if (release.sec, release.usec) <= (press.sec, press.usec):
        problems.append("release not stamped after the press")
    return SyntheticTap(x, y, events, problems)


def position_in_settings(text):
    """The [update] x and y the daemon would load from settings text (last
    entry wins, converted as atoi does), or None when either is missing or
    negative: then the daemon learns."""
    section, values = None, {}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line[1:line.index("]")] if "]" in line else None
            continue
        m = re.match(r"([^=:;#]+?)\s*[=:]\s*(.*)$", line)
        if m and section == "update" and m.group(1) in ("x", "y"):
            n = re.match(r"\s*([+-]?\d+)", m.group(2))
            values[m.group(1)] = int(n.group(1)) if n else 0
    x, y = values.get("x", -1), values.get("y", -1)
    return (x, y) if x >= 0 and y >= 0 else None


class Nickel:
    """Answers the daemon's notices. `button` is where the simulated user taps
    the connect button in learn mode (None: the user never taps). `mode` is
    "auto" (decide from the settings file, as the daemon does at start-up and
    after its write-back), "learn" or "replay"."""

    def __init__(self, sandbox, button=(520, 710), say=None, mode="auto", event_timeout=15):
        self.sandbox = sandbox
        self.button = button
        self.say = say or (lambda text: None)
        self.mode = mode
        self.event_timeout = event_timeout
        self.refreshes: List[Refresh] = []
        self.notices: List[str] = []
        self.errors: List[str] = []
        self._library = set(sandbox.book_files())
        self._pending = None
        self._thread = None
        self._stop = threading.Event()
        self._cond = threading.Condition()

    def _decide_mode(self):
        if self.mode != "auto":
            return self.mode
        return "replay" if position_in_settings(self.sandbox.settings_text()) else "learn"

    def handle_notice(self, timeout):
        """Reads and answers one notice; returns it, or None when none came.
        A completed refresh (plug-in ... unplug) is appended to `refreshes`."""
        notice = self.sandbox.read_notice(timeout)
        if notice is None:
            return None
        now = time.time()
        self.notices.append(notice)
        if notice == PLUG_ADD:
            self._plug_in(now)
        elif notice == PLUG_REMOVE:
            self._unplug(now)
        else:
            self.errors.append(f"unknown notice {notice!r}")
            self.say(f"Nickel: ignores the unknown notice {notice!r}")
        with self._cond:
            self._cond.notify_all()
        return notice

    def _plug_in(self, now):
        if self._pending is not None:
            self.errors.append("plug-in notice while already connected")
        mode = self._decide_mode()
        self.say("Nickel: USB cable plugged in; shows the dialog 'Computer detected' "
                 "with its Connect button")
        tap = user = None
        if mode == "replay":
            try:
                events = self.sandbox.read_events(10, self.event_timeout)
            except AssertionError as e:
                self.errors.append(str(e))
                self.say(f"Nickel: no tap on the dialog ({e})")
            else:
                tap = check_synthetic_tap(events)
                if tap.problems:
                    self.errors.extend(tap.problems)
                    self.say(f"Nickel: odd tap at ({tap.x}, {tap.y}): {'; '.join(tap.problems)}")
                else:
                    self.say(f"Nickel: tap at ({tap.x}, {tap.y}) presses Connect; "
                             "the library is now open to the computer")
        elif self.button is not None:
            # Nothing reads the touch device here but the daemon: the finger's
            # events wait in the pipe until it opens the device.
            user = tuple(self.button)
            self.sandbox.write_user_tap(*user)
            self.say(f"user: taps Connect at ({user[0]}, {user[1]}) "
                     "(the daemon learns this position)")
        else:
            self.say("Nickel: waits for someone to tap Connect")
        self._pending = (mode, tap, user, now)

    def _unplug(self, now):
        if self._pending is None:
            self.errors.append("unplug notice without a plug-in notice")
            mode, tap, user, added = "unknown", None, None, now
        else:
            mode, tap, user, added = self._pending
        self._pending = None
        files = set(self.sandbox.book_files())
        new = sorted(files - self._library)
        self._library = files
        self.say("Nickel: USB cable unplugged; re-scans the library and finds "
                 f"{len(new)} new book{'s' if len(new) != 1 else ''}")
        for name in new:
            self.say(f"Nickel:   new in the library: {name}")
        with self._cond:
            self.refreshes.append(Refresh(mode, tap, user, new, added, now))

    def expect_refresh(self, timeout):
        """Answers notices until one whole refresh (plug-in to unplug) has been
        seen, at most `timeout` seconds; returns it or raises AssertionError."""
        count = len(self.refreshes)
        deadline = time.monotonic() + timeout
        while len(self.refreshes) == count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no library refresh within {timeout}s "
                                     f"(notices so far: {self.notices})")
            if self._thread is not None:
                with self._cond:
                    self._cond.wait(min(left, 0.5))
            else:
                self.handle_notice(min(left, 0.5))
        return self.refreshes[count]

    # ----- running beside a demo ----------------------------------------

    def start(self):
        """Answers notices on a thread of its own until stop()."""
        def loop():
            while not self._stop.is_set():
                try:
                    self.handle_notice(0.2)
                except (OSError, ValueError) as e:  # the sandbox closed its pipes
                    if not self._stop.is_set():
                        self.errors.append(str(e))
                    return
        self._thread = threading.Thread(target=loop, name="nickel", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None


def library_tree(root):
    """The folder tree under `root` as indented lines, for a person to read."""
    lines = []
    for folder, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        depth = os.path.relpath(folder, root).count(os.sep) + (folder != root)
        if folder != root:
            lines.append("  " * (depth - 1) + os.path.basename(folder) + "/")
        lines.extend("  " * depth + name for name in sorted(files))
    return lines

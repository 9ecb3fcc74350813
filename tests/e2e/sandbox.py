"""Runs the real daemon in a private mount namespace that the test owns.

The daemon talks to fixed paths: Nickel's pipe in /tmp, the touch device in
/dev/input and the interface state in /sys/class/net. Inside the namespace
folders of the test's own are bound over /tmp, /dev and /sys/class/net, so
the daemon finds the test's FIFOs and state files there, and the machine's
real paths are never touched. The bind mounts live only in the namespace and
vanish with its last process; the test reaches the same files through their
paths in its own folder, because a bind mount shares the inode.

Needs root (for unshare and mount) and a work folder outside /tmp, which the
namespace's /tmp hides.

The reader's build runs the same way in a chroot: with `chroot` (by default
$TOMEWICK_E2E_ARMHF_ROOT, the unpacked package with qemu-arm-static at its
top) the test's folders are bound into that tree instead, the work folder
appears as the reader's storage /mnt/onboard, and the daemon runs under the
emulator. Paths cross that border in both directions: the settings written
name the chroot's paths, and the daemon's output is recorded with them turned
back into the test's, so one assertion serves both builds.
"""

import os
import re
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import uuid
from typing import NamedTuple

# struct input_event with native sizes: 24 bytes on x86_64, 16 on the reader.
EVENT_FORMAT = "llHHi"
ARMHF_EVENT_FORMAT = "<iiHHi"

EV_SYN, EV_KEY, EV_ABS = 0, 1, 3
SYN_REPORT = 0
BTN_TOUCH = 330
ABS_X, ABS_Y, ABS_PRESSURE = 0, 1, 24

HARDWARE_STATUS = "nickel-hardware-status"
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}) (.*)$")
READY = "tomewick-sandbox: ready"

# The device nodes a C program may reasonably open; the rest of /dev stays out.
DEVICE_NODES = ("null", "zero", "full", "random", "urandom")

# Runs as "sh -c" inside the new namespace; $1 is the work folder, the rest
# is the command. exec keeps the PID that the test started for the daemon.
NAMESPACE_SCRIPT = r"""
set -e
work="$1"; ns="$1/ns"; shift
if [ "$1" = "--storage" ]; then
    mkdir -p "$ns/storage"
    mount -t tmpfs -o "size=$2" tmpfs "$ns/storage"
    mount --bind "$ns/storage" "$work/books"
    shift 2
fi
for node in DEVICE_NODES; do mount --bind "/dev/$node" "$ns/dev/$node"; done
mount --bind "$ns/net" /sys/class/net
mount --bind "$ns/tmp" /tmp
mount --rbind "$ns/dev" /dev
echo "READY" >&2
exec "$@"
"""

# The chroot's variant: the test's folders go into the tree, the storage too.
CHROOT_SCRIPT = r"""
set -e
work="$1"; ns="$1/ns"; tree="$2"; shift 2
for node in DEVICE_NODES; do mount --bind "/dev/$node" "$ns/dev/$node"; done
mount --bind "$ns/net" "$tree/sys/class/net"
mount --bind "$ns/tmp" "$tree/tmp"
mount --rbind "$ns/dev" "$tree/dev"
mount --bind "$work" "$tree/STORAGE"
echo "READY" >&2
exec "$@"
"""

# The reader's storage, where the chroot sees the work folder.
STORAGE = "/mnt/onboard"
# Where the package check puts the (static) emulator.
EMULATOR = "/qemu-arm-static"
MOUNT_POINTS = ("dev", "tmp", "sys/class/net", STORAGE.lstrip("/"))


def _filled(script):
    return (script.replace("DEVICE_NODES", " ".join(DEVICE_NODES)).replace("READY", READY)
            .replace("STORAGE", STORAGE.lstrip("/")))


NAMESPACE_SCRIPT = _filled(NAMESPACE_SCRIPT)
CHROOT_SCRIPT = _filled(CHROOT_SCRIPT)

DEFAULT_BASE = os.environ.get("TOMEWICK_E2E_TMPDIR", "/var/tmp")
FROM_ENVIRONMENT = object()


class SandboxError(Exception):
    pass


class Event(NamedTuple):
    sec: int
    usec: int
    type: int
    code: int
    value: int


def pack_event(type_, code, value, when=None, fmt=EVENT_FORMAT):
    when = time.time() if when is None else when
    sec = int(when)
    return struct.pack(fmt, sec, int((when - sec) * 1e6), type_, code, value)


def user_tap(x, y, pressure=60, fmt=EVENT_FORMAT):
    """A finger's press report, then its release report, as the touch device
    sends them."""
    now = time.time()
    press = [(EV_ABS, ABS_X, x), (EV_ABS, ABS_Y, y), (EV_ABS, ABS_PRESSURE, pressure),
             (EV_KEY, BTN_TOUCH, 1), (EV_SYN, SYN_REPORT, 0)]
    release = [(EV_ABS, ABS_X, x), (EV_ABS, ABS_Y, y), (EV_ABS, ABS_PRESSURE, 0),
               (EV_KEY, BTN_TOUCH, 0), (EV_SYN, SYN_REPORT, 0)]
    return (b"".join(pack_event(*e, when=now, fmt=fmt) for e in press)
            + b"".join(pack_event(*e, when=now + 0.08, fmt=fmt) for e in release))


def message_of(line):
    """A log line without its time stamp; lines of another shape unchanged."""
    m = LOG_LINE.match(line)
    return m.group(2) if m else line


def format_ini(settings):
    """{section: {key: value}} as INI text; a value of None leaves the key out."""
    out = []
    for section, entries in settings.items():
        out.append(f"[{section}]")
        out.extend(f"{k}={v}" for k, v in entries.items() if v is not None)
        out.append("")
    return "\n".join(out)


# The daemon never ends by itself: a test that crashes must not leave it
# behind. setpriv sets the parent-death signal and execs the rest, so no
# Python code runs between fork and exec while the sandbox's threads live.
DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL", "--"]


def _descendants(pid):
    """The PIDs below `pid`, children first."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop(0)
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        found += children
        queue += children
    return found


def files_under(top):
    """Every file below `top`, as paths relative to it, sorted."""
    found = []
    for folder, _, files in os.walk(top):
        found += [os.path.relpath(os.path.join(folder, name), top) for name in files]
    return sorted(found)


def strace_inject(path, calls, fault):
    """A wrapper that makes these system calls on `path` (a name or a
    descriptor opened on it) meet `fault`, as strace's inject= writes it."""
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", f"inject={calls}:{fault}"]


def strace_kill(path, calls, when=1):
    """A wrapper that kills the daemon at the entry of the `when`th of these
    system calls on `path`."""
    return strace_inject(path, calls, f"signal=KILL:when={when}")


def can_sandbox():
    """None when a sandbox can run here, otherwise why not (for a skip)."""
    if os.geteuid() != 0:
        return "the sandbox needs root for its mount namespace"
    for tool in ("unshare", "mount", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


class Sandbox:
    """One run of the daemon with settings, FIFOs and state files of its own.

    `settings` is a dict merged over default_settings() (a None value removes
    a key), or INI text written as it is. The work folder is `root` (created
    when None and removed by cleanup() unless `keep`). Callbacks on_stderr and
    on_stdout see each line as it arrives, for a person watching.

    With `chroot` (a folder; by default $TOMEWICK_E2E_ARMHF_ROOT, unset: none)
    the daemon runs inside that tree under its EMULATOR, `binary` is a path
    within it, and `event_format` defaults to the reader's. `wrapper` is a
    command that runs the daemon (or chroot), e.g. one that restricts it; by
    default the words of $TOMEWICK_E2E_WRAPPER.

    With `storage` (a tmpfs size such as "4m") the books folder is the
    reader's storage: a tmpfs of that size kept in the namespace and bound
    onto the folder, which unmount_storage() and mount_storage() take away
    and bring back as the firmware does (the same file system again). The
    test then sees the storage through storage_path() and the bare folder
    below it at `booksdir`. Not with `chroot`.
    """

    def __init__(self, binary, settings=None, env=None, root=None, keep=False,
                 event_format=None, on_stderr=None, on_stdout=None,
                 chroot=FROM_ENVIRONMENT, wrapper=FROM_ENVIRONMENT, storage=None):
        if chroot is FROM_ENVIRONMENT:
            chroot = os.environ.get("TOMEWICK_E2E_ARMHF_ROOT") or None
        if storage and chroot:
            raise SandboxError("a storage of its own is not made in a chroot")
        self.storage = storage
        if wrapper is FROM_ENVIRONMENT:
            wrapper = shlex.split(os.environ.get("TOMEWICK_E2E_WRAPPER", ""))
        self.wrapper = list(wrapper or ())
        self.chroot = os.path.realpath(chroot) if chroot else None
        self.binary = os.path.abspath(binary)
        if self.chroot is not None:
            self.binary_inside = "/" + os.path.relpath(os.path.realpath(self.binary), self.chroot)
            if self.binary_inside.startswith("/.."):
                raise SandboxError(f"{self.binary} is not in the chroot {self.chroot}")
            if not os.access(self.chroot + EMULATOR, os.X_OK):
                raise SandboxError(f"no emulator at {EMULATOR} in the chroot {self.chroot}")
        if event_format is None:
            event_format = EVENT_FORMAT if self.chroot is None else ARMHF_EVENT_FORMAT
        self.env = dict(env or {})
        self.event_format = event_format
        self.event_size = struct.calcsize(event_format)
        self.on_stderr = on_stderr
        self.on_stdout = on_stdout
        if root is None:
            os.makedirs(DEFAULT_BASE, exist_ok=True)
            root = tempfile.mkdtemp(prefix="tomewick-e2e-", dir=DEFAULT_BASE)
        else:
            os.makedirs(root, exist_ok=True)
        self.keep = keep
        self.root = os.path.realpath(root)
        if self.root == "/tmp" or self.root.startswith("/tmp/"):
            raise SandboxError(f"work folder {self.root} would be hidden by the namespace's /tmp")

        self.settings_path = os.path.join(self.root, "tomewick.ini")
        self.booksdir = os.path.join(self.root, "books")
        self.statedir = os.path.join(self.root, "state")
        self.timestampfile = os.path.join(self.statedir, "lastupdated")
        self.downloadedbooksfile = os.path.join(self.statedir, "downloaded")
        self.calibremetadatafile = os.path.join(self.statedir, "metadata.calibre")
        ns = os.path.join(self.root, "ns")
        self.ns_tmp = os.path.join(ns, "tmp")
        self.ns_dev = os.path.join(ns, "dev")
        self.ns_net = os.path.join(ns, "net")
        self.hardware_status_path = os.path.join(self.ns_tmp, HARDWARE_STATUS)
        self.touch_path = os.path.join(self.ns_dev, "input", "event1")
        self._prepare_folders()

        if settings is None or isinstance(settings, dict):
            self.write_settings(self.default_settings(settings or {}))
        else:
            self.write_settings(settings)

        self.proc = None
        self.stderr_lines = []
        self.stdout_lines = []
        self._cond = threading.Condition()
        self._readers = []
        self._ready = False
        self._hw_fd = None
        self._hw_buffer = b""
        self._pipe_left = False
        self._touch_fd = None
        self._touch_buffer = b""

    # ----- set-up -------------------------------------------------------

    def _prepare_folders(self):
        for d in (self.booksdir, self.statedir, self.ns_tmp, self.ns_net,
                  os.path.join(self.ns_dev, "input")):
            os.makedirs(d, exist_ok=True)
        for node in DEVICE_NODES:
            open(os.path.join(self.ns_dev, node), "a").close()
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            link = os.path.join(self.ns_dev, name)
            if not os.path.lexists(link):
                os.symlink(target, link)
        for fifo in (self.hardware_status_path, self.touch_path):
            if not os.path.exists(fifo):
                os.mkfifo(fifo, 0o600)
        if not os.path.exists(self.operstate_path("lo")):
            self.set_network("up\n")
        if self.chroot is not None:
            for point in MOUNT_POINTS:
                os.makedirs(os.path.join(self.chroot, point), exist_ok=True)

    # ----- paths across the chroot's border -----------------------------

    def inside(self, path):
        """The path under which the daemon sees the test's `path`."""
        if self.chroot is None:
            return path
        rel = os.path.relpath(path, self.root)
        if rel.startswith(".."):
            raise SandboxError(f"{path} is outside the work folder, not seen in the chroot")
        return STORAGE if rel == "." else f"{STORAGE}/{rel}"

    def _to_inside(self, text):
        if self.chroot is None:
            return text
        return re.sub(re.escape(self.root) + r"(?![\w.-])", STORAGE, text)

    def _to_outside(self, text):
        if self.chroot is None:
            return text
        return re.sub(re.escape(STORAGE) + r"(?![\w.-])", self.root, text)

    def default_settings(self, overrides=None):
        """Paths inside the work folder, interface "lo", short sleeps, a known
        tap position (replay mode); merged with `overrides`."""
        settings = {
            "calibre": {"url": "http://127.0.0.1:9/"},
            "paths": {
                "timestampfile": self.timestampfile,
                "downloadedbooksfile": self.downloadedbooksfile,
                "calibremetadatafile": self.calibremetadatafile,
                "booksdir": self.booksdir,
            },
            "network": {"device": "lo", "pollinterval": 1, "timeout": 30},
            "sleep": {"aftererror": 1, "aftersuccess": 2, "afteruptodate": 2},
            "update": {"delay": 0, "x": 300, "y": 700},
        }
        if self.storage:
            # A storage of a few MB: none of it kept free unless a test asks.
            settings["paths"]["keepfree"] = 0
        for section, entries in (overrides or {}).items():
            settings.setdefault(section, {}).update(entries)
        return settings

    def write_settings(self, settings):
        """Writes the settings file; paths in the work folder are written as
        the daemon sees them."""
        text = settings if isinstance(settings, str) else format_ini(settings)
        text = self._to_inside(text)
        with open(self.settings_path, "w") as f:
            f.write(text)

    def settings_text(self):
        with open(self.settings_path) as f:
            return f.read()

    def operstate_path(self, device="lo"):
        return os.path.join(self.ns_net, device, "operstate")

    def set_network(self, state, device="lo"):
        """Writes the interface's state file, e.g. "up\\n" or "down\\n"."""
        os.makedirs(os.path.dirname(self.operstate_path(device)), exist_ok=True)
        # Rewritten in place, never replaced by a rename: inside the namespace
        # the file is seen through a bind, which follows the inode.
        with open(self.operstate_path(device), "a+") as f:
            f.seek(0)
            f.truncate()
            f.write(state)

    def remove_interface(self, device):
        shutil.rmtree(os.path.dirname(self.operstate_path(device)), ignore_errors=True)

    # ----- the process --------------------------------------------------

    def start(self, args=(), timeout=20, hold_pipes=True):
        """Starts the daemon; returns once the namespace is set up.

        With `hold_pipes` the sandbox keeps both FIFOs open for reading and
        writing, so the daemon's blocking opens succeed at once and what it
        writes waits in the pipe until read.
        """
        if self.proc is not None:
            raise SandboxError("already started")
        if hold_pipes:
            if not self._pipe_left:
                self._hw_fd = os.open(self.hardware_status_path, os.O_RDWR | os.O_NONBLOCK)
            self._touch_fd = os.open(self.touch_path, os.O_RDWR | os.O_NONBLOCK)
        env = dict(os.environ)
        env.update(self.env)
        env["TOMEWICK_CONFIG"] = self.inside(self.settings_path)
        # The machine's own system bus stays out of reach: a test that wants
        # a bus passes the address of one of its own in `env`.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.env.get(
            "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + self.inside(os.path.join(self.root, "no-system-bus")))
        cmd = [*DIE_WITH_PARENT, "unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c"]
        if self.chroot is None:
            storage = ["--storage", self.storage] if self.storage else []
            cmd += [NAMESPACE_SCRIPT, "sandbox", self.root, *storage, *self.wrapper, self.binary, *args]
        else:
            cmd += [CHROOT_SCRIPT, "sandbox", self.root, self.chroot, *self.wrapper,
                    "chroot", self.chroot, EMULATOR, self.binary_inside, *args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=self.root)
        self.pid = self.proc.pid
        for stream, lines, callback in ((self.proc.stderr, self.stderr_lines, self.on_stderr),
                                        (self.proc.stdout, self.stdout_lines, self.on_stdout)):
            t = threading.Thread(target=self._pump, args=(stream, lines, callback), daemon=True)
            t.start()
            self._readers.append(t)
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._ready and self.proc.poll() is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(min(left, 0.2))
        if not self._ready:
            self.stop()
            raise SandboxError("the sandbox did not come up:\n" + "\n".join(self.stderr_lines))
        return self

    def _pump(self, stream, lines, callback):
        for raw in iter(stream.readline, b""):
            line = self._to_outside(raw.decode("utf-8", "replace").rstrip("\n"))
            with self._cond:
                if stream is self.proc.stderr and not self._ready and line == READY:
                    self._ready = True
                    self._cond.notify_all()
                    continue
                lines.append(line)
                self._cond.notify_all()
            if callback:
                callback(line)
        stream.close()
        with self._cond:
            self._cond.notify_all()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_for_exit(self, timeout):
        """The exit status, or None if the daemon still runs after `timeout`."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._readers:
            t.join(5)
        return status

    def stop(self, timeout=10):
        """Ends the daemon (only the PID this sandbox started) and closes the
        FIFOs. Returns the exit status, None if it was never started."""
        status = None
        if self.proc is not None:
            # A wrapper (strace) that ends on SIGTERM leaves its child behind:
            # the daemon is ended by its own PID too.
            below = _descendants(self.proc.pid) if self.proc.poll() is None else []
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout)
            status = self.proc.returncode
            for pid in below:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for t in self._readers:
                t.join(5)
        for name in ("_hw_fd", "_touch_fd"):
            fd = getattr(self, name)
            if fd is not None:
                os.close(fd)
                setattr(self, name, None)
        return status

    def restart(self, args=(), timeout=20, hold_pipes=True):
        """Stops the daemon and starts it again on the same folder, settings
        and state; the lines of the earlier run are forgotten."""
        self.stop()
        self.proc = None
        self._readers = []
        self._ready = False
        self._hw_buffer = self._touch_buffer = b""
        with self._cond:
            self.stderr_lines.clear()
            self.stdout_lines.clear()
        return self.start(args, timeout, hold_pipes)

    # ----- the reader's storage ---------------------------------------

    def _in_namespace(self, *command):
        subprocess.run(["nsenter", "--target", str(self.pid), "--mount", "--", *command],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)

    def storage_path(self, *parts):
        """A path on the storage as the daemon sees it (while it runs)."""
        return os.path.join(f"/proc/{self.pid}/root{self.booksdir}", *parts)

    def unmount_storage(self):
        """Takes the storage away as the firmware does for a USB connection;
        lazily, so a file the daemon holds open does not stop it."""
        self._in_namespace("umount", "-l", self.booksdir)

    def mount_storage(self):
        self._in_namespace("mount", "--bind", os.path.join(self.root, "ns", "storage"), self.booksdir)

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    # ----- what the daemon says -----------------------------------------

    def messages(self, start=0):
        """Log messages without their time stamps, from line `start` on."""
        with self._cond:
            return [message_of(line) for line in self.stderr_lines[start:]]

    def mark(self):
        """The number of log lines so far, for waits on later lines only."""
        with self._cond:
            return len(self.stderr_lines)

    def wait_for_log(self, pattern, timeout, start=0):
        """The first log message from line `start` on that matches `pattern`
        (re.search on the message without its time stamp). Returns (index,
        match); raises AssertionError with the log when none comes in time
        or the daemon ends without it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.stderr_lines)):
                    m = regex.search(message_of(self.stderr_lines[i]))
                    if m:
                        return i, m
                start = max(start, len(self.stderr_lines))
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc is not None and self.proc.poll() is not None
                                 and not any(t.is_alive() for t in self._readers)):
                    break
                self._cond.wait(min(left, 0.5))
        raise AssertionError(f"no log line matching {pattern!r} within {timeout}s; log:\n"
                             + self.log_text())

    def wait_for_stdout(self, count, timeout):
        """Waits until stdout has at least `count` lines; returns them all."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.stdout_lines) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.stdout_lines)} of {count} stdout lines "
                                         f"within {timeout}s; log:\n" + self.log_text())
                self._cond.wait(min(left, 0.5))
            return list(self.stdout_lines)

    def log_text(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    # ----- Nickel's pipe and the touch device ---------------------------

    def _read_fd(self, fd, want, timeout):
        """Up to `want` bytes from a held FIFO, waiting at most `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            if ready:
                try:
                    return os.read(fd, want)
                except BlockingIOError:
                    pass
            if left <= 0:
                return b""

    def leave_pipe(self, how="no reader"):
        """Nickel goes: the test stops reading the hardware-status FIFO ("no
        reader"), removes it ("gone"), or puts a regular file in its place
        ("file"), as a stopped Nickel or another reading app leaves it; also
        before start(), which then holds only the touch device."""
        if self._hw_fd is not None:
            os.close(self._hw_fd)
            self._hw_fd = None
        self._hw_buffer = b""
        self._pipe_left = True
        if how in ("gone", "file"):
            os.unlink(self.hardware_status_path)
        if how == "file":
            with open(self.hardware_status_path, "w") as f:
                f.write("")
        elif how not in ("no reader", "gone"):
            raise SandboxError(f"no way {how!r} to leave the pipe")

    def take_pipe(self):
        """Nickel is back: a FIFO at the path, read by the test."""
        if not self._pipe_left:
            return
        try:
            if not stat.S_ISFIFO(os.lstat(self.hardware_status_path).st_mode):
                os.unlink(self.hardware_status_path)
        except FileNotFoundError:
            pass
        if not os.path.lexists(self.hardware_status_path):
            os.mkfifo(self.hardware_status_path, 0o600)
        self._pipe_left = False
        self._hw_fd = os.open(self.hardware_status_path, os.O_RDWR | os.O_NONBLOCK)

    def read_notice(self, timeout):
        """The next line written to Nickel's pipe, newline included, or None."""
        if self._hw_fd is None:
            raise SandboxError("the sandbox does not hold the pipe")
        deadline = time.monotonic() + timeout
        while b"\n" not in self._hw_buffer:
            left = deadline - time.monotonic()
            chunk = self._read_fd(self._hw_fd, 4096, left) if left > 0 else b""
            if not chunk:
                return None
            self._hw_buffer += chunk
        line, _, self._hw_buffer = self._hw_buffer.partition(b"\n")
        return line.decode("utf-8", "replace") + "\n"

    def read_events(self, count, timeout):
        """The next `count` input events written to the touch device; raises
        AssertionError with what came when fewer arrive in time."""
        if self._touch_fd is None:
            raise SandboxError("the sandbox does not hold the touch device")
        want = count * self.event_size
        deadline = time.monotonic() + timeout
        while len(self._touch_buffer) < want:
            left = deadline - time.monotonic()
            chunk = self._read_fd(self._touch_fd, 4096, left) if left > 0 else b""
            if not chunk:
                got = len(self._touch_buffer) // self.event_size
                raise AssertionError(f"{got} of {count} touch events within {timeout}s")
            self._touch_buffer += chunk
        data, self._touch_buffer = self._touch_buffer[:want], self._touch_buffer[want:]
        return [Event(*struct.unpack_from(self.event_format, data, i * self.event_size))
                for i in range(count)]

    def pending_touch_bytes(self, timeout=0.0):
        """Bytes in the touch device not yet read (reads them)."""
        if self._touch_fd is None:
            raise SandboxError("the sandbox does not hold the touch device")
        data = self._touch_buffer
        self._touch_buffer = b""
        while True:
            chunk = self._read_fd(self._touch_fd, 4096, timeout)
            if not chunk:
                return data
            data += chunk
            timeout = 0

    def write_touch(self, data):
        """Puts events into the touch device, as the screen would."""
        if self._touch_fd is None:
            raise SandboxError("the sandbox does not hold the touch device")
        # One write below PIPE_BUF is atomic: the daemon never sees half a tap.
        written = os.write(self._touch_fd, data)
        if written != len(data):
            raise SandboxError(f"short write to the touch device: {written} of {len(data)}")

    def write_user_tap(self, x, y, pressure=60):
        self.write_touch(user_tap(x, y, pressure, self.event_format))

    # ----- what the daemon left on disk ---------------------------------

    def downloaded_uuids(self):
        """The downloaded-books file as a list of UUIDs (raises if its size is
        not a whole number of 16-byte records)."""
        try:
            with open(self.downloadedbooksfile, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        if len(data) % 16:
            raise AssertionError(f"downloaded-books file of {len(data)} bytes")
        return [uuid.UUID(bytes=data[i:i + 16]) for i in range(0, len(data), 16)]

    def sync_time(self):
        """The stored sync time, None when there is no timestamp file."""
        try:
            with open(self.timestampfile, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        if len(data) != 4:
            raise AssertionError(f"timestamp file of {len(data)} bytes")
        return struct.unpack("=i", data)[0]

    def book_files(self):
        """Every file under booksdir, as paths relative to it, sorted."""
        return files_under(self.booksdir)

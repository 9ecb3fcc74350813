#!/usr/bin/env python3
"""The daemon's first full sync and an all-known cycle against plain clients.

    sync_bench.py --binary build-bench/tomewick [--books 10000 50000]
                  [--work /var/tmp/tomewick-bench] [--json FILE] [--perf FOLDER]
                  [--book-size BYTES] [--rate BYTES_PER_SECOND] [--first-sync-only]

For each catalogue size it generates the catalogue (catalogue.py, kept in the
work folder for later runs), serves it with static_server.py on 127.0.0.1 and
measures:

  first sync   the daemon, started with no downloaded-books and no timestamp
               file: wall time from its start to the last book on disk (the
               downloaded-books file holds every UUID), its CPU (user+sys,
               /proc/<pid>/stat) and peak RSS (VmHWM) when it has gone to
               sleep after the cycle;
  curl         one curl process fetching the same URLs (root, every page,
               every book) over one connection, from a -K file of url/output
               pairs; wall, CPU and peak RSS from wait4;
  known cycle  the daemon with every UUID already in its downloaded-books
               file and no timestamp file, so the cycle harvests every page and
               downloads nothing: the CPU from the moment the network comes up
               to its sleep, and the peak RSS;
  baselines    for the same page bytes: curl fetching only the pages, and
               xmllint (libxml2) parsing them into trees, and streaming them.

--book-size grows every book to that many bytes and --rate paces each of the
server's answers (static_server.py). --first-sync-only measures the transfer
of large books: the first sync and curl alone, then the fsync of every file
curl wrote and of its folder, the part of the daemon's durability that grows
with the bytes; the report gives MB/s of the downloads.

The daemon runs in the end-to-end sandbox (tests/e2e/sandbox.py; needs root)
with sleeps of a million seconds, so one cycle runs; it is stopped by its PID.
The end of a cycle is seen in the server's request log, the daemon's stdout
and files, and /proc: the daemon in its sleep system call, its CPU time still.
Every wait is bounded.
"""

import argparse
import ctypes
import json
import statistics
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import catalogue  # noqa: E402
import sandbox  # noqa: E402
from waiting import stop_process  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
NEVER = 1000000  # seconds: no second cycle within a run
# The daemon's sleeps are nanosleep; glibc makes them clock_nanosleep.
SLEEP_CALLS = {"x86_64": {35, 230}, "aarch64": {101, 115}, "armv7l": {162, 265}}
TIME = "/usr/bin/time"  # GNU time
SYNC_TIMEOUT = 3600
CYCLE_TIMEOUT = 900


class BenchError(Exception):
    pass


# ----- /proc ---------------------------------------------------------------

def cpu_of(pid):
    """(user, sys) seconds of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError(f"no {key} in /proc/{pid}/status")


def sleeping(pid):
    """True while the process sits in a sleep system call."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            word = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return word.isdigit() and int(word) in SLEEP_CALLS.get(platform.machine(), set())


def wait_quiet(sb, timeout, settle=0.3):
    """Waits until the daemon sleeps and its CPU time has stopped moving for
    `settle` seconds; returns its (user, sys)."""
    deadline = time.monotonic() + timeout
    last, since = None, None
    while time.monotonic() < deadline:
        if not sb.running():
            raise BenchError("the daemon ended:\n" + sb.log_text()[-4000:])
        now = cpu_of(sb.pid) if sleeping(sb.pid) else None
        if now is None or now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return now
        time.sleep(0.02)
    raise BenchError(f"the daemon did not settle within {timeout}s")


def wait_for_exec(sb, timeout=10):
    """The sandbox reports ready just before its shell execs the daemon."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{sb.pid}/comm") as f:
            comm = f.read().strip()
        if comm == os.path.basename(sb.binary)[:15]:
            return
        time.sleep(0.001)
    raise BenchError(f"PID {sb.pid} is {comm!r}, not the daemon")


# ----- helpers -------------------------------------------------------------

def run_measured(cmd, **kwargs):
    """Runs a command to its end: wall seconds, user, sys, peak RSS in KiB.

    Through GNU time: a child forked straight from this Python process would
    carry Python's resident set into its own peak across the exec.
    """
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out:
        start = time.monotonic()
        proc = subprocess.run([TIME, "-f", "%U %S %M", "-o", out.name, *cmd], **kwargs)
        wall = time.monotonic() - start
        if proc.returncode != 0:
            raise BenchError(f"{cmd[0]} exited with {proc.returncode}")
        user, sys_, hwm = out.read().split()[-3:]
    return {"wall": wall, "user": float(user), "sys": float(sys_), "hwm_kb": int(hwm)}


def lines(path):
    with open(path) as f:
        return f.read().split()


class Profile:
    """perf record of one process for a stretch of a run (cpu-clock, so it
    works without hardware counters); nothing when `folder` is None."""

    def __init__(self, folder, name, pid):
        self.proc = None
        if folder:
            os.makedirs(folder, exist_ok=True)
            self.path = os.path.join(os.path.abspath(folder), name + ".data")
            self.proc = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999",
                                          "-g", "-p", str(pid), "-o", self.path],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # attached before the stretch begins

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(60)
            print(f"  profile: perf report -i {self.path}", flush=True)


class Server:
    def __init__(self, folder, log, rate=0, sndbuf=0):
        self.log = log
        open(log, "w").close()
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "static_server.py"),
                                      folder, "--log", log, "--rate", str(rate), "--sndbuf", str(sndbuf)],
                                     stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def requests(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        stop_process(self.proc, 10)


def daemon_settings(url):
    return {"calibre": {"url": url + "/"},
            "network": {"device": "lo", "pollinterval": 1, "timeout": 0},
            "sleep": {"aftererror": NEVER, "aftersuccess": NEVER, "afteruptodate": NEVER}}


def reports(sb):
    """Log messages other than the expected ones of a first sync."""
    expected = ("Downloading ", "Error stat()ing downloaded books file",
                "Error opening calibre metadata file")
    return [m for m in sb.messages() if m and not m.startswith(expected)]


# ----- the measurements ----------------------------------------------------

def first_sync(binary, server, cat, work, total, profile=None, name="first", storage=None, wrapper=(),
               tmpfs=None):
    """`storage` (bytes): the books folder is a fresh ext4 image of that size;
    `wrapper`: a command that runs the daemon (eatmydata); `tmpfs`: "plain",
    the books folder is a tmpfs storage in the sandbox, "log", the same and
    the daemon appends its lines to .adds/tomewick/tomewick.log there, as the
    start script has it do on the reader."""
    sb = sandbox.Sandbox(binary, daemon_settings(server.url), root=os.path.join(work, name), wrapper=wrapper,
                         storage="1g" if tmpfs else None)
    log = os.path.join(sb.booksdir, ".adds", "tomewick", "tomewick.log")
    if tmpfs == "log":
        sb.env.update({"TOMEWICK_LOG_STORAGE": sb.booksdir, "TOMEWICK_LOG": log})
    image = Ext4Image(os.path.join(work, name + ".ext4"), sb.booksdir, storage) if storage else None
    try:
        target = 16 * total
        if profile:
            # Held at the network wait until perf is attached: the wall time
            # then runs from the network coming up.
            sb.set_network("down\n")
        start = time.monotonic()
        sb.start()
        wait_for_exec(sb)
        if profile:
            perf = Profile(profile, f"first-{total}", sb.pid)
            sb.set_network("up\n")
            start = time.monotonic()
        harvest_end = harvest_cpu = None
        deadline = start + SYNC_TIMEOUT
        while True:
            if harvest_end is None and sb.stdout_lines:
                # The first download path is printed as soon as the harvest is done.
                harvest_end, harvest_cpu = time.monotonic() - start, sum(cpu_of(sb.pid))
            try:
                if os.path.getsize(sb.downloadedbooksfile) >= target:
                    break
            except FileNotFoundError:
                pass
            if not sb.running():
                raise BenchError("the daemon ended:\n" + sb.log_text()[-4000:])
            if time.monotonic() > deadline:
                raise BenchError(f"not every book within {SYNC_TIMEOUT}s")
            time.sleep(0.01)
        wall = time.monotonic() - start
        user, sys_ = wait_quiet(sb, CYCLE_TIMEOUT)
        if profile:
            perf.stop()
        hwm = status_kb(sb.pid, "VmHWM")
        top = sb.storage_path() if tmpfs else sb.booksdir
        files = [os.path.join(d, n) for d, _, names in os.walk(top) for n in names
                 if not d.startswith(os.path.join(top, ".adds"))]
        if len(files) != total or len(set(sb.downloaded_uuids())) != total:
            raise BenchError(f"{len(files)} book files, expected {total}")
        if sb.sync_time() is None:
            raise BenchError("no sync time stored after the first sync")
        if tmpfs == "log":
            # As the daemon sees it, in the sandbox's mount namespace.
            # It moves to ".1" at 256 KB: the last download's path is in it.
            with open(f"/proc/{sb.pid}/root{log}", "rb") as f:
                if sb.stdout_lines[-1].encode() not in f.read():
                    raise BenchError(f"the last download is not in {log}")
        return {"wall": wall, "user": user, "sys": sys_, "hwm_kb": hwm,
                "harvest_wall": harvest_end, "harvest_cpu": harvest_cpu,
                "reports": reports(sb)[:5]}
    finally:
        sb.stop()
        if image:
            image.remove()


def known_cycle(binary, server, cat, work, pages, profile=None):
    sb = sandbox.Sandbox(binary, daemon_settings(server.url), root=os.path.join(work, "known"))
    try:
        shutil.copyfile(os.path.join(cat, "downloaded"), sb.downloadedbooksfile)
        # Held at the network wait, so start-up is measured apart from the cycle.
        sb.set_network("down\n")
        sb.start()
        wait_for_exec(sb)
        before = wait_quiet(sb, 120)
        startup_hwm = status_kb(sb.pid, "VmHWM")
        perf = Profile(profile, f"known-{len(pages)}-feeds", sb.pid)
        seen = len(server.requests())
        sb.set_network("up\n")
        up = time.monotonic()
        deadline = up + CYCLE_TIMEOUT
        while len(server.requests()) - seen < len(pages):
            if not sb.running():
                raise BenchError("the daemon ended:\n" + sb.log_text()[-4000:])
            if time.monotonic() > deadline:
                raise BenchError(f"{len(server.requests()) - seen} of {len(pages)} pages "
                                 f"within {CYCLE_TIMEOUT}s")
            time.sleep(0.01)
        last_page = time.monotonic() - up
        after = wait_quiet(sb, CYCLE_TIMEOUT)
        perf.stop()
        fetched = [r.split("\t")[1] for r in server.requests()[seen:]]
        if fetched != pages or sb.stdout_lines:
            raise BenchError("the all-known cycle fetched other targets or downloaded books")
        return {"user": after[0] - before[0], "sys": after[1] - before[1],
                "wall_to_last_page": last_page, "startup_cpu": sum(before),
                "startup_hwm_kb": startup_hwm, "hwm_kb": status_kb(sb.pid, "VmHWM"),
                "reports": [m for m in reports(sb) if m][:5]}
    finally:
        sb.stop()


def book_path(target):
    """Where the daemon puts the book of a target, relative to its books folder."""
    b = catalogue.book(int(target.split("/")[3]))
    return f"{b['author']}/{b['title']}.epub"


def fsync_files(folder):
    """Seconds to fsync every file under `folder` and then each folder, the
    daemon's order; the data is still in the page cache when this runs."""
    start = time.monotonic()
    for path, _, names in os.walk(folder):
        for name in names:
            fd = os.open(os.path.join(path, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    return time.monotonic() - start


def bench_size(binary, work, total, page_size, profile=None, book_size=None, rate=0,
               first_only=False, tmpfs=None):
    name = f"catalogue-{total}" + (f"-{book_size}" if book_size else "")
    cat = catalogue.generate(os.path.join(work, name), total, page_size, book_size)
    with open(os.path.join(cat, "catalogue.json")) as f:
        info = json.load(f)
    pages, books = lines(os.path.join(cat, "pages.txt")), lines(os.path.join(cat, "books.txt"))
    # Kept until the whole benchmark ends: on ext4 without a journal, creating
    # files soon after deleting many costs the allocator a scan of the
    # recently freed inodes, which would be charged to the next client.
    run = tempfile.mkdtemp(prefix=f"run-{total}-", dir=work)
    server = Server(cat, os.path.join(run, "requests.log"), rate)
    result = {"books": total, "pages": len(pages), "page_bytes": info["page_bytes"],
              "book_bytes": info["book_bytes"], "rate": rate, "first_only": first_only}
    try:
        result["first_sync"] = first_sync(binary, server, cat, run, total, profile, tmpfs=tmpfs)
        if not first_only:
            result["known_cycle"] = known_cycle(binary, server, cat, run, pages, profile)

        # The same files in the same folders as the daemon's (author/title.epub).
        clients = (("curl_all", pages + books),) + (() if first_only else (("curl_pages", pages),))
        for name, targets in clients:
            out = os.path.join(run, name)
            os.makedirs(out)
            cfg = os.path.join(run, name + ".cfg")
            with open(cfg, "w") as f:
                for i, target in enumerate(targets):
                    dest = book_path(target) if target.startswith("/get/") else f"feed-{i}"
                    f.write(f'url = "{server.url}{target}"\noutput = "{out}/{dest}"\n')
            seen = len(server.requests())
            result[name] = run_measured(["curl", "--silent", "--show-error", "--fail",
                                         "--create-dirs", "--interface", "lo", "-K", cfg])
            if len(server.requests()) - seen != len(targets):
                raise BenchError(f"{name}: the server saw another number of requests")
        if first_only:
            result["curl_fsync"] = fsync_files(os.path.join(run, "curl_all"))
            return result, run
        files = [os.path.join(cat, "files", catalogue.file_name(p)) for p in pages]
        result["xmllint_tree"] = run_measured(["xmllint", "--noout", *files])
        result["xmllint_stream"] = run_measured(["xmllint", "--noout", "--stream", *files])
    finally:
        server.stop()
    return result, run


# ----- a fresh ext4 on a loop device ---------------------------------------

CLONE_NEWNS = 0x00020000


def private_mounts():
    """Moves this process into a mount namespace of its own: the images
    mounted later vanish with it, however the run ends, and the machine's
    mounts never see them. Called before any thread starts."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise BenchError(f"unshare: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


class Ext4Image:
    """A sparse image of `size` bytes made into a fresh ext4 (inode tables
    and journal written at once, so no background initialisation runs
    during a measurement) and loop-mounted on `mount_point`. The loop
    device is released with the mount (autoclear)."""

    def __init__(self, image, mount_point, size):
        self.image, self.mount_point = image, mount_point
        with open(image, "wb") as f:
            f.truncate(size)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image],
                       check=True, stdout=subprocess.DEVNULL)
        os.makedirs(mount_point, exist_ok=True)
        subprocess.run(["mount", "-o", "loop", image, mount_point], check=True)
        self.mounted = True

    def syncfs(self):
        """Seconds for one syncfs of the image's file system."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(self.mount_point, os.O_RDONLY | os.O_DIRECTORY)
        try:
            start = time.monotonic()
            if libc.syncfs(fd) != 0:
                raise BenchError(f"syncfs: {os.strerror(ctypes.get_errno())}")
            return time.monotonic() - start
        finally:
            os.close(fd)

    def remove(self):
        if self.mounted:
            subprocess.run(["umount", self.mount_point], check=False)
            self.mounted = False
        if os.path.exists(self.image):
            os.unlink(self.image)


def image_size(book_bytes, total):
    # Room for the books, a 4 KiB block of slack each, the folders and the journal.
    return book_bytes + total * 8192 + (512 << 20)


def curl_onto_ext4(server, run, targets, size):
    """One curl over one connection writing every target onto a fresh ext4
    image, then one syncfs: the floor of a durable first sync."""
    out = os.path.join(run, "curl_ext4")
    image = Ext4Image(out + ".ext4", out, size)
    try:
        cfg = out + ".cfg"
        with open(cfg, "w") as f:
            for i, target in enumerate(targets):
                dest = book_path(target) if target.startswith("/get/") else f"feed-{i}"
                f.write(f'url = "{server.url}{target}"\noutput = "{out}/{dest}"\n')
        seen = len(server.requests())
        result = run_measured(["curl", "--silent", "--show-error", "--fail", "--create-dirs",
                               "--interface", "lo", "-K", cfg])
        result["flush"] = image.syncfs()
        if len(server.requests()) - seen != len(targets):
            raise BenchError("curl_ext4: the server saw another number of requests")
        return result
    finally:
        image.remove()


def bench_storage(binaries, work, total, page_size, book_size):
    """The first sync of each binary onto a fresh ext4 image, with its
    flushes and without them (eatmydata), against curl plus one syncfs, all
    in one run against one server."""
    name = f"catalogue-{total}" + (f"-{book_size}" if book_size else "")
    cat = catalogue.generate(os.path.join(work, name), total, page_size, book_size)
    with open(os.path.join(cat, "catalogue.json")) as f:
        info = json.load(f)
    pages, books = lines(os.path.join(cat, "pages.txt")), lines(os.path.join(cat, "books.txt"))
    size = image_size(info["book_bytes"], total)
    run = tempfile.mkdtemp(prefix=f"storage-{total}-", dir=work)
    server = Server(cat, os.path.join(run, "requests.log"))
    result = {"books": total, "pages": len(pages), "book_bytes": info["book_bytes"], "storage": True,
              "binaries": {}}
    try:
        result["curl_ext4"] = curl_onto_ext4(server, run, pages + books, size)
        for label, binary in binaries:
            got = {}
            for flushes, wrapper in (("flushed", ()), ("no_flush", ("eatmydata",))):
                if wrapper and shutil.which(wrapper[0]) is None:
                    continue
                got[flushes] = first_sync(binary, server, cat, run, total, name=f"{label}-{flushes}",
                                          storage=size, wrapper=wrapper)
            result["binaries"][label] = got
    finally:
        server.stop()
        shutil.rmtree(run, ignore_errors=True)
    return result


def report_storage(r):
    n = r["books"]
    c = r["curl_ext4"]
    floor = c["wall"] + c["flush"]
    out = [f"{n} books of {r['book_bytes'] / n / 1e3:.1f} kB onto a fresh ext4 image (loop), {r['pages']} feeds",
           f"  curl, one connection, then one syncfs: {floor:.2f} s ({c['wall']:.2f} + {c['flush']:.2f})"]
    for label, got in r["binaries"].items():
        f = got["flushed"]
        line = f"  {label:10s} {f['wall']:7.2f} s  {f['wall'] / floor:5.2f}x curl + syncfs"
        if "no_flush" in got:
            nf = got["no_flush"]
            line += (f"; without flushes {nf['wall']:.2f} s ({nf['wall'] / floor:.2f}x);"
                     f" flushes {(f['wall'] - nf['wall']) * 1000 / n:.3f} ms/book")
        out.append(line)
    return "\n".join(out)


def median_storage(runs):
    """The median of each figure over repeated runs of bench_storage."""
    def med(get):
        return statistics.median(get(r) for r in runs)
    first = runs[0]
    merged = {"books": first["books"], "pages": first["pages"], "book_bytes": first["book_bytes"],
              "storage": True, "runs": len(runs),
              "curl_ext4": {"wall": med(lambda r: r["curl_ext4"]["wall"]),
                            "flush": med(lambda r: r["curl_ext4"]["flush"])}, "binaries": {}}
    for label, got in first["binaries"].items():
        merged["binaries"][label] = {k: {"wall": med(lambda r, l=label, k=k: r["binaries"][l][k]["wall"])}
                                     for k in got}
    ratios = {label: [r["binaries"][label]["flushed"]["wall"]
                      / (r["curl_ext4"]["wall"] + r["curl_ext4"]["flush"]) for r in runs]
              for label in first["binaries"]}
    merged["ratios"] = ratios
    return merged


# ----- report --------------------------------------------------------------

def cpu(m):
    return m["user"] + m["sys"]


def report_transfer(r):
    """The report of --first-sync-only: the downloads' speed."""
    mib = 1024.0
    f, ca = r["first_sync"], r["curl_all"]
    n, mb = r["books"], r["book_bytes"] / 1e6
    rate = f"paced at {r['rate'] / 1e6:g} MB/s" if r["rate"] else "unpaced"
    downloads = f["wall"] - f["harvest_wall"]
    per_book = (downloads - ca["wall"]) * 1000 / n
    each = f"{mb / n:.1f} MB" if mb / n >= 0.1 else f"{r['book_bytes'] / n / 1e3:.1f} kB"
    out = [f"{n} books of {each} ({mb:.1f} MB), {r['pages']} feeds, {rate}",
           "  first sync        wall   cpu (user+sys)   peak RSS   MB/s",
           f"    daemon       {f['wall']:7.2f} s  {cpu(f):6.2f} s ({f['user']:.2f}+{f['sys']:.2f})"
           f"  {f['hwm_kb'] / mib:6.1f} MiB  {mb / f['wall']:6.1f}",
           f"    curl         {ca['wall']:7.2f} s  {cpu(ca):6.2f} s ({ca['user']:.2f}+{ca['sys']:.2f})"
           f"  {ca['hwm_kb'] / mib:6.1f} MiB  {mb / ca['wall']:6.1f}",
           f"    daemon downloads alone (after the harvest, {f['harvest_wall']:.2f} s): {downloads:.2f} s,"
           f" {mb / downloads:.1f} MB/s, {per_book:+.1f} ms/book over curl",
           f"    fsync of curl's files and folders afterwards: {r['curl_fsync']:.2f} s,"
           f" {r['curl_fsync'] * 1000 / n:.1f} ms/book"]
    if f["reports"]:
        out.append(f"  unexpected reports in the first sync: {f['reports']}")
    return "\n".join(out)


def report(r):
    if r.get("storage"):
        return report_storage(r)
    if r.get("first_only"):
        return report_transfer(r)
    mib = 1024.0
    f, k = r["first_sync"], r["known_cycle"]
    ca, cp = r["curl_all"], r["curl_pages"]
    xt, xs = r["xmllint_tree"], r["xmllint_stream"]
    n = r["books"]
    out = [f"{n} books: {r['pages']} feeds ({r['page_bytes'] / 1e6:.1f} MB), "
           f"{r['book_bytes'] / 1e6:.1f} MB of books",
           "  first sync        wall   cpu (user+sys)   peak RSS",
           f"    daemon       {f['wall']:7.2f} s  {cpu(f):6.2f} s ({f['user']:.2f}+{f['sys']:.2f})"
           f"  {f['hwm_kb'] / mib:6.1f} MiB",
           f"    curl         {ca['wall']:7.2f} s  {cpu(ca):6.2f} s ({ca['user']:.2f}+{ca['sys']:.2f})"
           f"  {ca['hwm_kb'] / mib:6.1f} MiB",
           f"    daemon harvest part: {f['harvest_wall']:.2f} s wall, {f['harvest_cpu']:.2f} s cpu"
           f" (start-up included); downloads {(f['wall'] - f['harvest_wall']) * 1000 / n:.2f}"
           f" ms/book vs curl {ca['wall'] * 1000 / (n + r['pages']):.2f} ms/request",
           "  all-known cycle   cpu (user+sys)            peak RSS",
           f"    daemon       {cpu(k):6.2f} s ({k['user']:.2f}+{k['sys']:.2f})"
           f"  {k['hwm_kb'] / mib:6.1f} MiB (start-up {k['startup_hwm_kb'] / mib:.1f} MiB,"
           f" {k['startup_cpu']:.2f} s); last page after {k['wall_to_last_page']:.2f} s",
           f"    curl pages   {cpu(cp):6.2f} s ({cp['user']:.2f}+{cp['sys']:.2f})"
           f"  {cp['hwm_kb'] / mib:6.1f} MiB; {cp['wall']:.2f} s wall",
           f"    xmllint tree {cpu(xt):6.2f} s ({xt['user']:.2f}+{xt['sys']:.2f})"
           f"  {xt['hwm_kb'] / mib:6.1f} MiB",
           f"    xmllint --stream {cpu(xs):6.2f} s  {xs['hwm_kb'] / mib:6.1f} MiB"]
    for part, m in (("first sync", f), ("all-known cycle", k)):
        if m["reports"]:
            out.append(f"  unexpected reports in the {part}: {m['reports']}")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--books", type=int, nargs="+", default=[10000, 50000])
    parser.add_argument("--page-size", type=int, default=30)
    parser.add_argument("--work", default="/var/tmp/tomewick-bench",
                        help="outside /tmp, which the sandbox hides; catalogues are kept here")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--perf", metavar="FOLDER",
                        help="profile the daemon with perf record into FOLDER (slows it down:"
                             " figures of such a run are not comparable)")
    parser.add_argument("--book-size", type=catalogue.byte_count, metavar="BYTES",
                        help="grow every book to this many bytes (k, M, G: powers of 1000)")
    parser.add_argument("--rate", type=catalogue.byte_count, default=0, metavar="BYTES_PER_SECOND",
                        help="pace each of the server's answers, e.g. 4M for the reader's Wi-Fi")
    parser.add_argument("--first-sync-only", action="store_true",
                        help="only the first sync against curl, with MB/s: for large books")
    parser.add_argument("--tmpfs", choices=("plain", "log"),
                        help="the books on a tmpfs storage; with 'log' the daemon appends its lines to the"
                             " log there, as on the reader")
    parser.add_argument("--ext4", action="store_true",
                        help="only the first sync, onto a fresh ext4 image on a loop device, with and"
                             " without flushes, against curl plus one syncfs")
    parser.add_argument("--baseline", metavar="BINARY",
                        help="with --ext4: also this build (e.g. of an earlier commit), in the same run")
    parser.add_argument("--repeat", type=int, default=1,
                        help="with --ext4: runs per size; the report adds the medians")
    args = parser.parse_args()
    reason = sandbox.can_sandbox() or (None if all(map(shutil.which, ("curl", "xmllint", TIME)))
                                       else "curl, xmllint and GNU time are needed")
    if reason:
        sys.exit(f"sync_bench: {reason}")
    os.makedirs(args.work, exist_ok=True)
    if args.ext4:
        for tool in ("mkfs.ext4", "mount", "umount"):
            if shutil.which(tool) is None:
                sys.exit(f"sync_bench: {tool} is needed for --ext4")
        private_mounts()
        binaries = [("this", os.path.abspath(args.binary))]
        if args.baseline:
            binaries.append(("baseline", os.path.abspath(args.baseline)))
        results = []
        for total in args.books:
            repeats = []
            for _ in range(args.repeat):
                repeats.append(bench_storage(binaries, args.work, total, args.page_size, args.book_size))
                print(report(repeats[-1]), flush=True)
            if len(repeats) > 1:
                merged = median_storage(repeats)
                print(f"median of {len(repeats)}:\n" + report_storage(merged), flush=True)
                # A ratio is of one run's own floor; the medians of the walls
                # above can come from different runs.
                print("  ratios of each run: " + "; ".join(
                    f"{label} " + ", ".join(f"{x:.2f}" for x in xs) + f" (median {statistics.median(xs):.2f}x)"
                    for label, xs in merged["ratios"].items()), flush=True)
            results.append(repeats)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=2)
        return
    results, runs = [], []
    try:
        for total in args.books:
            result, run = bench_size(os.path.abspath(args.binary), args.work, total,
                                     args.page_size, args.perf, args.book_size, args.rate,
                                     args.first_sync_only, args.tmpfs)
            results.append(result)
            runs.append(run)
            print(report(result), flush=True)
    finally:
        for run in runs:
            shutil.rmtree(run, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()

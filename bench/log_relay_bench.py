#!/usr/bin/env python3
"""CPU per book of what carries the daemon's lines to syslog and the storage log.

The daemon's part is played by this process: three lines a book (the path on
stdout, the stamped "Downloading ... to ..." report and the empty stamped line
after it), each in one write to a pipe, as the daemon writes them. The other
end of the pipe is the start script's consumer, as it runs it:

- relay: "sh tomewick-start relay | logger -t tomewick", the script of before
  (a shell loop copying each line to syslog and to the storage log);
- logger: "logger -t tomewick", the script of now (the daemon appends to the
  storage log itself: see bench_storagelog).

Everything runs under BusyBox, as on the reader. The CPU is the consumer's
processes' user+sys (getrusage of the waited-for children). A BusyBox syslogd
takes the lines in a private mount namespace (its own /dev/log), so logger
does the work it does on the reader. Run as root:

    python3 bench/log_relay_bench.py --script OLD_SCRIPT --books 2000 --runs 5
"""
import argparse
import ctypes
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLONE_NEWNS = 0x00020000
MS_REC = 16384
MS_PRIVATE = 1 << 18


def private_dev(libc):
    if libc.unshare(CLONE_NEWNS) != 0:
        sys.exit("log_relay_bench: unshare failed (root needed)")
    libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None)
    if libc.mount(b"tmpfs", b"/dev", b"tmpfs", 0, b"size=1m") != 0:
        sys.exit("log_relay_bench: cannot mount a private /dev")
    os.mknod("/dev/null", 0o666 | 0o020000, os.makedev(1, 3))
    os.chmod("/dev/null", 0o666)


def lines_of(book):
    stamp = "2027-01-02 03:04:05 +0000"
    path = f"/mnt/onboard/Author Number {book % 97}/A Title of Book {book}.epub"
    return [
        f"{path}\n",
        f"{stamp} Downloading http://192.168.1.20:8080/get/epub/{book}/calibre to {path}\n",
        f"{stamp} \n",
    ]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run(command, env, books):
    read_end, write_end = os.pipe()
    before = children_cpu()
    consumer = subprocess.Popen(command, stdin=read_end, env=env, stdout=subprocess.DEVNULL)
    os.close(read_end)
    for book in range(books):
        for line in lines_of(book):
            os.write(write_end, line.encode())
        # A book takes time: the consumer sees the lines as they come.
        time.sleep(0.0002)
    os.close(write_end)
    consumer.wait()
    return (children_cpu() - before) / books


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True, help="the start script of before (with its relay)")
    parser.add_argument("--books", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    busybox = shutil.which("busybox") or sys.exit("log_relay_bench: busybox is not installed")
    script = os.path.abspath(args.script)

    private_dev(ctypes.CDLL(None, use_errno=True))
    work = tempfile.mkdtemp(prefix="tomewick-logbench.", dir="/var/tmp")
    try:
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        for applet in ("sh", "ls", "wc", "mv", "mkdir", "logger", "date", "syslogd"):
            os.symlink(busybox, os.path.join(bin_dir, applet))
        onboard = os.path.join(work, "onboard")
        os.makedirs(os.path.join(onboard, ".adds", "tomewick"))
        mounts = os.path.join(work, "mounts")
        with open(mounts, "w") as f:
            f.write(f"/dev/mmcblk0p3 {onboard} vfat rw 0 0\n")
        env = {"PATH": bin_dir, "TOMEWICK_MOUNTS": mounts, "TOMEWICK_ONBOARD": onboard, "HOME": "/"}
        syslogd = subprocess.Popen([busybox, "syslogd", "-n", "-O", os.path.join(work, "messages")])
        for _ in range(50):
            if os.path.exists("/dev/log"):
                break
            time.sleep(0.1)
        consumers = {
            "relay": [busybox, "sh", "-c", f'sh "{script}" relay | logger -t tomewick'],
            "logger": [busybox, "logger", "-t", "tomewick"],
        }
        for name, command in consumers.items():
            figures = sorted(run(command, env, args.books) * 1000 for _ in range(args.runs))
            shown = " ".join(f"{f:.4f}" for f in figures)
            print(f"{name}: median {statistics.median(figures):.4f} ms CPU per book over {args.books} books "
                  f"({args.runs} runs: {shown})")
        syslogd.terminate()
        syslogd.wait()
        with open(os.path.join(work, "messages"), errors="replace") as f:
            print(f"syslog: {sum(1 for _ in f)} lines")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

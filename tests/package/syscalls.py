#!/usr/bin/env python3
"""The ARM system calls the reader's binary made, held against Linux 3.0.

Reads the logs of qemu-arm's -strace (one file per process, QEMU_STRACE=1
with QEMU_LOG_FILENAME=.../%d) and the cross toolchain's <asm/unistd.h>,
which numbers every ARM EABI call. Calls are numbered in the order they
were added, and 375 (setns) is the last that Linux 3.0 has, so a call above
it is one the oldest kernel we support lacks.

Such a call fails the check unless it is listed in FALLBACKS: calls whose
callers, in the C library or OpenSSL we link, take an older path when the
kernel answers ENOSYS. The log shows the calls the guest made, not how a
3.0 kernel would answer; the fallbacks are that code's contract, and
getrandom's is exercised separately (test-e2e.sh, under oldkernel).

  syscalls.py LOG_FOLDER [UNISTD_FOLDER]
"""

import collections
import os
import re
import sys

LAST_OF_LINUX_3_0 = 375
# The ARM private calls (__ARM_NR_BASE + n) that 3.0 had: breakpoint,
# cacheflush, usr26, usr32, set_tls; get_tls came in 4.15.
ARM_BASE = 0x0F0000
ARM_PRIVATE_OF_3_0 = range(ARM_BASE + 1, ARM_BASE + 6)

FALLBACKS = {
    # glibc 2.36 assumes no 64-bit time calls on a kernel floor below 5.1:
    # each *_time64 call is retried as its 32-bit form on ENOSYS.
    "time64": "glibc retries the 32-bit time call on ENOSYS",
    # Its stat family assumes no statx below 4.11 and uses fstatat64 then.
    "statx": "glibc falls back to fstatat64 on ENOSYS",
    # malloc's tcache key takes other random bits on any failure; OpenSSL
    # reads /dev/urandom when the call is missing.
    "getrandom": "glibc's malloc and OpenSSL read other sources on ENOSYS",
    # posix_spawn (the D-Bus client's children) clones through clone3 first
    # and with clone on ENOSYS.
    "clone3": "glibc's clone falls back to the clone call on ENOSYS",
    # qemu-arm 7.2 answers ENOSYS itself, so every run here is without it.
    "rseq": "glibc runs without restartable sequences (qemu refuses them too)",
}

CALL = re.compile(r"^\d+ (?:Unknown syscall (\d+)|([a-z_][a-z0-9_]*)\()")
DEFINE = re.compile(r"#define\s+__(NR|ARM_NR)_(\w+)\s+\(__(?:NR_SYSCALL|ARM_NR)_BASE\s*\+\s*(0x[0-9a-fA-F]+|\d+)\)")


def numbers(unistd_folder):
    """{name: number} of the ARM EABI calls and the ARM private ones."""
    found = {}
    for header in ("unistd-eabi.h", "unistd.h"):
        with open(os.path.join(unistd_folder, header)) as f:
            for kind, name, value in DEFINE.findall(f.read()):
                found[name] = int(value, 0) + (ARM_BASE if kind == "ARM_NR" else 0)
    return found


def fallback_of(name):
    if name.endswith("time64"):
        return FALLBACKS["time64"]
    return FALLBACKS.get(name)


def census(log_folder):
    """{(name or None, number or None): count} over every log in the folder."""
    counts = collections.Counter()
    for entry in sorted(os.listdir(log_folder)):
        with open(os.path.join(log_folder, entry), errors="replace") as f:
            for line in f:
                m = CALL.match(line)
                if m:
                    counts[(m.group(2), int(m.group(1)) if m.group(1) else None)] += 1
    return counts


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.rsplit("\n\n", 1)[1])
    log_folder = sys.argv[1]
    table = numbers(sys.argv[2] if len(sys.argv) == 3 else "/usr/arm-linux-gnueabihf/include/asm")
    by_number = {n: name for name, n in table.items()}
    counts = census(log_folder)
    if not counts:
        print(f"syscalls: no system call logged in {log_folder}")
        return 1

    failed = 0
    newer = []
    for (name, number), count in sorted(counts.items(), key=lambda kv: -kv[1]):
        if number is None:
            number = table.get(name)
            if number is None:
                print(f"FAIL {name}: not an ARM EABI call this check knows")
                failed += 1
                continue
        name = name or by_number.get(number, f"#{number}")
        if number <= LAST_OF_LINUX_3_0 or number in ARM_PRIVATE_OF_3_0:
            continue
        newer.append(name)
        reason = fallback_of(name)
        if reason is None:
            print(f"FAIL {name} ({number}), {count} calls: newer than Linux 3.0, no known fallback")
            failed += 1
        else:
            print(f"ok   {name} ({number}), {count} calls: newer than Linux 3.0; {reason}")
    processes = len(os.listdir(log_folder))
    print(f"syscalls: {len(counts)} distinct calls in {processes} processes, "
          f"{len(newer)} newer than Linux 3.0, {failed} without a fallback")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

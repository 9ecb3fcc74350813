#!/usr/bin/env python3
"""Start-up of the real daemon with a large library: peak RSS and CPU time.

Runs the daemon in the end-to-end sandbox (root needed) with a downloaded-books
file and a Calibre metadata file written by `bench_startup write`, holds it at
the network wait (the interface stays down), and reads VmHWM and its CPU time
(user+sys) once it sleeps there: all of that is the start-up, the settings,
libcurl's and libxml2's set-up and the load of the known-book set.

    bench_startup write FOLDER BOOKS RECORDS
    python3 bench/startup_bench.py --binary build-bench/tomewick --fixture FOLDER --runs 3
"""

import argparse
import os
import shutil
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sync_bench  # noqa: E402
from sync_bench import sandbox  # noqa: E402


def run_once(binary, fixture, work):
    sb = sandbox.Sandbox(binary, sync_bench.daemon_settings("http://127.0.0.1:9"),
                         root=os.path.join(work, "startup"))
    try:
        shutil.copyfile(os.path.join(fixture, "downloaded"), sb.downloadedbooksfile)
        shutil.copyfile(os.path.join(fixture, "metadata.calibre"), sb.calibremetadatafile)
        sb.set_network("down\n")
        sb.start()
        sync_bench.wait_for_exec(sb)
        user, sys_ = sync_bench.wait_quiet(sb, 300)
        return {"hwm_kb": sync_bench.status_kb(sb.pid, "VmHWM"), "cpu": user + sys_,
                "reports": [m for m in sb.messages() if m]}
    finally:
        sb.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fixture", required=True, help="folder written by bench_startup write")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp/tomewick-bench")
    args = parser.parse_args()
    reason = sandbox.can_sandbox()
    if reason:
        sys.exit(f"startup_bench: {reason}")
    os.makedirs(args.work, exist_ok=True)
    runs = [run_once(os.path.abspath(args.binary), args.fixture, args.work) for _ in range(args.runs)]
    for r in runs:
        print(f"peak RSS {r['hwm_kb'] / 1024:.1f} MiB, CPU {r['cpu']:.2f} s, reports {r['reports']}")
    print(f"median: peak RSS {statistics.median(r['hwm_kb'] for r in runs) / 1024:.1f} MiB, "
          f"CPU {statistics.median(r['cpu'] for r in runs):.2f} s")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A first sync over a reader's Wi-Fi that keeps dropping: the daemon against
curl --continue-at - over the same link with the same cuts.

    link_bench.py --binary build/tomewick [--runs 3] [--seed 1]
                  [--books 500] [--book-size 500k] [--rate 3M] [--rtt 20ms]
                  [--cut-every 25] [--cut-min 2] [--cut-max 5]
                  [--set SECTION.KEY=VALUE ...] [--quick]
                  [--work /var/tmp/tomewick-linkbench] [--json FILE]

Everything runs in a network namespace of the bench's own (it starts itself
again under `unshare --net`, so only its loopback exists there): the
catalogue (catalogue.py) served by static_server.py, which answers books
with an ETag, Range and If-Range as Calibre does, behind link_proxy.py, the
link: bandwidth and round trip of a reader's Wi-Fi, cut at moments drawn
from a seed (every open connection reset, new ones refused, for a few
seconds).

Each run draws its cuts from seed + run number and has both clients fetch
the whole library over the link, one after the other (which goes first
alternates), each with the cuts timed from its own start:

  daemon  its first sync, in the end-to-end sandbox (root needed): the
          interface's operstate goes "down" for each cut, as a reader's
          does; the daemon's own settings for the sleeps and the network
          wait (--set changes one); the wall time runs from its start to the
          last book in its downloaded-books file;
  curl    what a script would do: one curl over one connection fetching
          every book not yet whole, --continue-at - (a cut book is asked for
          from where its file ends), --fail-early, and again after a pause
          of a second whenever it fails, until every book is whole.

Measured for each: the wall time; the bytes the server sent (heads and
bodies, feeds included) as a multiple of the library's size (the books'
bytes alone); the bytes that entered the link from the server and those
delivered (the rest were lost in cuts); the cuts that met an open
connection; the server's answers by status. Every book is then compared
byte for byte with the library's. The report ends with the medians of the
runs and the goals: bytes at most 1.05 times the library, wall
time at most 1.1 times curl's (the ratio taken within each run).
"""

import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import catalogue  # noqa: E402
import link_proxy  # noqa: E402
import sandbox  # noqa: E402
from sync_bench import NEVER, BenchError, Server, book_path, lines, reports, wait_for_exec  # noqa: E402
from waiting import stop_process  # noqa: E402

RUN_TIMEOUT = 1800   # seconds for one client's whole library
CURL_TRIES = 2000    # a curl that never gets through ends the run
CURL_PAUSE = 1.0     # seconds between a failed curl and the next
SNDBUF = 16384       # the server's send buffer: its count is close to the link's
BYTES_GOAL, WALL_GOAL = 1.05, 1.1
QUICK = {"books": 60, "cut_every": 6.0, "runs": 1}
DEFAULTS = {"books": 500, "cut_every": 25.0, "runs": 3}


OUTER = "TOMEWICK_LINKBENCH_OUTER_NETNS"


def enter_netns():
    """Starts this bench again in a network namespace of its own, loopback up."""
    here = os.readlink("/proc/self/ns/net")
    outer = os.environ.get(OUTER)
    if outer is None:
        os.environ[OUTER] = here
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    if outer == here:
        sys.exit("link_bench: unshare --net left the bench in the network namespace it started in")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Proxy:
    def __init__(self, upstream, args):
        cmd = [sys.executable, os.path.join(HERE, "link_proxy.py"), str(upstream),
               "--rate", str(args.rate), "--rtt", str(args.rtt), "--cut-every", str(args.cut_every),
               "--cut-min", str(args.cut_min), "--cut-max", str(args.cut_max)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise BenchError("the link proxy ended")
        return answer.strip()

    def start(self, seed, operstate=None):
        if self.ask(f"start {seed}" + (f" {operstate}" if operstate else "")) != "started":
            raise BenchError("the link proxy did not start")

    def stop(self):
        return json.loads(self.ask("stop"))

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            stop_process(self.proc)


def setting_overrides(pairs):
    """{section: {key: value}} of --set SECTION.KEY=VALUE."""
    out = {}
    for pair in pairs:
        name, _, value = pair.partition("=")
        section, _, key = name.partition(".")
        if not key or not value:
            raise SystemExit(f"link_bench: --set {pair}: not SECTION.KEY=VALUE")
        out.setdefault(section, {})[key] = value
    return out


def daemon_settings(url, overrides):
    """The daemon's own defaults for the network wait and the sleeps after a
    failure, as on a reader; the sleep after success outlasts the run."""
    settings = {"calibre": {"url": url + "/"},
                "network": {"device": "lo", "pollinterval": None, "timeout": None},
                "sleep": {"aftererror": None, "aftersuccess": NEVER, "afteruptodate": None}}
    for section, entries in overrides.items():
        settings.setdefault(section, {}).update(entries)
    return settings


def verify(folder, cat, books):
    """Every book at its place, byte for byte the library's; returns the
    other files found (temporaries left behind)."""
    for target in books:
        mine = os.path.join(folder, book_path(target))
        if not os.path.exists(mine):
            raise BenchError(f"{mine} is missing")
        if not filecmp.cmp(mine, os.path.join(cat, "files", catalogue.file_name(target)), shallow=False):
            raise BenchError(f"{mine} differs from the library's book")
    wanted = {os.path.join(folder, book_path(t)) for t in books}
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder)
                  for n in names if os.path.join(d, n) not in wanted and "/.adds" not in d)


def server_figures(answers):
    """Bytes the server sent, by kind, and its answers by status."""
    sent = {"books": 0, "feeds": 0}
    statuses, cut = {}, 0
    for line in answers:
        _, target, status, count, how = line.split("\t")
        sent["books" if target.startswith("/get/") else "feeds"] += int(count)
        statuses[status] = statuses.get(status, 0) + 1
        cut += how == "cut"
    return {"sent": sent["books"] + sent["feeds"], "sent_books": sent["books"], "sent_feeds": sent["feeds"],
            "statuses": statuses, "answers_cut": cut}


def run_daemon(args, server, proxy, cat, books, folder, seed):
    sb = sandbox.Sandbox(args.binary, daemon_settings(proxy.url, args.overrides), root=folder)
    total = len(books)
    try:
        seen = len(server.requests())
        proxy.start(seed, sb.operstate_path("lo"))
        start = time.monotonic()
        sb.start()
        wait_for_exec(sb)
        deadline = start + RUN_TIMEOUT
        while True:
            try:
                if os.path.getsize(sb.downloadedbooksfile) >= 16 * total:
                    break
            except FileNotFoundError:
                pass
            if not sb.running():
                raise BenchError("the daemon ended:\n" + sb.log_text()[-4000:])
            if time.monotonic() > deadline:
                raise BenchError(f"not every book within {RUN_TIMEOUT}s")
            time.sleep(0.01)
        wall = time.monotonic() - start
        link = proxy.stop()
    finally:
        sb.stop()
    if len(set(sb.downloaded_uuids())) != total:
        raise BenchError("the downloaded-books file does not name every book once")
    others = verify(sb.booksdir, cat, books)
    # Beyond a first sync's usual lines: mostly libcurl's words for a cut.
    said = reports(sb)
    result = {"wall": wall, "link": link, "left_over": others, "reports": len(said),
              "first_reports": said[:3], **server_figures(server.requests()[seen:])}
    shutil.rmtree(folder, ignore_errors=True)
    return result


def run_curl(args, server, proxy, cat, books, folder, seed):
    os.makedirs(folder)
    url = {t: proxy.url + t for t in books}
    pending = list(books)
    cfg = os.path.join(folder, "curl.cfg")
    seen = len(server.requests())
    proxy.start(seed)
    start = time.monotonic()
    tries = 0
    while pending:
        tries += 1
        if tries > CURL_TRIES or time.monotonic() > start + RUN_TIMEOUT:
            raise BenchError(f"curl: {len(pending)} books not whole after {tries - 1} tries")
        with open(cfg, "w") as f:
            for t in pending:
                f.write(f'url = "{url[t]}"\noutput = "{folder}/{book_path(t)}"\n')
        proc = subprocess.run(["curl", "--silent", "--fail", "--fail-early", "--create-dirs", "--continue-at", "-",
                               "--write-out", "%{exitcode} %{url_effective}\\n", "-K", cfg],
                              stdout=subprocess.PIPE, text=True, timeout=RUN_TIMEOUT)
        whole = {line.split(" ", 1)[1] for line in proc.stdout.splitlines() if line.startswith("0 ")}
        pending = [t for t in pending if url[t] not in whole]
        if pending:
            time.sleep(CURL_PAUSE)
    wall = time.monotonic() - start
    link = proxy.stop()
    os.unlink(cfg)
    others = verify(folder, cat, books)
    result = {"wall": wall, "link": link, "left_over": others, "tries": tries,
              **server_figures(server.requests()[seen:])}
    shutil.rmtree(folder, ignore_errors=True)
    return result


def describe(name, r, library):
    link = r["link"]
    met = sum(1 for c in link["cuts"] if c["connections"])
    mb = 1e6
    text = (f"    {name:6s} {r['wall']:7.2f} s   server sent {r['sent'] / mb:7.2f} MB = {r['sent'] / library:.4f}x"
            f" (books {r['sent_books'] / mb:.2f}, feeds {r['sent_feeds'] / mb:.2f});"
            f" link: in {link['entered_down'] / mb:.2f}, delivered {link['delivered_down'] / mb:.2f} MB;"
            f" cuts {met} met of {len(link['cuts'])}; answers {r['statuses']}, {r['answers_cut']} cut")
    if "tries" in r:
        text += f"; {r['tries']} curl runs"
    if "reports" in r:
        text += f"; {r['reports']} reports ({'; '.join(r['first_reports'][:2])})"
    if r.get("left_over"):
        text += f"; other files left: {len(r['left_over'])} ({', '.join(r['left_over'][:3])})"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int)
    parser.add_argument("--seed", type=int, default=1, help="run i draws its cuts from SEED + i (default 1)")
    parser.add_argument("--books", type=int)
    parser.add_argument("--book-size", type=catalogue.byte_count, default=500 * 1000, metavar="BYTES",
                        help="each book's size (k, M: powers of 1000; default 500k)")
    parser.add_argument("--page-size", type=int, default=30)
    parser.add_argument("--rate", type=catalogue.byte_count, default=3 * 10**6, metavar="BYTES_PER_SECOND",
                        help="the link's bandwidth each way (default 3M)")
    parser.add_argument("--rtt", type=link_proxy.seconds, default=0.020, help="round trip (default 20ms)")
    parser.add_argument("--cut-every", type=float, metavar="SECONDS",
                        help="mean time the link is up between cuts (0: never cut; default 25)")
    parser.add_argument("--cut-min", type=float, default=2.0, metavar="SECONDS",
                        help="shortest cut (default 2)")
    parser.add_argument("--cut-max", type=float, default=5.0, metavar="SECONDS",
                        help="longest cut (default 5)")
    parser.add_argument("--set", dest="overrides", action="append", default=[], metavar="SECTION.KEY=VALUE",
                        help="a daemon setting, e.g. sleep.aftererror=1 (repeatable)")
    parser.add_argument("--clients", default="daemon,curl", help="which to run (default daemon,curl)")
    parser.add_argument("--quick", action="store_true",
                        help=f"a short check: {QUICK['books']} books, cuts every {QUICK['cut_every']:g} s, one run"
                             " (options given still win)")
    parser.add_argument("--work", default="/var/tmp/tomewick-linkbench",
                        help="outside /tmp, which the sandbox hides; the catalogue is kept here")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    for key, value in (QUICK if args.quick else DEFAULTS).items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    args.overrides = setting_overrides(args.overrides)
    args.binary = os.path.abspath(args.binary)
    clients = args.clients.split(",")
    if set(clients) - {"daemon", "curl"}:
        sys.exit("link_bench: --clients takes daemon and curl")
    reason = sandbox.can_sandbox() or (None if all(map(shutil.which, ("curl", "ip", "unshare")))
                                       else "curl, ip and unshare are needed")
    if reason:
        sys.exit(f"link_bench: {reason}")
    enter_netns()

    os.makedirs(args.work, exist_ok=True)
    cat = catalogue.generate(os.path.join(args.work, f"catalogue-{args.books}-{args.book_size}"),
                             args.books, args.page_size, args.book_size)
    with open(os.path.join(cat, "catalogue.json")) as f:
        library = json.load(f)["book_bytes"]
    books = lines(os.path.join(cat, "books.txt"))
    run_dir = os.path.join(args.work, f"run-{os.getpid()}")
    os.makedirs(run_dir)
    server = Server(cat, os.path.join(run_dir, "requests.log"), sndbuf=SNDBUF)
    proxy = Proxy(server.port, args)
    print(f"{args.books} books of {args.book_size / 1e3:g} kB ({library / 1e6:.1f} MB) at {args.rate / 1e6:g} MB/s,"
          f" round trip {args.rtt * 1000:g} ms; "
          + (f"cuts every {args.cut_every:g} s on average, {args.cut_min:g} to {args.cut_max:g} s long"
             if args.cut_every > 0 else "no cuts")
          + f"; {args.runs} run(s) from seed {args.seed}"
          + (f"; daemon settings {args.overrides}" if args.overrides else ""), flush=True)
    results = []
    try:
        for i in range(args.runs):
            seed = args.seed + i
            order = clients if i % 2 == 0 else clients[::-1]
            got = {"seed": seed}
            for name in order:
                runner = run_daemon if name == "daemon" else run_curl
                got[name] = runner(args, server, proxy, cat, books, os.path.join(run_dir, f"{name}-{i}"), seed)
            results.append(got)
            print(f"  run {i + 1} (seed {seed}):", flush=True)
            for name in clients:
                print(describe(name, got[name], library), flush=True)
    finally:
        proxy.close()
        server.stop()
        shutil.rmtree(run_dir, ignore_errors=True)

    summary = {}
    if results:
        print(f"  median of {len(results)} run(s):")
        for name in clients:
            walls = [r[name]["wall"] for r in results]
            factors = [r[name]["sent"] / library for r in results]
            summary[name] = {"wall": statistics.median(walls), "bytes": statistics.median(factors)}
            print(f"    {name:6s} wall {summary[name]['wall']:7.2f} s, server sent"
                  f" {summary[name]['bytes']:.4f}x the library (runs: {', '.join(f'{x:.4f}' for x in factors)})")
        if set(clients) == {"daemon", "curl"}:
            ratios = [r["daemon"]["wall"] / r["curl"]["wall"] for r in results]
            summary["wall_ratio"] = statistics.median(ratios)
            each = ", ".join(f"{x:.3f}" for x in ratios)
            print(f"    daemon wall / curl wall: {summary['wall_ratio']:.3f} (runs: {each}); goal at most {WALL_GOAL}")
            print(f"    daemon bytes: {summary['daemon']['bytes']:.4f}x the library; goal at most {BYTES_GOAL}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"settings": vars(args), "library": library,
                       "runs": results, "median": summary}, f, indent=2)


if __name__ == "__main__":
    main()

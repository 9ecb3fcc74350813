#!/usr/bin/env python3
"""A reader's Wi-Fi between clients and a server on loopback: a TCP proxy that
limits the bandwidth, adds the latency of a round trip and cuts the link at
seeded moments.

    link_proxy.py UPSTREAM_PORT [--port 0] [--rate 3M] [--rtt 0.02]
                  [--queue 64k] [--cut-every 25] [--cut-min 2] [--cut-max 5]

It binds 127.0.0.1:PORT (0: a free port), prints the port as the first line of
standard output and forwards every connection to 127.0.0.1:UPSTREAM_PORT.

The link: each direction is one line shared by every connection, sending
`rate` bytes a second, each byte arriving half the round trip after it was
sent. A proxy does not see the packets a link would carry, so it models them:

- a new connection carries nothing for one round trip (the handshake);
- the proxy reads from a sender only while the line's backlog is below
  `queue` bytes (a router's buffer) and while the connection has fewer than
  WINDOW bytes read and not yet delivered (the receiver's window), so the
  sender is held back as a slow link holds it back;
- the proxy's own buffers towards the server are small, so that what the
  server counts as sent is close to what was on the link when it is cut.

A cut is a Wi-Fi that goes away: every open connection is reset at once
(both ends get an RST; bytes on their way are lost) and the port refuses new
ones until the link is back. The time up between cuts is drawn from an
exponential distribution of mean `cut-every` seconds (at least MIN_UP, or half
the mean when that is less), a cut's length uniformly from `cut-min` to
`cut-max` seconds, all from the seed given with `start`: the same seed gives
the same cuts at the same times from each start. `--cut-every 0`: no cuts.

Control, one line each on standard input:

  start SEED [FILE]  counters to zero; the cuts drawn from SEED begin, timed
                     from now. FILE (an interface's operstate as the daemon
                     reads it) gets "down\\n" at each cut and "up\\n" after it.
                     Answers "started".
  stop               no more cuts (one under way ends now). Answers one JSON
                     line: the bytes that entered the link each way and those
                     delivered (the difference was lost in cuts), the
                     connections accepted, the cuts.

The end of standard input ends the proxy.
"""

import argparse
import asyncio
import collections
import json
import os
import random
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import catalogue  # noqa: E402

CHUNK = 16384     # bytes read at a time: 5 ms of a 3 MB/s line
WINDOW = 262144   # bytes of a connection read and not yet delivered
UPSTREAM_BUFFER = 16384
MIN_UP = 5.0      # seconds: the shortest time up between two cuts


class Line:
    """One direction of the link: a queue sending `rate` bytes a second,
    then `delay` seconds of flight."""

    def __init__(self, rate, delay):
        self.rate, self.delay, self.free_at = rate, delay, 0.0

    def send(self, count, now):
        """When `count` bytes handed to the line at `now` arrive."""
        self.free_at = max(now, self.free_at) + count / self.rate
        return self.free_at + self.delay

    def backlog(self, now):
        """Seconds of bytes waiting to be sent."""
        return max(self.free_at - now, 0.0)


def cut_schedule(seed, every, shortest, longest):
    """(start, length) of each cut, seconds from the start, without end."""
    rng = random.Random(seed)
    floor = min(MIN_UP, every / 2)
    at = 0.0
    while True:
        at += floor + rng.expovariate(1.0 / (every - floor))
        length = rng.uniform(shortest, longest)
        yield at, length
        at += length


def reset(writer):
    """Ends a connection with an RST, as a peer that is gone would."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


class Connection:
    def __init__(self, link, reader, writer):
        self.link, self.reader, self.writer = link, reader, writer
        self.upstream = None
        self.tasks = []
        self.gone = False

    async def run(self):
        loop = asyncio.get_running_loop()
        opened = loop.time()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Set before the connect, so the window is scaled to it.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, UPSTREAM_BUFFER)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        try:
            await loop.sock_connect(sock, ("127.0.0.1", self.link.upstream))
        except OSError:
            sock.close()
            reset(self.writer)
            return
        up_reader, up_writer = await asyncio.open_connection(sock=sock, limit=UPSTREAM_BUFFER // 2)
        self.upstream = up_writer
        if self.gone:
            # Cut while it was being made.
            self.cut()
            return
        ready = opened + 2 * self.link.down.delay
        self.tasks = [asyncio.create_task(self.pump(self.reader, up_writer, self.link.up, ready, "up")),
                      asyncio.create_task(self.pump(up_reader, self.writer, self.link.down, ready, "down"))]
        try:
            await asyncio.gather(*self.tasks)
        except (OSError, asyncio.CancelledError):
            pass
        finally:
            self.cut()

    def cut(self):
        self.gone = True
        for task in self.tasks:
            task.cancel()
        for writer in (self.writer, self.upstream):
            if writer is not None:
                reset(writer)

    async def pump(self, reader, writer, line, ready, way):
        """Carries one direction of this connection over `line`; bytes enter
        the line no earlier than `ready`."""
        loop = asyncio.get_running_loop()
        pending = collections.deque()
        held = 0
        moved = asyncio.Event()    # a delivery made room in the window
        queued = asyncio.Event()   # something waits for delivery

        async def deliver():
            nonlocal held
            while True:
                while not pending:
                    queued.clear()
                    await queued.wait()
                when, data = pending.popleft()
                delay = when - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                if data is None:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                try:
                    writer.write(data)
                    self.link.delivered[way] += len(data)
                    held -= len(data)
                    moved.set()
                    await writer.drain()
                except OSError:
                    self.cut()
                    return

        delivering = asyncio.create_task(deliver())
        try:
            while True:
                while True:
                    now = loop.time()
                    wait = line.backlog(now) - self.link.queue / line.rate
                    if wait > 0:
                        await asyncio.sleep(wait)
                    elif held >= WINDOW:
                        moved.clear()
                        await moved.wait()
                    else:
                        break
                data = await reader.read(CHUNK)
                now = max(loop.time(), ready)
                pending.append((line.send(len(data), now), data or None))
                self.link.entered[way] += len(data)
                queued.set()
                if not data:
                    break
                held += len(data)
            await delivering
        finally:
            delivering.cancel()


class Link:
    def __init__(self, args):
        self.upstream = args.upstream_port
        self.port = args.port
        self.queue = args.queue
        self.up = Line(args.rate, args.rtt / 2)
        self.down = Line(args.rate, args.rtt / 2)
        self.args = args
        self.connections = set()
        self.server = None
        self.schedule = None
        self.cutting = False
        self.operstate = None
        self.zero()

    def zero(self):
        self.delivered = {"up": 0, "down": 0}
        self.entered = {"up": 0, "down": 0}
        self.accepted = 0
        self.cuts = []

    async def listen(self):
        self.server = await asyncio.start_server(self.accept, "127.0.0.1", self.port, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]

    async def accept(self, reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.cutting:
            reset(writer)
            return
        self.accepted += 1
        connection = Connection(self, reader, writer)
        self.connections.add(connection)
        try:
            await connection.run()
        finally:
            self.connections.discard(connection)

    def write_operstate(self, state):
        if self.operstate:
            # Rewritten in place: the daemon sees the file through a bind mount.
            with open(self.operstate, "a+") as f:
                f.seek(0)
                f.truncate()
                f.write(state)

    def cut(self, started):
        self.cutting = True
        self.write_operstate("down\n")
        self.server.close()
        live = list(self.connections)
        for connection in live:
            connection.cut()
        # What was on its way is lost with the connections.
        now = asyncio.get_running_loop().time()
        self.up.free_at = self.down.free_at = now
        self.cuts.append({"at": round(now - started, 3), "connections": len(live)})

    async def restore(self, started):
        if not self.cutting:
            return
        await self.listen()
        self.cutting = False
        self.write_operstate("up\n")
        self.cuts[-1]["length"] = round(asyncio.get_running_loop().time() - started - self.cuts[-1]["at"], 3)

    async def run_cuts(self, seed):
        loop = asyncio.get_running_loop()
        started = loop.time()
        a = self.args
        try:
            for at, length in cut_schedule(seed, a.cut_every, a.cut_min, a.cut_max):
                await asyncio.sleep(max(started + at - loop.time(), 0))
                self.cut(started)
                await asyncio.sleep(max(started + at + length - loop.time(), 0))
                await self.restore(started)
        except asyncio.CancelledError:
            await self.restore(started)
            raise

    async def command(self, words):
        if words[0] == "start":
            await self.end_cuts()
            self.zero()
            self.operstate = words[2] if len(words) > 2 else None
            self.write_operstate("up\n")
            if self.args.cut_every > 0:
                self.schedule = asyncio.create_task(self.run_cuts(int(words[1])))
            return "started"
        if words[0] == "stop":
            await self.end_cuts()
            return json.dumps({"entered_down": self.entered["down"], "delivered_down": self.delivered["down"],
                               "entered_up": self.entered["up"], "delivered_up": self.delivered["up"],
                               "connections": self.accepted, "cuts": self.cuts})
        return f"unknown command {words[0]!r}"

    async def end_cuts(self):
        if self.schedule is not None:
            self.schedule.cancel()
            try:
                await self.schedule
            except asyncio.CancelledError:
                pass
            self.schedule = None


async def main_loop(args):
    link = Link(args)
    await link.listen()
    print(link.port, flush=True)
    loop = asyncio.get_running_loop()
    control = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(control), sys.stdin)
    while True:
        text = await control.readline()
        if not text:
            break
        words = text.decode().split()
        if words:
            print(await link.command(words), flush=True)
    await link.end_cuts()


def seconds(text):
    """Seconds of the command line, with an optional "ms" or "s"."""
    if text.endswith("ms"):
        return float(text[:-2]) / 1000
    return float(text[:-1] if text.endswith("s") else text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("upstream_port", type=int)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=catalogue.byte_count, default=3 * 10**6, metavar="BYTES_PER_SECOND",
                        help="each direction's bandwidth (k, M: powers of 1000; default 3M)")
    parser.add_argument("--rtt", type=seconds, default=0.020, help="round trip, e.g. 20ms (default)")
    parser.add_argument("--queue", type=catalogue.byte_count, default=64000,
                        help="bytes the line may hold waiting to be sent (default 64k)")
    parser.add_argument("--cut-every", type=float, default=25.0, metavar="SECONDS",
                        help="mean time up between cuts (0: no cuts; default 25)")
    parser.add_argument("--cut-min", type=float, default=2.0, metavar="SECONDS")
    parser.add_argument("--cut-max", type=float, default=5.0, metavar="SECONDS")
    args = parser.parse_args()
    asyncio.run(main_loop(args))


if __name__ == "__main__":
    main()

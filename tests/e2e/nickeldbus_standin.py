"""A private system bus and a stand-in for the NickelDBus service on it.

PrivateBus runs Debian's dbus-daemon on a socket in a folder of the test's
own; the daemon under test is aimed at it through DBUS_SYSTEM_BUS_ADDRESS.
StandIn runs this file as a script: a service written from NickelDBus's
published interface only (service and interface "com.github.shermp.nickeldbus",
object "/nickeldbus"), which records every call, answers ndbCurrentView with
a view the test sets, emits pfmDoneProcessing after pfmRescanBooks, and
refuses the methods the test names; ndbWifiKeepalive(b) is there unless the
test asks for a service without it (an older release: the bus then answers
with org.freedesktop.DBus.Error.UnknownMethod). Needs python3-dbus and python3-gi.
"""

import json
import os
import shutil
import subprocess
import sys
import time

from waiting import stop_process, wait_until

SERVICE = "com.github.shermp.nickeldbus"
OBJECT = "/nickeldbus"
INTERFACE = SERVICE

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def missing():
    """None when a bus and the stand-in can run here, otherwise why not."""
    for program in ("dbus-daemon", "dbus-send", "dbus-monitor"):
        if shutil.which(program) is None:
            return f"{program} is not installed (Debian's dbus)"
    try:
        import dbus  # noqa: F401
        from gi.repository import GLib  # noqa: F401
    except ImportError as e:
        return f"python3-dbus or python3-gi is not installed ({e})"
    return None


class PrivateBus:
    """dbus-daemon on `folder`/bus, until stop()."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.socket = os.path.join(folder, "bus")
        self.address = f"unix:path={self.socket}"
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("unix:"):
            self.stop()
            raise RuntimeError(f"dbus-daemon did not start: {line!r}")

    def stop(self):
        stop_process(self.proc, 10)
        self.proc.stdout.close()


class Monitor:
    """dbus-monitor on `bus` for the method calls of `member` to the service,
    whether the service has that method or not."""

    def __init__(self, bus, folder, member):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, f"monitor-{member}.txt")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--address", bus.address,
                                      f"type='method_call',interface='{INTERFACE}',member='{member}'"],
                                     stdout=self.out, stderr=subprocess.DEVNULL)
        # Its first line (the bus naming it) comes once its match is in.
        wait_until(lambda: os.path.getsize(self.path) > 0, 10, "dbus-monitor ready")
        self.member = member

    def count(self):
        with open(self.path) as f:
            return sum(1 for line in f if line.startswith("method call") and f"member={self.member}" in line)

    def stop(self):
        stop_process(self.proc, 10)
        self.out.close()


class StandIn:
    """The stand-in service on `bus`; its control and its record of calls
    live in `folder`. `view` is what ndbCurrentView answers, `fail` the
    methods that answer with an error, `done_after` the seconds between an
    accepted pfmRescanBooks and pfmDoneProcessing (None: never), `keepalive`
whether it has ndbWifiKeepalive."""

    def __init__(self, bus, folder, view="HomeView", fail=(), done_after=0.2, keepalive=True):
        os.makedirs(folder, exist_ok=True)
        self.control_path = os.path.join(folder, "control.json")
        self.calls_path = os.path.join(folder, "calls.jsonl")
        open(self.calls_path, "w").close()
        self.set(view=view, fail=list(fail), done_after=done_after)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), bus.address,
                                      self.control_path, self.calls_path, "keepalive" if keepalive else "-"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.stop()
            raise RuntimeError(f"the stand-in did not start: {line!r} {err}")

    def set(self, **control):
        """Changes the control (view, fail, done_after); read at each call."""
        current = {}
        if os.path.exists(self.control_path):
            with open(self.control_path) as f:
                current = json.load(f)
        current.update(control)
        temporary = self.control_path + ".new"
        with open(temporary, "w") as f:
            json.dump(current, f)
        os.replace(temporary, self.control_path)

    def calls(self, method=None):
        """The recorded calls [(method, args, time)], of `method` only if given."""
        with open(self.calls_path) as f:
            found = [json.loads(line) for line in f if line.endswith("\n")]
        return [(c["method"], c["args"], c["at"]) for c in found if method is None or c["method"] == method]

    def wait_for_call(self, method, timeout, count=1):
        return wait_until(lambda: len(self.calls(method)) >= count and self.calls(method), timeout,
                          f"{count} call(s) of {method}")

    def keepalives(self):
        """The arguments of the ndbWifiKeepalive calls so far, in order."""
        return [args[0] for _, args, _ in self.calls("ndbWifiKeepalive")]

    def toasts(self):
        """The main texts of the toasts so far, with their subtexts."""
        return [(args[1], args[2]) for _, args, _ in self.calls("mwcToast")]

    def stop(self):
        stop_process(self.proc, 10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def serve(address, control_path, calls_path, keepalive):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)

    def control():
        with open(control_path) as f:
            return json.load(f)

    class Refused(dbus.exceptions.DBusException):
        _dbus_error_name = "org.freedesktop.DBus.Error.Failed"

    class NickelDBus(dbus.service.Object):
        def _called(self, method, *args):
            with open(calls_path, "a") as f:
                f.write(json.dumps({"method": method, "args": [a if isinstance(a, (bool, int, str)) else str(a)
                                                               for a in args], "at": time.time()}) + "\n")
            if method in control()["fail"]:
                raise Refused(f"{method} refused (the stand-in is told to fail)")

        @dbus.service.method(INTERFACE, in_signature="", out_signature="s")
        def ndbVersion(self):
            self._called("ndbVersion")
            return "0.0.0-stand-in"

        @dbus.service.method(INTERFACE, in_signature="", out_signature="s")
        def ndbCurrentView(self):
            self._called("ndbCurrentView")
            return control()["view"]

        @dbus.service.method(INTERFACE, in_signature="", out_signature="")
        def pfmRescanBooks(self):
            self._called("pfmRescanBooks")
            after = control()["done_after"]
            if after is not None:
                GLib.timeout_add(int(after * 1000), self._done)

        @dbus.service.method(INTERFACE, in_signature="", out_signature="")
        def pfmRescanBooksFull(self):
            self._called("pfmRescanBooksFull")

        @dbus.service.method(INTERFACE, in_signature="iss", out_signature="")
        def mwcToast(self, duration, main, sub):
            self._called("mwcToast", int(duration), str(main), str(sub))

        def _done(self):
            self.pfmDoneProcessing()
            return False

        @dbus.service.signal(INTERFACE, signature="")
        def pfmDoneProcessing(self):
            pass

    class WithKeepalive(NickelDBus):
        @dbus.service.method(INTERFACE, in_signature="b", out_signature="")
        def ndbWifiKeepalive(self, keep):
            self._called("ndbWifiKeepalive", bool(keep))

    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    (WithKeepalive if keepalive == "keepalive" else NickelDBus)(bus, OBJECT)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    serve(*sys.argv[1:5])

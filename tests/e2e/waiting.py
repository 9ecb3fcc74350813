"""Bounded waits, and the stopping of processes that a test started, for the
end-to-end tests, their fixtures and the benchmarks."""

import subprocess
import time


def wait_until(predicate, timeout, what, interval=0.05):
    """The first true value of predicate(), polled for `timeout` seconds;
    AssertionError naming `what` when none came."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout}s")
        time.sleep(interval)


def stop_process(proc, timeout=10):
    """Ends `proc`, a Popen of the caller's own, by its PID: SIGTERM, and
    SIGKILL when it outlives `timeout` seconds. Nothing if it has ended."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)

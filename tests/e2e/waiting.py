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


def has_failed(case):
    """Whether the unittest case `case` (or one of its subtests) has failed
    so far. For its clean-ups: while one runs, the runner's own success flag
    reads true whatever happened before, so the result is asked instead."""
    outcome = getattr(case, "_outcome", None)
    result = getattr(outcome, "result", None)
    if result is None:
        return False
    for test, _ in list(result.failures) + list(result.errors):
        if test is case or getattr(test, "test_case", None) is case:
            return True
    return False

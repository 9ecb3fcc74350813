"""The demo command, run as a person would, without prompts.

Run by CTest with TOMEWICK_BINARY set, so the demo neither installs nor
builds. Skipped, with the reason, when the sandbox cannot run here or (for
the sample library) calibre is not installed.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import calibre_server
import nickel
from opds_fixture import prerequisites
from sandbox import files_under
from waiting import stop_process, has_failed

BINARY = os.environ.get("TOMEWICK_BINARY", "")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(REPO, "scripts", "demo")
FIXTURE_SERVER = os.path.join(REPO, "tests", "fixture_server.py")

RUN_TIMEOUT = 600      # the whole demo on the sample library, under sanitizers too
BAD_INPUT_TIMEOUT = 60  # a server that is no use must be given up on well before this

# The sample library's files as they must land: names made safe, the second
# copy of a shared author and title numbered.
EXPECTED_BOOKS = {
    "Jane Austen/Pride and Prejudice.epub",
    "Randall Munroe/What If_ Serious_ Answers.epub",
    "Søren Kierkegaard/Either_Or.epub",
    "Leo Tolstoy/War and Peace.epub",
    "Leo Tolstoy/War and Peace (2).epub",
}
SAMPLE_SIZE = 12
BUTTON = (758, 1024)


def processes_in(folder):
    """Running processes that work in `folder` or name it on their command
    line: the daemon runs with its sandbox as working folder, calibre-server
    names its library."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if folder in cmdline or cwd == folder or cwd.startswith(folder + "/"):
            found.append((int(pid), cmdline))
    return found


class DemoCase(unittest.TestCase):

    def setUp(self):
        prerequisites()
        # Outside /tmp: the sandbox's namespace hides it.
        base = os.environ.get("TOMEWICK_E2E_TMPDIR", "/var/tmp")
        self.work = tempfile.mkdtemp(prefix="tomewick-demo-test-", dir=base)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.folder = os.path.join(self.work, "demo")

    def run_demo(self, *args, timeout=RUN_TIMEOUT):
        env = dict(os.environ, TOMEWICK_BINARY=os.path.abspath(BINARY))
        proc = subprocess.Popen([DEMO, "--dir", self.folder, *args], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            # A terminated demo still stops what it started; a killed one could not.
            proc.terminate()
            out, err = proc.communicate(timeout=60)
            self.fail(f"the demo still ran after {timeout}s:\n{out}\n{err}")
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
        self.addCleanup(lambda: self._print_on_failure(result))
        return result

    def _print_on_failure(self, result):
        if has_failed(self):
            print(f"\n--- demo stdout ---\n{result.stdout}\n--- demo stderr ---\n{result.stderr}")

    def assert_nothing_left_running(self):
        self.assertEqual(processes_in(os.path.realpath(self.folder)), [])


class SampleLibrary(DemoCase):

    def setUp(self):
        reason = calibre_server.missing()
        if reason:
            self.skipTest(reason)
        super().setUp()

    def check_run(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        reader = os.path.join(self.folder, "reader")
        books = os.path.join(reader, "books")
        files = set(files_under(books))
        self.assertEqual(len(files), SAMPLE_SIZE, sorted(files))
        self.assertLessEqual(EXPECTED_BOOKS, files)

        # Each book announced as it landed, from the daemon's stdout.
        landed = {line.split("| ", 1)[1] for line in result.stdout.splitlines()
                  if line.startswith("book ")}
        self.assertEqual(landed, {os.path.join("books", f) for f in files})
        self.assertRegex(result.stdout, r"(?m)^tomewick \| \d{4}-\d\d-\d\d .* Downloading ")
        self.assertRegex(result.stdout, r"(?m)^nickel +\| USB cable plugged in")
        self.assertRegex(result.stdout, r"(?m)^nickel +\| USB cable unplugged; .* 12 new books")
        self.assertRegex(result.stdout, r"(?m)^demo +\| next cycle: .*up to date")

        # Learnt for real: the daemon wrote the tap's position into its settings.
        with open(os.path.join(reader, "tomewick.ini")) as f:
            self.assertEqual(nickel.position_in_settings(f.read()), BUTTON)
        self.assertTrue(os.path.exists(os.path.join(reader, "tomewick.ini.bak")))
        self.assertRegex(result.stdout, r"(?m)^settings \| learnt position \(758, 1024\) written")
        with open(os.path.join(reader, "state", "lastupdated"), "rb") as f:
            self.assertEqual(len(f.read()), 4)
        with open(os.path.join(reader, "state", "downloaded"), "rb") as f:
            self.assertEqual(len(f.read()), 16 * SAMPLE_SIZE)
        self.assert_nothing_left_running()

    def test_books_arrive_the_button_is_learnt_and_a_second_run_starts_afresh(self):
        self.check_run(self.run_demo())
        # The folder of the first run is emptied, not added to: the second
        # run downloads every book again and learns again.
        self.check_run(self.run_demo())


class BadInput(DemoCase):

    def fixture_server(self, routes):
        folder = tempfile.mkdtemp(dir=self.work)
        path = os.path.join(folder, "routes.json")
        with open(path, "w") as f:
            json.dump({"routes": routes}, f)
        proc = subprocess.Popen(["/usr/bin/python3", FIXTURE_SERVER, path],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            stop_process(proc, 10)
            proc.stdout.close()
        self.addCleanup(stop)
        port = int(proc.stdout.readline())
        return f"http://127.0.0.1:{port}/"

    def test_a_server_that_is_no_use_ends_the_demo_with_the_daemons_report(self):
        html = {"body": "<html><body><p>Welcome</p></body></html>",
                "headers": {"Content-Type": "text/html"}}
        guarded = {"auth": "basic", "user": "reader", "password": "right",
                   "body": "<feed xmlns='http://www.w3.org/2005/Atom'/>"}
        cases = [
            ("an HTML page", {"/opds": html}, [],
             r"Error: Couldn't find a default namespace"),
            ("refused credentials", {"/opds": guarded}, ["--username", "reader", "--password", "wrong"],
             r"Error getting 'http://127\.0\.0\.1:\d+/opds': Server returned HTTP status 401"),
            ("nothing but 404", {}, [],
             r"Error getting 'http://127\.0\.0\.1:\d+/opds': Server returned HTTP status 404"),
        ]
        for name, routes, extra, report in cases:
            with self.subTest(name):
                url = self.fixture_server(routes)
                result = self.run_demo("--url", url, *extra, timeout=BAD_INPUT_TIMEOUT)
                self.assertEqual(result.returncode, 1, result.stderr)
                # One line for the person, carrying the daemon's own report.
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], r"^demo: tomewick cannot sync with .*: " + report + "$")
                self.assertFalse(os.listdir(os.path.join(self.folder, "reader", "books")))
                self.assert_nothing_left_running()

    def test_a_folder_that_is_not_the_demos_is_left_alone(self):
        os.makedirs(self.folder)
        keep = os.path.join(self.folder, "notes.txt")
        with open(keep, "w") as f:
            f.write("mine\n")
        result = self.run_demo("--url", "http://127.0.0.1:9/", timeout=BAD_INPUT_TIMEOUT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("not empty and not a demo folder", result.stderr)
        self.assertEqual(os.listdir(self.folder), ["notes.txt"])


if __name__ == "__main__":
    unittest.main()

"""A real Calibre library and content server on 127.0.0.1, for tests and the demo.

The library is filled with `calibredb add` (straight into the folder while no
server runs, through the server once it does, as the library must not have two
writers). calibre keeps its settings in a folder of this fixture's own, never
in the machine's.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import epub
from waiting import stop_process

LIBRARY_ID = "library"
NEWEST_TITLE = "By Newest"
# The newest-first list's path, the same whatever language its title is in.
NEWEST_PATH = "/opds/navcatalog/4f6e6577657374"


def missing():
    """None when calibre's server and calibredb are installed, otherwise why
    the tests that need them are skipped."""
    for tool in ("calibre-server", "calibredb", "calibre-debug"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package calibre; scripts/install-deps)"
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CalibreError(Exception):
    pass


class CalibreServer:
    """A library in `root`/library served by calibre-server.

    `user` is (name, password) to start the server with --enable-auth and that
    user (digest authentication, calibre's choice without TLS).
    """

    def __init__(self, root=None, max_opds_items=10, user=None, keep=False, url_prefix="",
                 libraries=(), ban=None, language=None):
        """`url_prefix` ("/calibre") serves everything under that path, as
        behind a reverse proxy; `libraries` names further libraries beside
        the first (each one's library_id is its name); `ban` is calibre's
        (--ban-after, --ban-for minutes); `language` ("de") is the
        interface language calibre titles its feeds' entries in."""
        self.root = os.path.realpath(root or tempfile.mkdtemp(prefix="tomewick-calibre-",
                                                                dir="/var/tmp"))
        self.keep = keep
        self.library = os.path.join(self.root, LIBRARY_ID)
        self.incoming = os.path.join(self.root, "incoming")
        self.userdb = os.path.join(self.root, "users.sqlite")
        self.log_path = os.path.join(self.root, "server.log")
        self.access_log_path = os.path.join(self.root, "access.log")
        self.url_prefix = url_prefix
        self.libraries = {LIBRARY_ID: self.library}
        self.libraries.update((name, os.path.join(self.root, name)) for name in libraries)
        self.ban = ban
        for folder in self.libraries.values():
            os.makedirs(folder, exist_ok=True)
        os.makedirs(self.incoming, exist_ok=True)
        self.max_opds_items = max_opds_items
        self.user = user
        self.port = None
        self.proc = None
        self.env = dict(os.environ)
        self.env["CALIBRE_CONFIG_DIRECTORY"] = os.path.join(self.root, "config")
        self.env["CALIBRE_TEMP_DIR"] = os.path.join(self.root, "calibre-tmp")
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.language = language
        os.makedirs(self.env["CALIBRE_TEMP_DIR"], exist_ok=True)
        self._count = 0

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{self.url_prefix}/"

    # ----- the library --------------------------------------------------

    def _calibredb(self, *args, timeout=120, library=LIBRARY_ID):
        if self.running():
            target = ["--with-library", f"http://127.0.0.1:{self.port}{self.url_prefix}#{library}"]
            if self.user:
                target += ["--username", self.user[0], "--password", self.user[1]]
        else:
            target = ["--with-library", self.libraries[library]]
        result = subprocess.run(["calibredb", *args, *target], env=self.env,
                                capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise CalibreError(f"calibredb {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
        return result.stdout

    def add_books(self, books, library=LIBRARY_ID):
        """Adds generated EPUBs for [(title, author), ...], duplicates allowed.
        Returns calibre's book ids."""
        paths = []
        for title, author in books:
            self._count += 1
            path = os.path.join(self.incoming, f"book{self._count:04d}.epub")
            epub.make_epub(path, title, author)
            paths.append(path)
        out = self._calibredb("add", "--duplicates", *paths, library=library)
        for line in out.splitlines():
            if line.startswith("Added book ids:"):
                return [int(n) for n in line.split(":", 1)[1].split(",")]
        raise CalibreError(f"calibredb add said:\n{out}")

    def list_books(self, library=LIBRARY_ID):
        """[{id, uuid, title, authors}] of every book in the library."""
        out = self._calibredb("list", "--for-machine", "--fields", "uuid,title,authors", library=library)
        return json.loads(out)

    def set_title(self, book_id, title):
        """An edit that adds no book."""
        self._calibredb("set_metadata", "--field", f"title:{title}", str(book_id))

    def set_tags(self, book_id, tags):
        """Replaces a book's tags with `tags` ("a,b"; "" for none)."""
        self._calibredb("set_metadata", "--field", f"tags:{tags}", str(book_id))

    def remove_books(self, book_ids):
        """Deletes books from the library."""
        self._calibredb("remove", "--permanent", ",".join(str(n) for n in book_ids))

    def add_saved_search(self, name, search):
        self._calibredb("saved_searches", "add", name, search)

    def set_virtual_library(self, name, search):
        """Defines a virtual library: a preference of the library's own that
        calibredb cannot set, written into its database while no server runs
        (the server reads it when it opens the library)."""
        if self.running():
            raise CalibreError("a virtual library is defined before the server starts")
        code = ("import sys; from calibre.library import db; api = db(sys.argv[1]).new_api; "
                "libraries = dict(api.pref('virtual_libraries', {})); libraries[sys.argv[2]] = sys.argv[3]; "
                "api.set_pref('virtual_libraries', libraries)")
        result = subprocess.run(["calibre-debug", "-c", code, self.library, name, search], env=self.env,
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise CalibreError(f"defining the virtual library failed:\n{result.stdout}{result.stderr}")

    def add_format(self, book_id, path):
        """Adds the file `path` to a book as the format its extension names."""
        self._calibredb("add_format", str(book_id), path)

    def remove_format_file(self, book_id, fmt="epub"):
        """Deletes a book's file behind calibre's back, as a broken library
        has it: calibre then answers 404 for it."""
        for folder, _, files in os.walk(self.library):
            if folder.endswith(f"({book_id})"):
                for name in files:
                    if name.lower().endswith("." + fmt):
                        os.unlink(os.path.join(folder, name))
                        return
        raise CalibreError(f"no {fmt} file of book {book_id}")

    # ----- the server ---------------------------------------------------

    def _add_user(self):
        result = subprocess.run(["calibre-server", "--userdb", self.userdb, "--manage-users",
                                 "--", "add", self.user[0], self.user[1]],
                                env=self.env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise CalibreError(f"adding the user failed:\n{result.stdout}{result.stderr}")

    def start(self, timeout=60):
        """Starts the server on a free loopback port; returns once it answers."""
        if self.user and not os.path.exists(self.userdb):
            self._add_user()
        for _ in range(3):  # a free port can be taken between the probe and the bind
            self.port = free_port()
            cmd = ["calibre-server", "--listen-on", "127.0.0.1", "--port", str(self.port),
                   "--max-opds-items", str(self.max_opds_items), "--disable-use-bonjour",
                   "--disable-fallback-to-detected-interface", "--enable-local-write",
                   "--log", self.log_path, "--access-log", self.access_log_path]
            if self.ban:
                cmd += ["--ban-after", str(self.ban[0]), "--ban-for", str(self.ban[1])]
            else:
                cmd += ["--ban-for", "0"]
            if self.url_prefix:
                cmd += ["--url-prefix", self.url_prefix]
            if self.user:
                cmd += ["--enable-auth", "--userdb", self.userdb]
            cmd += list(self.libraries.values())
            env = dict(self.env)
            if self.language:  # the server's alone: calibredb's output is read in English
                env["CALIBRE_OVERRIDE_LANG"] = self.language
            with open(os.path.join(self.root, "server.out"), "ab") as out:
                self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=subprocess.STDOUT)
            if self._wait_until_up(timeout):
                return self
            self.stop()
        raise CalibreError("calibre-server did not come up:\n" + self.server_log())

    def _wait_until_up(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.url + "opds", timeout=5):
                    return True
            except urllib.error.HTTPError:
                return True  # 401 with authentication: it answers
            except OSError:
                time.sleep(0.2)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=20):
        """Stops the server by the PID this fixture started."""
        if self.proc is None:
            return
        stop_process(self.proc, timeout)
        self.proc = None

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def requests(self):
        """The request lines ("GET /opds HTTP/1.1") the server has answered, in order."""
        try:
            with open(self.access_log_path, errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            start = line.find('"')
            end = line.find('"', start + 1)
            if start >= 0 and end > start:
                found.append(line[start + 1:end])
        return found

    def server_log(self):
        text = []
        for name in ("server.out", "server.log"):
            try:
                with open(os.path.join(self.root, name), errors="replace") as f:
                    text.append(f.read())
            except FileNotFoundError:
                pass
        return "".join(text)

    # ----- reading the catalogue as the daemon will ---------------------

    def fetch(self, path, timeout=30):
        """The body of `path` (relative to the server), with the fixture's user."""
        handlers = []
        if self.user:
            passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
            passwords.add_password(None, self.url, self.user[0], self.user[1])
            handlers.append(urllib.request.HTTPDigestAuthHandler(passwords))
        opener = urllib.request.build_opener(*handlers)
        with opener.open(self.url + path.lstrip("/"), timeout=timeout) as response:
            return response.read()

    def root_entries(self):
        """[(title, first link's href)] of the root feed's entries."""
        atom = "{http://www.w3.org/2005/Atom}"
        root = ET.fromstring(self.fetch("opds"))
        return [(entry.findtext(atom + "title"), entry.find(atom + "link").get("href"))
                for entry in root.findall(atom + "entry")]

    def newest_href(self):
        """The newest-first list's href: the entry titled "By Newest", else
        (calibre in another language) the one whose path is that list's."""
        entries = self.root_entries()
        for title, href in entries:
            if title == NEWEST_TITLE:
                return href
        for _, href in entries:
            if href.split("?")[0].endswith(NEWEST_PATH):
                return href
        raise CalibreError("the root feed has no newest-first list")

    def newest_entries(self, max_pages=100):
        """Walks the newest-first feed by its next links: a list of pages,
        each a dict with the page's next and last hrefs and its entries
        (title, author (last name of the entry), uuid, acquisition links)."""
        from urllib.parse import urljoin
        atom = "{http://www.w3.org/2005/Atom}"
        acquisition = "http://opds-spec.org/acquisition"
        href = self.newest_href()
        pages = []
        url = urljoin(self.url, href)
        for _ in range(max_pages):
            feed = ET.fromstring(self.fetch(url[len(self.url):]))
            links = {link.get("rel"): link.get("href") for link in feed.findall(atom + "link")}
            entries = []
            for entry in feed.findall(atom + "entry"):
                names = [a.findtext(atom + "name") for a in entry.findall(atom + "author")]
                entries.append({
                    "title": entry.findtext(atom + "title"),
                    "author": names[-1] if names else None,
                    "uuid": entry.findtext(atom + "id").removeprefix("urn:uuid:"),
                    "links": [(link.get("type"), link.get("href"))
                              for link in entry.findall(atom + "link")
                              if link.get("rel") == acquisition],
                })
            pages.append({"next": links.get("next"), "last": links.get("last"),
                          "entries": entries})
            if links.get("next") is None:
                return pages
            url = urljoin(self.url, links["next"])
        raise CalibreError(f"the newest-first feed has more than {max_pages} pages")


class Nginx:
    """Debian's nginx in front of `upstream` (host:port), forwarding only the
    paths under `prefix` and answering 404 for every other one, as a reverse
    proxy that serves several applications does."""

    def __init__(self, upstream, prefix):
        self.root = tempfile.mkdtemp(prefix="tomewick-nginx-", dir="/var/tmp")
        self.port = free_port()
        self.access_log = os.path.join(self.root, "access.log")
        temp = {name: os.path.join(self.root, name) for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
        config = f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.root}/nginx.pid;
error_log {self.root}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {self.access_log};
    client_body_temp_path {temp['body']};
    proxy_temp_path {temp['proxy']};
    fastcgi_temp_path {temp['fastcgi']};
    uwsgi_temp_path {temp['uwsgi']};
    scgi_temp_path {temp['scgi']};
    server {{
        listen 127.0.0.1:{self.port};
        location {prefix}/ {{ proxy_pass http://{upstream}; proxy_set_header Host $http_host; }}
        location / {{ return 404; }}
    }}
}}
"""
        path = os.path.join(self.root, "nginx.conf")
        with open(path, "w") as f:
            f.write(config)
        self.proc = subprocess.Popen(["nginx", "-p", self.root, "-c", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise CalibreError("nginx did not come up")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def requests(self):
        try:
            with open(self.access_log, errors="replace") as f:
                return [line.split('"')[1] for line in f if line.count('"') >= 2]
        except FileNotFoundError:
            return []

    def stop(self):
        stop_process(self.proc, 10)
        shutil.rmtree(self.root, ignore_errors=True)

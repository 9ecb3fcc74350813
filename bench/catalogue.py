#!/usr/bin/env python3
"""Writes a Calibre-shaped catalogue of N books as static files.

    catalogue.py FOLDER --books N [--page-size 30] [--book-size BYTES]

FOLDER receives:
  files/       one file per request target (the target, query included,
               percent-quoted into one name): the root feed /opds, every page
               of the newest-first feed and every book
  pages.txt    the feed targets in fetch order, root first
  books.txt    the book targets, newest first (the order of the downloads)
  downloaded   every book's UUID as a 16-byte record: a downloaded-books
               file that knows the whole catalogue
  catalogue.json  N, the page size and the sizes written

The pages copy what Calibre's content server sends: a root feed whose
"By Newest" entry leads to newest-first pages of `page-size` entries of about
1 KB each, linked by first/last/next/previous, the last link carrying Calibre's
offset of total - pagesize - 1; every entry has an acquisition link and four
image links. Each book is a small EPUB of its own (about 1.8 KB); with
--book-size each EPUB is grown to exactly BYTES (suffixes k, M, G: powers of
1000) by a stored member of random bytes, so the body on the wire is that
large whatever either side would compress. A FOLDER already holding the same
catalogue is left as it is.
"""

import argparse
import json
import os
import sys
import uuid
import zipfile
from urllib.parse import quote
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import epub  # noqa: E402

UPDATED = "2026-12-22T01:04:44+00:00"
NEWEST = "/opds/navcatalog/4f6e6577657374?library_id=library"
AUTHORS = 997  # a prime: consecutive books rarely share a folder

ROOT = f"""<?xml version='1.0' encoding='utf-8'?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/terms/" xmlns:opds="http://opds-spec.org/2010/catalog">
  <id>calibre-catalog-library</id>
  <title>calibre Library</title>
  <author>
    <name>calibre</name>
    <uri>https://calibre-ebook.com</uri>
  </author>
  <updated>{UPDATED}</updated>
  <link href="/opds?library_id=library" type="application/atom+xml;type=feed;profile=opds-catalog" rel="start" title="Catalog root"/>
  <link href="/opds?library_id=library" type="application/atom+xml;type=feed;profile=opds-catalog" rel="up"/>
  <link href="/opds/search/{{searchTerms}}?library_id=library" type="application/atom+xml" rel="search" title="Search"/>
  <entry>
    <title>By Newest</title>
    <id>calibre-navcatalog:4f6e6577657374</id>
    <updated>{UPDATED}</updated>
    <content type="text">Books sorted by date</content>
    <link type="application/atom+xml;profile=opds-catalog;kind=acquisition" href="{escape(NEWEST)}"/>
  </entry>
  <entry>
    <title>By Title</title>
    <id>calibre-navcatalog:4f7469746c65</id>
    <updated>{UPDATED}</updated>
    <content type="text">Books sorted by title</content>
    <link type="application/atom+xml;profile=opds-catalog;kind=acquisition" href="/opds/navcatalog/4f7469746c65?library_id=library"/>
  </entry>
</feed>
"""

PAGE_HEAD = """<?xml version='1.0' encoding='utf-8'?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:dc="http://purl.org/dc/terms/" xmlns:opds="http://opds-spec.org/2010/catalog">
  <id>calibre-navcatalog:4f6e6577657374</id>
  <title>calibre Library :: By Newest</title>
  <author>
    <name>calibre</name>
    <uri>https://calibre-ebook.com</uri>
  </author>
  <updated>{updated}</updated>
  <link href="/opds?library_id=library" type="application/atom+xml;type=feed;profile=opds-catalog" rel="start" title="Catalog root"/>
  <link href="/opds?library_id=library" type="application/atom+xml;type=feed;profile=opds-catalog" rel="up"/>
  <link href="/opds/search/{{searchTerms}}?library_id=library" type="application/atom+xml" rel="search" title="Search"/>
{links}"""

ENTRY = """  <entry>
    <title>{title}</title>
    <author>
      <name>{author}</name>
    </author>
    <id>urn:uuid:{uuid}</id>
    <updated>{updated}</updated>
    <published>{updated}</published>
    <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">RATING: ★★★★<br/>TAGS: Fiction, Benchmark<br/>SERIES: Generated [{id}]<br/><p class="description">Book {id} of a generated library, with a description long enough that the entry weighs what Calibre's own entries weigh on the wire: most of them carry a blurb of a few hundred characters.</p></div></content>
    <link type="application/epub+zip" href="/get/epub/{id}/library" rel="http://opds-spec.org/acquisition" length="{length}"/>
    <link type="image/jpeg" href="/get/cover/{id}/library" rel="http://opds-spec.org/cover"/>
    <link type="image/jpeg" href="/get/thumb/{id}/library" rel="http://opds-spec.org/thumbnail"/>
    <link type="image/jpeg" href="/get/cover/{id}/library" rel="http://opds-spec.org/image"/>
    <link type="image/jpeg" href="/get/thumb/{id}/library" rel="http://opds-spec.org/image/thumbnail"/>
  </entry>
"""


def file_name(target):
    """The name under files/ of a request target."""
    return quote(target, safe="")


def page_target(offset):
    return NEWEST if offset == 0 else f"{NEWEST}&offset={offset}"


def nav_link(rel, offset):
    return (f'  <link href="{escape(page_target(offset))}" '
            f'type="application/atom+xml;type=feed;profile=opds-catalog" rel="{rel}"/>\n')


def book(n):
    """Book n (1 is the oldest): its id, title, author and UUID."""
    ident = uuid.UUID(int=(0x5EED << 112) | n, version=4)
    return {"id": n, "title": f"Generated Volume {n}", "author": f"Writer {n % AUTHORS}",
            "uuid": str(ident)}


def page(offset, total, size, books, lengths):
    last = max(total - size - 1, 0)
    links = nav_link("first", 0) + nav_link("last", last)
    if offset + size < total:
        links += nav_link("next", offset + size)
    if offset > 0:
        links += nav_link("previous", max(offset - size, 0))
    parts = [PAGE_HEAD.format(updated=UPDATED, links=links)]
    for b in books[offset:offset + size]:
        parts.append(ENTRY.format(title=escape(b["title"]), author=escape(b["author"]),
                                  uuid=b["uuid"], updated=UPDATED, id=b["id"],
                                  length=lengths[b["id"]]))
    parts.append("</feed>\n")
    return "".join(parts)


def byte_count(text):
    """BYTES of the command line: an integer, or one with a k, M or G suffix."""
    scale = {"k": 10**3, "K": 10**3, "M": 10**6, "G": 10**9}.get(text[-1:], 1)
    value = int(float(text[:-1]) * scale) if scale > 1 else int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text}: not a size")
    return value


PADDING = "OEBPS/images/plate.bin"
# A stored member's local header and central directory entry, without extras.
PADDING_OVERHEAD = 30 + 46 + 2 * len(PADDING)


def pad_epub(path, size):
    """Grows the EPUB at `path` to exactly `size` bytes.

    Random bytes, stored: nothing between the files and the client can shrink
    them, as the plates and fonts that make real books large are already
    compressed.
    """
    room = size - os.path.getsize(path) - PADDING_OVERHEAD
    if room < 0:
        raise ValueError(f"{path}: a book of {size} bytes is smaller than the EPUB itself")
    with zipfile.ZipFile(path, "a") as z:
        z.writestr(zipfile.ZipInfo(PADDING), os.urandom(room), compress_type=zipfile.ZIP_STORED)
    if os.path.getsize(path) != size:
        raise ValueError(f"{path}: padded to {os.path.getsize(path)} bytes, not {size}")


def generate(folder, total, size, book_size=None):
    stamp = {"books": total, "page_size": size}
    if book_size:
        stamp["book_size"] = book_size
    done = os.path.join(folder, "catalogue.json")
    try:
        with open(done) as f:
            if {k: json.load(f).get(k) for k in stamp} == stamp:
                return folder
    except (OSError, ValueError):
        pass
    files = os.path.join(folder, "files")
    os.makedirs(files, exist_ok=True)

    # Newest first, as the feed lists them: the highest id is the newest book.
    books = [book(n) for n in range(total, 0, -1)]
    lengths = {}
    book_bytes = 0
    for b in books:
        target = f"/get/epub/{b['id']}/library"
        path = os.path.join(files, file_name(target))
        epub.make_epub(path, b["title"], b["author"], ident=b["uuid"])
        if book_size:
            pad_epub(path, book_size)
        lengths[b["id"]] = os.path.getsize(path)
        book_bytes += lengths[b["id"]]

    pages = ["/opds"]
    with open(os.path.join(files, file_name("/opds")), "w") as f:
        f.write(ROOT)
    page_bytes = len(ROOT.encode())
    for offset in range(0, total, size):
        text = page(offset, total, size, books, lengths).encode()
        pages.append(page_target(offset))
        with open(os.path.join(files, file_name(pages[-1])), "wb") as f:
            f.write(text)
        page_bytes += len(text)

    with open(os.path.join(folder, "pages.txt"), "w") as f:
        f.write("".join(p + "\n" for p in pages))
    with open(os.path.join(folder, "books.txt"), "w") as f:
        f.write("".join(f"/get/epub/{b['id']}/library\n" for b in books))
    with open(os.path.join(folder, "downloaded"), "wb") as f:
        f.write(b"".join(uuid.UUID(b["uuid"]).bytes for b in books))
    stamp.update(pages=len(pages), page_bytes=page_bytes, book_bytes=book_bytes)
    # Written last: its presence says the catalogue is whole.
    with open(done, "w") as f:
        json.dump(stamp, f)
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--books", type=int, required=True)
    parser.add_argument("--page-size", type=int, default=30)
    parser.add_argument("--book-size", type=byte_count, metavar="BYTES",
                        help="grow every EPUB to this many bytes (default: about 1.8 KB)")
    args = parser.parse_args()
    generate(args.folder, args.books, args.page_size, args.book_size)
    with open(os.path.join(args.folder, "catalogue.json")) as f:
        print(f.read())


if __name__ == "__main__":
    main()

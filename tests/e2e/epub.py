"""Minimal valid EPUB files for test libraries."""

import struct
import uuid
import zipfile
import zlib
from xml.sax.saxutils import escape

CONTAINER = """<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles>
    <rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>
  </rootfiles>
</container>
"""

OPF = """<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="bookid">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:opf="http://www.idpf.org/2007/opf">
    <dc:title>{title}</dc:title>
    <dc:creator opf:role="aut">{author}</dc:creator>
    <dc:identifier id="bookid">urn:uuid:{ident}</dc:identifier>
    <dc:language>en</dc:language>
    <meta name="cover" content="cover"/>
  </metadata>
  <manifest>
    <item id="cover" href="cover.png" media-type="image/png"/>
    <item id="page" href="page.xhtml" media-type="application/xhtml+xml"/>
    <item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>
  </manifest>
  <spine toc="ncx">
    <itemref idref="page"/>
  </spine>
</package>
"""

NCX = """<?xml version="1.0" encoding="UTF-8"?>
<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">
  <head><meta name="dtb:uid" content="urn:uuid:{ident}"/></head>
  <docTitle><text>{title}</text></docTitle>
  <navMap>
    <navPoint id="p1" playOrder="1"><navLabel><text>{title}</text></navLabel><content src="page.xhtml"/></navPoint>
  </navMap>
</ncx>
"""

PAGE = """<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml">
  <head><title>{title}</title></head>
  <body><h1>{title}</h1><p>by {author}</p><p>{body}</p></body>
</html>
"""


def _png(width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    row = b"\0" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


# A cover of its own spares the library from rendering the first page to make
# one, which needs a display and costs a quarter second per book.
COVER = _png(60, 90, (70, 90, 140))


def make_epub(path, title, author, ident=None, body="A very short book."):
    """Writes an EPUB for one book to `path`; returns the identifier used.

    The mimetype member comes first and is stored uncompressed, as readers
    check it by its fixed offset.
    """
    ident = ident or str(uuid.uuid4())
    fields = {
        "title": escape(title),
        "author": escape(author),
        "ident": escape(ident),
        "body": escape(body),
    }
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip",
                   compress_type=zipfile.ZIP_STORED)
        deflate = zipfile.ZIP_DEFLATED
        z.writestr("META-INF/container.xml", CONTAINER, compress_type=deflate)
        z.writestr("content.opf", OPF.format(**fields), compress_type=deflate)
        z.writestr("toc.ncx", NCX.format(**fields), compress_type=deflate)
        z.writestr("page.xhtml", PAGE.format(**fields), compress_type=deflate)
        z.writestr("cover.png", COVER, compress_type=zipfile.ZIP_STORED)
    return ident


def check_epub(path):
    """Raises AssertionError unless `path` is a whole zip that looks like an EPUB."""
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            raise AssertionError(f"{path}: corrupt member {bad}")
        names = z.namelist()
        if not names or names[0] != "mimetype":
            raise AssertionError(f"{path}: mimetype is not the first member")
        if z.read("mimetype") != b"application/epub+zip":
            raise AssertionError(f"{path}: wrong mimetype")
        if "META-INF/container.xml" not in names:
            raise AssertionError(f"{path}: no container.xml")

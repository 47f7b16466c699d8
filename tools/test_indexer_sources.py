"""Tests of the indexer on the operator's own pages: text extraction by the libraries,
the folder, web-archive and address-list sources, and bad input reported per page.

    /usr/bin/python3 -m unittest discover -s tools -p 'test_indexer*.py'

The archives are written by the tests themselves. The address-list tests talk to an
HTTP server they start on 127.0.0.1, and run only in a private network namespace
(scripts/test, scripts/dev-env), where TARN_PRIVATE_NETWORK is 1.
"""

import contextlib
import gzip
import http.server
import io
import os
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_docs  # noqa: E402
import page_sources  # noqa: E402
import page_text  # noqa: E402
import polite_fetch  # noqa: E402
import warc  # noqa: E402

COL = {name: i for i, name in enumerate(index_docs.TSV_COLUMNS)}
ARTICLE = ("<p>The heron stands in the shallow water of the tarn and waits for a fish to come "
           "near enough. Its patience is the whole of its method, and it works.</p>" * 4)
NAVIGATION = ("<nav><ul>" + "".join("<li><a href='/m%d'>menuword%d</a></li>" % (i, i) for i in range(12))
              + "</ul></nav>")


def html(body, head="<title>A page</title>"):
    return ("<!DOCTYPE html><html><head>%s</head><body>%s</body></html>" % (head, body)).encode("utf-8")


def run_indexer(*args):
    """(exit status, rows as lists of fields, standard error) of one indexer run."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "rows.tsv")
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            rc = index_docs.main(list(args) + ["--out", out])
        rows = []
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                rows = [line.rstrip("\n").split("\t") for line in f]
    return rc, rows, err.getvalue()


class PageText(unittest.TestCase):
    def test_main_content_leaves_navigation_and_footer_out(self):
        title, description, body, _ = page_text.page_fields(html(
            NAVIGATION + "<article><h1>Herons</h1>" + ARTICLE + "</article><footer>Imprint and cookies</footer>"))
        self.assertIn("The heron stands in the shallow water", body)
        self.assertNotIn("menuword3", body)
        self.assertNotIn("Imprint", body)
        self.assertTrue(description.startswith("The heron stands"))

    def test_a_page_of_links_is_indexed_whole(self):
        _, _, body, _ = page_text.page_fields(html("<h1>Index</h1>" + NAVIGATION))
        self.assertIn("menuword0", body)
        self.assertIn("menuword11", body)

    def test_words_stay_apart_at_blocks_and_hidden_text_stays_out(self):
        _, _, body, _ = page_text.page_fields(html(
            "<div>alpha</div><div>beta</div><p>gamma<br>delta</p><script>var secret = 1;</script>"
            "<style>p { color: red }</style><b>bold</b> face"))
        self.assertEqual(body, "alpha beta gamma delta bold face")

    def test_title_and_its_stand_in(self):
        cases = [
            ("<title>  Own   title </title>", "<h1>Heading</h1><p>text</p>", "Own title"),
            ("", "<h1>Heading <i>one</i></h1><p>text</p>", "Heading one"),
            ("<title></title>", "<h2>Sub</h2><h1>Top</h1><p>text</p>", "Top"),
        ]
        for head, body, want in cases:
            with self.subTest(head=head, body=body):
                self.assertEqual(page_text.page_fields(html(body, head))[0], want)

    def test_pages_that_give_no_row(self):
        cases = [
            (b"", "empty"),
            (b"   \n\t ", "empty"),
            (html("<p>text</p>", ""), "no title"),
            (html("<h2>only a sub-heading</h2>", "<title> </title>"), "no title"),
            (html("", "<title>T</title><meta http-equiv='Refresh' content='0; url=/x'>"), "only a redirect"),
            (html("<p>text</p>", "<title>T</title><meta name='robots' content='NOINDEX, follow'>"),
             "asks not to be indexed"),
            (html("<script>only()</script>", "<title>Title only</title>"), "no text"),
        ]
        for raw, reason in cases:
            with self.subTest(raw=raw):
                with self.assertRaises(page_text.BadPage) as caught:
                    page_text.page_fields(raw)
                self.assertIn(reason, str(caught.exception))

    def test_description_sources(self):
        long_paragraph = "<p>%s</p>" % ("A paragraph that is long enough to describe the page. " * 2)
        cases = [
            # (head, body, expected start of the description)
            ("<title>T</title><meta name=description content='Said by the page.'>", long_paragraph,
             "Said by the page."),
            # A description that only repeats the title says nothing more.
            ("<title>Same</title><meta name=description content='Same'>", long_paragraph,
             "A paragraph that is long enough"),
            ("<title>T</title>", "<p>Short</p><table><tr><td><p>%s</p></td></tr></table>%s"
             % ("A cell paragraph that is long enough to count here.", long_paragraph),
             "A paragraph that is long enough"),
            ("<title>T</title>", "<div>no paragraph at all, only words</div>", "no paragraph at all"),
        ]
        for head, body, want in cases:
            with self.subTest(head=head):
                description = page_text.page_fields(html(body, head))[1]
                self.assertTrue(description.startswith(want), description)
                self.assertLessEqual(len(description), index_docs.DESCRIPTION_MAX_CHARS + 1)

    def test_text_encodings(self):
        cases = [
            # (bytes, charset from the HTTP header, expected title)
            ("<title>caf\u00e9</title><p>x</p>".encode("latin-1"), "iso-8859-1", "caf\u00e9"),
            (b"<meta charset='windows-1252'><title>caf\xe9 \x93q\x94</title><p>x</p>", None,
             "caf\u00e9 \u201cq\u201d"),
            (b"\xef\xbb\xbf<title>bom \xc3\xa9</title><p>x</p>", None, "bom \u00e9"),
            (b"<title>broken \xff\xfe bytes</title><p>x</p>", None, "broken \ufffd\ufffd bytes"),
            (b"<title>unknown</title><p>x</p>", "no-such-charset", "unknown"),
            (b"<?xml version='1.0' encoding='iso-8859-1'?><html><head><title>xml \xc3\xa9</title></head>"
             b"<body><p>x</p></body></html>", "utf-8", "xml \u00e9"),
        ]
        for raw, charset, want in cases:
            with self.subTest(raw=raw):
                self.assertEqual(page_text.page_fields(raw, charset)[0], want)

    def test_tags_begin_with_the_sources_keyword(self):
        tags = page_text.page_fields(html("<h1>Herons and Egrets<a href='#top'>#</a></h1>" + ARTICLE
                                          + "<h2>Feeding<a href='#f'>\u00b6</a></h2>"), tag="birds")[3]
        self.assertEqual(tags.split(), ["birds", "herons", "egrets", "feeding"])

    def test_body_is_capped(self):
        body = page_text.page_fields(html("<p>%s</p>" % ("\u00e9t\u00e9 " * index_docs.BODY_MAX_BYTES)))[2]
        self.assertLessEqual(len(body.encode("utf-8")), index_docs.BODY_MAX_BYTES)
        self.assertGreater(len(body.encode("utf-8")), index_docs.BODY_MAX_BYTES - 16)


class FolderSource(unittest.TestCase):
    def write(self, root, rel, data, mtime=None):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))

    def test_a_folder_becomes_rows_and_bad_pages_are_reported(self):
        with tempfile.TemporaryDirectory() as root:
            self.write(root, "b.html", html("<h1>Bee</h1>" + ARTICLE, "<title>Bee</title>"), 1_600_000_000)
            self.write(root, "a page.htm", html("<p>Alpha words</p>", "<title>Alpha</title>"), 1_500_000_000)
            self.write(root, "sub/c.XHTML", html("<p>Gamma words</p>", "<title>Gamma</title>"))
            self.write(root, "untitled.html", html("<p>no title here</p>", ""))
            self.write(root, "huge.html", html("<p>%s</p>" % ("x" * 5000), "<title>Huge</title>"))
            self.write(root, "notes.txt", b"not a page")
            self.write(root, ".git/config.html", html("<p>hidden</p>"))
            self.write(root, ".hidden.html", html("<p>hidden</p>"))
            os.symlink(os.path.join(root, "gone"), os.path.join(root, "dangling.html"))
            rc, rows, err = run_indexer("--folder", root, "--base-url", "http://own.example/site",
                                        "--tag", "own", "--worksafe", "0", "--surprise", "0",
                                        "--first-id", "5", "--max-page-bytes", "4000")
        self.assertEqual(rc, 0, err)
        self.assertEqual([r[COL["id"]] for r in rows], ["5", "6", "7"])
        self.assertEqual([r[COL["url"]] for r in rows],
                         ["http://own.example/site/a%20page.htm", "http://own.example/site/b.html",
                          "http://own.example/site/sub/c.XHTML"])
        self.assertEqual([r[COL["title"]] for r in rows], ["Alpha", "Bee", "Gamma"])
        self.assertEqual([r[COL["age"]] for r in rows[:2]], ["@1500000000", "@1600000000"])
        for r in rows:
            self.assertEqual(len(r), len(index_docs.TSV_COLUMNS))
            self.assertEqual([r[COL[c]] for c in ("enable", "worksafe", "http", "surprise")], ["1", "0", "1", "0"])
            self.assertEqual(r[COL["tags"]].split()[0], "own")
        self.assertIn("untitled.html: no title", err)
        self.assertIn("huge.html: larger than 4000 bytes", err)
        self.assertIn("dangling.html: cannot be read", err)
        self.assertNotIn("hidden", err)
        self.assertIn("indexed 3 pages, skipped 3", err)

    def test_https_pages_and_defaults(self):
        with tempfile.TemporaryDirectory() as root:
            self.write(root, "p.html", html("<p>words</p>", "<title>P</title>"))
            rc, rows, _ = run_indexer("--folder", root, "--base-url", "https://own.example/")
        self.assertEqual(rc, 0)
        self.assertEqual(rows[0][COL["url"]], "https://own.example/p.html")
        self.assertEqual([rows[0][COL[c]] for c in ("id", "enable", "worksafe", "http", "surprise")],
                         ["1", "1", "1", "0", "1"])

    def test_nothing_to_index_fails_and_bad_options_are_refused(self):
        with tempfile.TemporaryDirectory() as root:
            self.write(root, "untitled.html", html("<p>x</p>", ""))
            rc, rows, err = run_indexer("--folder", root, "--base-url", "https://own.example/")
            self.assertEqual((rc, rows), (1, []))
            self.assertIn("indexed 0 pages, skipped 1", err)
            for args in (["--folder", root], ["--folder", root, "--base-url", "own.example/"],
                         ["--folder", root, "--base-url", "file:///etc/"],
                         ["--folder", os.path.join(root, "none"), "--base-url", "https://o.example/"],
                         ["--folder", root, "--base-url", "https://o.example/", "--set", "python"]):
                with self.subTest(args=args), contextlib.redirect_stderr(io.StringIO()):
                    with self.assertRaises(SystemExit) as caught:
                        index_docs.main(args)
                    self.assertEqual(caught.exception.code, 2)

    def test_an_address_met_again_keeps_its_first_page(self):
        items = [page_sources.Page("one", "https://o.example/x", 0, raw=html("<p>first</p>", "<title>1</title>")),
                 page_sources.Page("two", "https://o.example/x", 0, raw=html("<p>second</p>", "<title>2</title>")),
                 page_sources.Page("three", "https://o.example/y", 0, raw=html("<p>third</p>", "<title>3</title>"))]
        out, err = io.StringIO(), io.StringIO()
        self.assertEqual(index_docs.index_own(items, out, report=err, workers=1), (2, 1, 0))
        rows = [line.split("\t") for line in out.getvalue().splitlines()]
        self.assertEqual([(r[0], r[2]) for r in rows], [("1", "1"), ("2", "3")])
        self.assertIn("skipped two: the address https://o.example/x came before", err.getvalue())


# ---- web archives -------------------------------------------------------------------

def warc_record(kind, uri, block, version="1.1", extra=()):
    """One record's bytes, as an archiving crawler writes it."""
    head = ["WARC/%s" % version, "WARC-Type: %s" % kind, "WARC-Record-ID: <urn:uuid:%08d>" % len(block),
            "WARC-Date: 2024-03-05T06:07:08Z"]
    if uri is not None:
        head.append("WARC-Target-URI: %s" % uri)
    head.extend(extra)
    head.append("Content-Length: %d" % len(block))
    return ("\r\n".join(head) + "\r\n\r\n").encode("utf-8") + block + b"\r\n\r\n"


def http_block(body, status=200, headers=("Content-Type: text/html; charset=utf-8",)):
    return ("HTTP/1.1 %d X\r\n%s\r\n\r\n" % (status, "\r\n".join(headers))).encode("latin-1") + body


def response(uri, body, **kw):
    return warc_record("response", uri, http_block(body, **kw),
                       extra=("Content-Type: application/http; msgtype=response",))


def write_archive(path, records, compression="member"):
    """compression: "none", "member" (a gzip member a record) or "whole" (one stream)."""
    with open(path, "wb") as f:
        if compression == "none":
            f.write(b"".join(records))
        elif compression == "whole":
            f.write(gzip.compress(b"".join(records)))
        else:
            f.write(b"".join(gzip.compress(r) for r in records))


def chunked(data, size=7):
    out = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(data[i:i + size]), data[i:i + size])
                   for i in range(0, len(data), size))
    return out + b"0\r\n\r\n"


class WarcReader(unittest.TestCase):
    RECORDS = [
        warc_record("warcinfo", None, b"software: a test\r\n", extra=("Content-Type: application/warc-fields",)),
        warc_record("request", "https://a.example/", b"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"),
        response("https://a.example/", html("<p>first page</p>", "<title>First</title>")),
        warc_record("metadata", "https://a.example/", b"via: nothing"),
        warc_record("response", "<https://b.example/>", http_block(html("<p>second page</p>", "<title>Second</title>")),
                    version="1.0", extra=("Content-Type: application/http; msgtype=response",)),
    ]

    def read_all(self, records, compression, **kw):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.warc.gz")
            write_archive(path, records, compression)
            return list(warc.records(path, **kw))

    def test_every_record_in_order_in_each_compression(self):
        for compression in ("none", "member", "whole"):
            with self.subTest(compression=compression):
                items = self.read_all(self.RECORDS, compression)
                self.assertEqual([(i.number, i.type) for i in items],
                                 [(1, "warcinfo"), (2, "request"), (3, "response"), (4, "metadata"), (5, "response")])
                self.assertEqual(items[2].uri, "https://a.example/")
                self.assertEqual(items[4].uri, "https://b.example/")  # angle brackets of WARC 1.0 drafts
                self.assertEqual(items[2].date, "2024-03-05T06:07:08Z")
                status, headers, body = warc.http_response(items[2].block)
                self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
                self.assertIn(b"first page", body)

    def test_a_block_over_the_limit_is_passed_over_unread(self):
        items = self.read_all([warc_record("resource", "https://a.example/big", b"x" * 5000),
                               self.RECORDS[2]], "member", max_block=4096)
        self.assertIsNone(items[0].block)
        self.assertEqual(items[0].length, 5000)
        self.assertEqual(items[1].type, "response")

    def test_damage_is_reported_and_the_records_after_it_are_read(self):
        good_a, good_b = self.RECORDS[2], self.RECORDS[4]
        corrupt = bytearray(gzip.compress(good_a))
        corrupt[20:40] = b"\x00" * 20
        no_length = b"WARC/1.1\r\nWARC-Type: response\r\n\r\n"
        long_line = b"WARC/1.1\r\nWARC-Type: response\r\nX: " + b"y" * (warc.MAX_HEADER_LINE + 10) + b"\r\n\r\n"
        cases = [
            # (name, archive bytes, expected (number, kind or damage words))
            ("corrupt gzip member", gzip.compress(good_a) + bytes(corrupt) + gzip.compress(good_b),
             [(1, "response"), (2, "does not inflate"), (3, "response")]),
            ("garbage between members", gzip.compress(good_a) + b"rubbish" + gzip.compress(good_b),
             [(1, "response"), (2, "not one"), (3, "response")]),
            ("no Content-Length", good_a + no_length + good_b,
             [(1, "response"), (2, "Content-Length"), (3, "response")]),
            ("a header line too long", good_a + long_line + good_b,
             [(1, "response"), (2, "longer than"), (3, "response")]),
            ("not a record", b"<html>not an archive</html>\r\n" + good_b,
             [(1, "not the start of a WARC record"), (2, "response")]),
            ("an unknown version", b"WARC/2.0\r\nContent-Length: 0\r\n\r\n\r\n\r\n" + good_b,
             [(1, "version"), (2, "response")]),
            ("cut inside a block", good_a + good_b[:-10],
             [(1, "response"), (2, "ends inside a record")]),
            ("cut inside a gzip member", gzip.compress(good_a) + gzip.compress(good_b)[:-30],
             [(1, "response"), (2, "ends inside a gzip member")]),
            ("cut inside a header", good_a + b"WARC/1.1\r\nWARC-Type: resp",
             [(1, "response"), (2, "ends inside a record's header")]),
        ]
        for name, data, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "damaged.warc")
                with open(path, "wb") as f:
                    f.write(data)
                got = []
                for item in warc.records(path):
                    if isinstance(item, warc.ArchiveDamage):
                        got.append((item.record, item.reason))
                    else:
                        got.append((item.number, item.type))
                self.assertEqual(len(got), len(want), got)
                for (number, text), (want_number, want_text) in zip(got, want):
                    self.assertEqual(number, want_number, got)
                    self.assertIn(want_text, text, got)

    def test_http_responses(self):
        page = b"<title>T</title><p>hello</p>"
        cases = [
            ("plain", http_block(page), page),
            ("chunked", http_block(chunked(page), headers=("Transfer-Encoding: chunked",)), page),
            ("gzip", http_block(gzip.compress(page), headers=("Content-Encoding: gzip",)), page),
            ("deflate", http_block(zlib.compress(page), headers=("Content-Encoding: deflate",)), page),
            ("raw deflate", http_block(zlib.compress(page)[2:-4], headers=("Content-Encoding: deflate",)), page),
            ("chunked gzip", http_block(chunked(gzip.compress(page)),
                                        headers=("Transfer-Encoding: chunked", "Content-Encoding: gzip")), page),
            ("bare line feeds", b"HTTP/1.0 200 OK\nContent-Type: text/html\n\n" + page, page),
        ]
        for name, block, want in cases:
            with self.subTest(name):
                self.assertEqual(warc.http_response(block)[2], want)
        bad = [
            ("no status line", b"GET / HTTP/1.1\r\n\r\n"),
            ("no header end", b"HTTP/1.1 200 OK\r\nContent-Type: text/html"),
            ("unknown coding", http_block(page, headers=("Content-Encoding: br",))),
            ("broken gzip", http_block(b"\x1f\x8b\x08rubbish", headers=("Content-Encoding: gzip",))),
            ("short chunk", http_block(b"ff\r\nabc", headers=("Transfer-Encoding: chunked",))),
            ("bad chunk size", http_block(b"zz\r\nabc\r\n0\r\n\r\n", headers=("Transfer-Encoding: chunked",))),
        ]
        for name, block in bad:
            with self.subTest(name), self.assertRaises(ValueError):
                warc.http_response(block)


class WarcSource(unittest.TestCase):
    def test_an_archive_becomes_rows(self):
        records = [
            warc_record("warcinfo", None, b"software: a test\r\n"),
            warc_record("request", "https://a.example/", b"GET / HTTP/1.1\r\n\r\n"),
            response("https://a.example/", html("<p>first page words</p>", "<title>First</title>")),
            response("https://a.example/missing", b"not found", status=404),
            response("https://a.example/moved", b"", status=301, headers=("Location: /",)),
            response("https://a.example/logo.png", b"\x89PNG", headers=("Content-Type: image/png",)),
            response("http://b.example/latin", "<title>Caf\u00e9</title><p>words</p>".encode("latin-1"),
                     headers=("Content-Type: text/html; charset=iso-8859-1",
                              "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT")),
            response("https://a.example/untitled", html("<p>no title</p>", "")),
            warc_record("revisit", "https://a.example/", b""),
            warc_record("resource", "https://a.example/saved.html", html("<p>saved words</p>", "<title>Saved</title>"),
                        extra=("Content-Type: text/html",)),
            response("https://a.example/", html("<p>the same address again</p>", "<title>Again</title>")),
            warc_record("response", "dns:a.example", b"a.example. 300 IN A 127.0.0.1"),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "crawl.warc.gz")
            write_archive(path, records, "member")
            with open(path, "ab") as f:
                f.write(b"\x1f\x8b\x08\x00broken member at the end")
            rc, rows, err = run_indexer("--warc", path, "--warc", os.path.join(d, "absent.warc"))
        self.assertEqual(rc, 0, err)
        self.assertEqual([(r[COL["url"]], r[COL["title"]]) for r in rows],
                         [("https://a.example/", "First"), ("http://b.example/latin", "Caf\u00e9"),
                          ("https://a.example/saved.html", "Saved")])
        self.assertEqual([r[COL["http"]] for r in rows], ["0", "1", "0"])
        self.assertEqual(rows[0][COL["age"]], "@1709618828")   # the capture: 2024-03-05T06:07:08Z
        self.assertEqual(rows[1][COL["age"]], "@1704164645")   # its Last-Modified
        self.assertIn("record 4 (https://a.example/missing): HTTP status 404", err)
        self.assertIn("record 8 (https://a.example/untitled): no title", err)
        self.assertIn("record 11 (https://a.example/): the address https://a.example/ came before", err)
        self.assertIn("record 13: a gzip member does not inflate", err)
        self.assertIn("absent.warc: cannot be read", err)
        self.assertNotIn("logo.png", err)
        self.assertIn("indexed 3 pages, skipped 5, passed over 6 records that hold no page", err)


# ---- addresses fetched --------------------------------------------------------------

class _Site:
    """An HTTP server on 127.0.0.1 serving `pages` (path -> (status, headers, body)),
    which notes the path and time of every request."""

    def __init__(self, pages):
        self.pages = pages
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append((self.path, time.monotonic(), self.headers.get("User-Agent")))
                status, headers, body = site.pages.get(self.path, (404, {}, b"missing"))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        return [p for p, _, _ in self.requests]


HTML = {"Content-Type": "text/html; charset=utf-8"}


@unittest.skipUnless(os.environ.get("TARN_PRIVATE_NETWORK") == "1",
                     "needs a private network namespace (scripts/test or scripts/dev-env)")
class UrlSource(unittest.TestCase):
    def setUp(self):
        os.environ["no_proxy"] = "127.0.0.1"

    def site(self, robots=(200, b"User-agent: *\nDisallow: /private\n"), pages=None):
        all_pages = {"/robots.txt": (robots[0], {"Content-Type": "text/plain"}, robots[1])}
        all_pages.update(pages or {})
        return _Site(all_pages)

    def test_robots_redirects_types_and_sizes(self):
        pages = {
            "/ok": (200, HTML, html("<p>ok words</p>", "<title>Ok</title>")),
            "/private/page": (200, HTML, html("<p>secret</p>")),
            "/old": (301, {"Location": "/ok"}, b""),
            "/to-private": (302, {"Location": "/private/page"}, b""),
            "/loop": (302, {"Location": "/loop"}, b""),
            "/to-file": (302, {"Location": "file:///etc/passwd"}, b""),
            "/image": (200, {"Content-Type": "image/png"}, b"\x89PNG"),
            "/big": (200, HTML, b"<title>Big</title>" + b"x" * 3000),
            "/error": (500, HTML, b"oops"),
        }
        cases = [
            ("/ok", None, "/ok"),
            ("/old", None, "/ok"),
            ("/private/page", "robots.txt does not allow it", None),
            ("/to-private", "robots.txt does not allow it", None),
            ("/loop", "more than %d redirects" % polite_fetch.MAX_REDIRECTS, None),
            ("/to-file", "not an http or https address", None),
            ("/image", "not an HTML page (image/png)", None),
            ("/big", "larger than 2048 bytes", None),
            ("/error", "HTTP status 500", None),
            ("/absent", "HTTP status 404", None),
        ]
        with self.site(pages=pages) as site:
            fetcher = polite_fetch.Fetcher(user_agent="tarn-test", delay=0, max_bytes=2048)
            for path, refused, final in cases:
                with self.subTest(path=path):
                    if refused:
                        with self.assertRaises(polite_fetch.Refused) as caught:
                            fetcher.fetch(site.base + path)
                        self.assertEqual(str(caught.exception), refused)
                    else:
                        page = fetcher.fetch(site.base + path)
                        self.assertEqual(page.url, site.base + final)
                        self.assertEqual(page.charset, "utf-8")
            with self.assertRaises(polite_fetch.Refused):
                fetcher.fetch("file:///etc/passwd")
            self.assertNotIn("/private/page", site.paths())
            self.assertEqual(site.paths().count("/robots.txt"), 1)
            self.assertEqual({ua for _, _, ua in site.requests}, {"tarn-test"})

    def test_requests_to_a_host_are_spaced_by_the_delay_or_the_crawl_delay(self):
        pages = {"/%d" % i: (200, HTML, html("<p>p</p>", "<title>P</title>")) for i in range(3)}
        for robots, delay, gap in [(b"User-agent: *\nAllow: /\n", 0.3, 0.3),
                                   (b"User-agent: *\nCrawl-delay: 1\n", 0.1, 1.0)]:
            with self.subTest(robots=robots), self.site(robots=(200, robots), pages=pages) as site:
                fetcher = polite_fetch.Fetcher(delay=delay)
                for i in range(3):
                    fetcher.fetch(site.base + "/%d" % i)
                times = [t for _, t, _ in site.requests]
                self.assertEqual(len(times), 4)   # robots.txt and the three pages
                for a, b in zip(times, times[1:]):
                    self.assertGreaterEqual(b - a, gap * 0.95)

    def test_robots_txt_missing_allows_all_and_failing_allows_nothing(self):
        pages = {"/private/page": (200, HTML, html("<p>p</p>", "<title>P</title>"))}
        for robots, allowed in [((404, b""), True), ((503, b""), False)]:
            with self.subTest(robots=robots[0]), self.site(robots=robots, pages=pages) as site:
                fetcher = polite_fetch.Fetcher(delay=0)
                if allowed:
                    self.assertEqual(fetcher.fetch(site.base + "/private/page").url, site.base + "/private/page")
                else:
                    with self.assertRaises(polite_fetch.Refused):
                        fetcher.fetch(site.base + "/private/page")
                    self.assertEqual(site.paths(), ["/robots.txt"])

    def test_an_address_list_becomes_rows(self):
        pages = {
            "/a": (200, HTML, html("<p>alpha words</p>", "<title>Alpha</title>")),
            "/b": (200, dict(HTML, **{"Last-Modified": "Tue, 02 Jan 2024 03:04:05 GMT"}),
                   html("<p>beta words</p>", "<title>Beta</title>")),
            "/untitled": (200, HTML, html("<p>no title</p>", "")),
        }
        with self.site(pages=pages) as site, tempfile.TemporaryDirectory() as d:
            listing = os.path.join(d, "urls.txt")
            with open(listing, "w") as f:
                f.write("# my pages\n%s/a\n\n  %s/b  \n%s/private/x\n%s/untitled\nftp://x.example/\n"
                        % (site.base, site.base, site.base, site.base))
            started = time.time()
            rc, rows, err = run_indexer("--urls", listing, "--delay", "0")
        self.assertEqual(rc, 0, err)
        self.assertEqual([(r[COL["url"]], r[COL["title"]]) for r in rows],
                         [(site.base + "/a", "Alpha"), (site.base + "/b", "Beta")])
        self.assertGreaterEqual(int(rows[0][COL["age"]][1:]), int(started))
        self.assertEqual(rows[1][COL["age"]], "@1704164645")
        self.assertIn("skipped %s/private/x: robots.txt does not allow it" % site.base, err)
        self.assertIn("skipped %s/untitled: no title" % site.base, err)
        self.assertIn("skipped ftp://x.example/: not an http or https address", err)
        self.assertIn("indexed 2 pages, skipped 3", err)


if __name__ == "__main__":
    unittest.main()

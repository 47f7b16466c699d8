"""Tests of the demo index builders: page text extraction, the bulk-load file format,
the addresses and flags, and the growth of an index file for the benchmarks.

    python3 -m unittest discover -s tools -p 'test_*.py'
"""

import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_docs  # noqa: E402
import scale_index  # noqa: E402


def page(body, head=""):
    return "<html><head>%s</head><body>%s</body></html>" % (head, body)


def unescape_tsv_field(field):
    """The value LOAD DATA reads from one field under its default rules."""
    out, i = [], 0
    names = {"t": "\t", "n": "\n", "r": "\r", "0": "\0", "\\": "\\", "b": "\b", "Z": "\x1a"}
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append(names.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


class ExtractText(unittest.TestCase):
    def body_of(self, html, **kw):
        return index_docs.extract(html, **kw)[2]

    def test_visible_text_only(self):
        cases = [
            # (html body, expected body text)
            ("<p>one</p><script>var x = '<p>no</p>';</script><p>two</p>", "one two"),
            ("<style>p { color: red }</style><p>styled</p>", "styled"),
            ("<p>a <!-- a comment --> b</p>", "a b"),
            ("<p>x</p><noscript>enable scripts</noscript><template><p>t</p></template>", "x"),
            ("<div style='display: none'>hidden <b>words</b></div><p>shown</p>", "shown"),
            ("<p>keep</p><button>hide</button><svg><text>label</text></svg>", "keep"),
        ]
        for html, want in cases:
            with self.subTest(html=html):
                self.assertEqual(self.body_of(page(html)), want)

    def test_blocks_separate_words_and_inline_elements_do_not(self):
        cases = [
            ("<p>alpha</p><p>beta</p>", "alpha beta"),
            ("<td>cell</td><td>next</td>", "cell next"),
            ("line<br>break", "line break"),
            ("line<br/>break", "line break"),
            ("<b>bold</b>face", "boldface"),
            ("<p>  lots \n\n of\t\tspace  </p>", "lots of space"),
        ]
        for html, want in cases:
            with self.subTest(html=html):
                self.assertEqual(self.body_of(page(html)), want)

    def test_character_references_are_decoded(self):
        title, desc, body, _ = index_docs.extract(
            page("<h1>Fish &amp; Chips</h1><p>a &lt;b&gt; &#8212; &eacute;t&eacute; and more words to be long</p>",
                 "<title>Fish &amp; Chips &#x2014; caf&eacute;</title>"))
        self.assertEqual(title, "Fish & Chips \u2014 caf\u00e9")
        self.assertIn("a <b> \u2014 \u00e9t\u00e9", body)
        self.assertTrue(body.startswith("Fish & Chips"))

    def test_head_text_is_not_body(self):
        html = "<html><head><title>Only title</title></head><body><p>the body</p></body></html>"
        title, _, body, _ = index_docs.extract(html)
        self.assertEqual(title, "Only title")
        self.assertEqual(body, "the body")

    def test_skipped_navigation_is_left_out(self):
        html = page("<div class='nav bar'><div>Prev</div><div>Next</div></div><p>content</p>"
                    "<div class=nav>Up</div>")
        self.assertEqual(self.body_of(html, skip=(("class", "nav"),)), "content")
        self.assertEqual(self.body_of(html), "Prev Next content Up")

    def test_main_element_restricts_the_text(self):
        html = page("<div class=side><h2>Navigation</h2>menu</div>"
                    "<div role=main><h1>Real</h1><div>inner</div> text</div><div>footer</div>")
        _, _, body, tags = index_docs.extract(html, main=("role", "main"))
        self.assertEqual(body, "Real inner text")
        self.assertEqual(tags, "real")

    def test_missing_main_element_falls_back_to_the_page(self):
        html = page("<p>whole page</p>")
        self.assertEqual(self.body_of(html, main=("id", "content")), "whole page")

    def test_body_is_capped_at_a_character_boundary(self):
        text = "\u00e9" * (index_docs.BODY_MAX_BYTES)  # two bytes each
        body = self.body_of(page("<p>%s</p>" % text))
        self.assertLessEqual(len(body.encode("utf-8")), index_docs.BODY_MAX_BYTES)
        self.assertGreater(len(body.encode("utf-8")), index_docs.BODY_MAX_BYTES - 2)
        self.assertEqual(set(body), {"\u00e9"})

    def test_redirect_stub_and_empty_page_are_no_rows(self):
        stub = page("Redirect to <a href=x.html>x</a>", "<meta http-equiv='refresh' content='0; url=x.html'>")
        self.assertIsNone(index_docs.extract(stub))
        self.assertIsNone(index_docs.extract(page("<script>only()</script>")))


class Description(unittest.TestCase):
    def desc_of(self, html, **kw):
        return index_docs.extract(html, **kw)[1]

    def test_meta_description_wins(self):
        html = page("<p>The first paragraph, which is long enough to be a summary.</p>",
                    "<meta name='description' content='Said  by the\n page.'>")
        self.assertEqual(self.desc_of(html), "Said by the page.")

    def test_first_real_paragraph(self):
        html = page("<h1>T</h1><p>Note</p><table><tr><td><p>A paragraph inside a table cell, long enough.</p>"
                    "</td></tr></table><p>The opening paragraph of the page <i>itself</i>, long enough.</p>"
                    "<p>A later paragraph that is long enough too.</p>")
        self.assertEqual(self.desc_of(html), "The opening paragraph of the page itself, long enough.")

    def test_unclosed_paragraph_ends_at_the_next_block(self):
        html = page("<p>An unclosed paragraph that is long enough to count<div>other block</div>")
        self.assertEqual(self.desc_of(html), "An unclosed paragraph that is long enough to count")

    def test_without_paragraph_the_text_start_and_long_ones_are_cut(self):
        html = page("<div>" + "word " * 200 + "</div>")
        desc = self.desc_of(html)
        self.assertTrue(desc.startswith("word word"))
        self.assertLessEqual(len(desc), index_docs.DESCRIPTION_MAX_CHARS + 1)
        self.assertTrue(desc.endswith("word\u2026"))


class Tags(unittest.TestCase):
    def test_heading_words_top_level_first_without_stock_words(self):
        html = page("<h2>Return value</h2><h1>VACUUM &amp; Analyze</h1><h3>Notes</h3><h2>Full mode</h2>")
        self.assertEqual(index_docs.extract(html, tag="sqlite")[3], "sqlite vacuum analyze full mode")

    def test_title_stands_in_for_a_missing_top_heading_and_the_count_is_limited(self):
        html = page("<h2>one two three four five six seven eight</h2>", "<title>The Title</title>")
        tags = index_docs.extract(html, tag="c++")[3].split()
        self.assertEqual(tags[:3], ["c++", "title", "one"])
        self.assertEqual(len(tags), index_docs.TAGS_MAX + 1)
        self.assertEqual(len(set(tags)), len(tags))


class BulkLoadFormat(unittest.TestCase):
    def test_escapes_round_trip(self):
        values = ["plain", "tab\there", "new\nline", "back\\slash", "\\N", "nul\0x", "cr\r", "", "\\t"]
        for v in values:
            with self.subTest(value=v):
                field = index_docs.tsv_field(v)
                self.assertNotIn("\t", field)
                self.assertNotIn("\n", field)
                self.assertNotEqual(field, "\\N")  # would load as NULL
                self.assertEqual(unescape_tsv_field(field), v)

    def test_line_has_one_field_per_column(self):
        row = (1, "u\tv", "t", "d", "b\nb", "g", 1, 1, 0, 1, 5)
        line = index_docs.tsv_line(row)
        self.assertTrue(line.endswith("\n"))
        fields = line[:-1].split("\t")
        self.assertEqual(len(fields), len(index_docs.TSV_COLUMNS))
        self.assertEqual([unescape_tsv_field(f) for f in fields], [str(v) for v in row])

    def test_load_statement(self):
        sql = index_docs.load_statement("/tmp/it's\\here.tsv", "tindex_load")
        self.assertIn("LOAD DATA LOCAL INFILE '/tmp/it''s\\\\here.tsv' INTO TABLE tindex_load ", sql)
        self.assertIn("(id, url, title, description, body, tags, enable, worksafe, http, surprise, @age)", sql)
        # An age in seconds before the load, or "@" and the page's own Unix time.
        self.assertIn("SET date = IF(@age LIKE '@%', FROM_UNIXTIME(SUBSTRING(@age, 2)), "
                      "NOW() - INTERVAL @age SECOND)", sql)
        with self.assertRaises(ValueError):
            index_docs.load_statement("/x", "tindex; DROP TABLE x")


class AddressesAndFlags(unittest.TestCase):
    def site(self, name):
        return next(s for s in index_docs.SITES if s.name == name)

    def test_public_addresses(self):
        cases = [
            ("python", "library/os.html", "https://docs.python.org/3.11/library/os.html"),
            ("postgresql", "sql-vacuum.html", "https://www.postgresql.org/docs/15/sql-vacuum.html"),
            ("sqlite", "c3ref/open.html", "https://www.sqlite.org/c3ref/open.html"),
            ("cppreference", "cpp/container/vector.html", "https://en.cppreference.com/w/cpp/container/vector"),
            ("cppreference", "cpp/string/basic_string/operator+=.html",
             "https://en.cppreference.com/w/cpp/string/basic_string/operator%2B%3D"),
            ("cppreference", "cpp/error/exception/~exception.html",
             "https://en.cppreference.com/w/cpp/error/exception/~exception"),
        ]
        for name, rel, want in cases:
            with self.subTest(rel=rel):
                self.assertEqual(self.site(name).url_for(rel), want)

    def test_index_pages_are_excluded(self):
        py = self.site("python")
        self.assertTrue(py.excluded("genindex-A.html"))
        self.assertTrue(py.excluded("search.html"))
        self.assertFalse(py.excluded("library/search.html"))
        self.assertFalse(py.excluded("tutorial/index.html"))

    def test_flags_are_fixed_by_the_address_and_spread(self):
        urls = ["https://example.org/page/%d" % i for i in range(5000)]
        flags = [index_docs.flags_for(u) for u in urls]
        self.assertEqual(flags, [index_docs.flags_for(u) for u in urls])
        surprise = sum(f[1] for f in flags) / len(flags)
        ages = [f[2] for f in flags]
        self.assertEqual({f[0] for f in flags}, {0})
        self.assertTrue(0.5 < surprise < 0.7, surprise)
        self.assertTrue(all(0 <= a < index_docs.TWO_YEARS_SECONDS for a in ages))
        self.assertLess(min(ages), 30 * 86400)
        self.assertGreater(max(ages), index_docs.TWO_YEARS_SECONDS - 30 * 86400)


    def test_http_flag_only_for_plain_http_addresses(self):
        cases = [
            ("http://example.org/", 1),
            ("http://example.org/docs/page.html?q=https://x", 1),
            ("HTTP://EXAMPLE.ORG/", 1),
            ("https://example.org/", 0),
            ("https://example.org/http://", 0),
            ("HTTPS://example.org/", 0),
            ("httpx://example.org/", 0),
            ("http:/example.org/", 0),
            ("ftp://http://example.org/", 0),
            ("", 0),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                self.assertEqual(index_docs.flags_for(url)[0], want)


class IndexFolder(unittest.TestCase):
    def test_walks_a_folder_in_order(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "sub"))
            files = {
                "b.html": page("<h1>Bee</h1><p>About bees, a paragraph long enough here.</p>", "<title>Bee</title>"),
                "a.html": page("<p>Alpha page</p>", "<title>Alpha</title>"),
                "sub/c.htm": page("<p>Gamma page</p>"),
                "skip.html": page("<p>excluded</p>"),
                "notes.txt": "not a page",
                "moved.html": page("", "<meta http-equiv=refresh content='0;url=a.html'>"),
            }
            for rel, text in files.items():
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            site = index_docs.Site("t", root, "https://t.example/", tag="test",
                                   exclude=(r"^skip\.html$",), strip_suffix=True)
            out = io.StringIO()
            err = io.StringIO()
            n = index_docs.index([site], out, first_id=10, progress=err, workers=2)
            rows = [line.split("\t") for line in out.getvalue().splitlines()]
        self.assertEqual(n, 3)
        self.assertEqual([r[0] for r in rows], ["10", "11", "12"])
        self.assertEqual([r[1] for r in rows],
                         ["https://t.example/a", "https://t.example/b", "https://t.example/sub/c.htm"])
        self.assertEqual(rows[1][2:6], ["Bee", "About bees, a paragraph long enough here.",
                                        "Bee About bees, a paragraph long enough here.", "test bee"])
        self.assertEqual(rows[0][6:8], ["1", "1"])
        self.assertIn("indexed 3 pages", err.getvalue())

    def test_http_column_follows_each_sites_address(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "p.html"), "w", encoding="utf-8") as f:
                f.write(page("<p>A page</p>", "<title>P</title>"))
            sites = [index_docs.Site("plain", root, "http://plain.example/", tag="a"),
                     index_docs.Site("secure", root, "https://secure.example/", tag="b")]
            out = io.StringIO()
            index_docs.index(sites, out, progress=None, workers=1)
        http_column = index_docs.TSV_COLUMNS.index("http")
        rows = {r[1]: r[http_column] for r in (line.split("\t") for line in out.getvalue().splitlines())}
        self.assertEqual(rows, {"http://plain.example/p.html": "1", "https://secure.example/p.html": "0"})


class ScaleIndex(unittest.TestCase):
    def write_source(self, directory, count):
        path = os.path.join(directory, "src.tsv")
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            for i in range(1, count + 1):
                url = "https://s.example/p%d" % i
                body = "alpha beta gamma delta epsilon zeta eta theta iota kappa page%d back\\slash" % i
                f.write(index_docs.tsv_line((i, url, "Title %d words" % i, "desc of %d" % i, body,
                                             "tag%d word" % i, 1, 1, *index_docs.flags_for(url))))
        return path

    def test_grows_to_exactly_n_rows_with_new_ids_and_addresses(self):
        with tempfile.TemporaryDirectory() as d:
            src = self.write_source(d, 7)
            rows = list(scale_index.scaled_rows(src, 40, 4096))
        self.assertEqual(len(rows), 40)
        self.assertEqual([r[0] for r in rows], [str(i) for i in range(1, 41)])
        self.assertEqual(len({r[1] for r in rows}), 40)
        self.assertTrue(all(len(r) == len(index_docs.TSV_COLUMNS) for r in rows))
        self.assertEqual(rows[0][1], "https://s.example/p1")
        self.assertEqual(rows[7][1], "https://s.example/p1?copy=1")
        self.assertEqual(rows[39][1], "https://s.example/p5?copy=5")
        # A copy keeps its page's length but not all of its words.
        self.assertEqual(len(rows[7][4].split(" ")), len(rows[0][4].split(" ")))
        self.assertNotEqual(rows[7][4], rows[0][4])
        self.assertEqual(tuple(int(x) for x in rows[7][8:11]),
                         index_docs.flags_for("https://s.example/p1?copy=1"))

    def test_fewer_rows_than_the_source(self):
        with tempfile.TemporaryDirectory() as d:
            src = self.write_source(d, 7)
            self.assertEqual(len(list(scale_index.scaled_rows(src, 3, 4096))), 3)

    def test_cut_keeps_escape_sequences_whole(self):
        cases = [
            ("aaa bbb\\\\ccc ddd", 12, "aaa bbb\\\\ccc"),
            ("abcdefghi\\\\", 10, "abcdefghi"),
            ("abcdefgh\\\\", 10, "abcdefgh\\\\"),
            ("\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9"),
            ("short", 100, "short"),
        ]
        for field, limit, want in cases:
            with self.subTest(field=field, limit=limit):
                got = scale_index.cut_escaped(field, limit)
                self.assertEqual(got, want)
                self.assertLessEqual(len(got.encode("utf-8")), limit)

    def test_empty_source_is_an_error(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "empty.tsv")
            open(path, "w").close()
            with self.assertRaises(ValueError):
                list(scale_index.scaled_rows(path, 5, 4096))


if __name__ == "__main__":
    unittest.main()

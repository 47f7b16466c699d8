#!/usr/bin/python3
"""Builds index rows: from the HTML documentation installed by Debian packages (the
demo's index), or from the operator's own pages.

Each page becomes one `tindex` row under its public address. The rows are written as a
tab-separated file for the client's bulk load (LOAD DATA LOCAL INFILE with its default
field and line rules); `--load-sql FILE` prints the statement that loads such a file,
and scripts/index loads one into a running database.

    tools/index_docs.py [--out FILE] [--set NAME ...]   index the installed doc sets
    tools/index_docs.py [--out FILE] SOURCE...          index your own pages, from
        --folder DIR --base-url URL                     a folder of HTML files
        --warc FILE                                     a web archive (repeatable)
        --urls FILE                                     addresses fetched politely (repeatable)
    tools/index_docs.py --load-sql FILE [--table T]     print the LOAD DATA statement

The doc sets are read by this file's own parser, which knows their layouts, with the
standard library only. Own pages go through page_text (Debian's python3-readability,
python3-html-text and python3-lxml); a page that gives no row is reported on standard
error and skipped, and the run goes on.
"""

import argparse
import hashlib
import html.parser
import itertools
import multiprocessing
import os
import re
import signal
import sys
import urllib.parse

# The columns of one line of the bulk-load file, in order. `age` is not a column of
# the table: the load turns it into `date`. It is either a number of seconds before
# the time of loading (the demo's pages) or "@" and Unix seconds (a page's own time).
TSV_COLUMNS = ("id", "url", "title", "description", "body", "tags",
               "enable", "worksafe", "http", "surprise", "age")

BODY_MAX_BYTES = 64 * 1024
DESCRIPTION_MAX_CHARS = 300
TAGS_MAX = 6
TWO_YEARS_SECONDS = 2 * 365 * 24 * 3600
# Own pages held in memory at once, waiting for or in extraction.
OWN_BATCH = 64

# Elements whose content is never visible text; buttons only label controls ("hide").
HIDDEN_TAGS = {"script", "style", "noscript", "template", "svg", "select", "button"}

# Elements that separate words: "a</p><p>b" is two words, "<b>a</b>b" one.
BLOCK_TAGS = {
    "address", "article", "aside", "blockquote", "body", "br", "caption", "dd", "details",
    "dialog", "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form",
    "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "html", "img", "li", "main",
    "nav", "ol", "option", "p", "pre", "section", "summary", "table", "tbody", "td",
    "tfoot", "th", "thead", "title", "tr", "ul",
}

# Elements that end an open paragraph (the first paragraph becomes the description).
PARAGRAPH_ENDERS = {"p", "div", "table", "ul", "ol", "dl", "pre", "blockquote",
                    "h1", "h2", "h3", "h4", "h5", "h6", "section", "hr"}

HEADING_TAGS = {"h1", "h2", "h3"}

# Words that say nothing about a page: too common, or the stock headings of reference
# pages ("Parameters", "See also").
TAG_STOP_WORDS = set("""
a an and are as at be by for from has have how in into is it its of on or that the this
to was were what when where which who why will with without about after before not
no yes you your we our can may via using use used new all any other more than then
synopsis description parameters parameter return returns value values example examples
see also notes note defect reports references reference overview introduction contents
table index chapter section part complexity exceptions exception possible output
implementation remarks summary details detail compatibility options option arguments
argument usage documentation manual page pages member members functions function types
type non helper classes class external links footnotes outputs inputs navigation syntax
works
""".split())


class Site:
    """One documentation set: where it is installed and where it lives on the web."""

    def __init__(self, name, root, base, tag, main=None, skip=(), exclude=(),
                 strip_suffix=False, quote_safe="/"):
        self.name = name
        self.root = root
        self.base = base
        self.tag = tag            # keyword every page of the set gets
        self.main = main          # (attribute, value) of the element holding the content
        self.skip = skip          # (attribute, value) pairs of navigation to leave out
        self.exclude = [re.compile(p) for p in exclude]
        self.strip_suffix = strip_suffix  # addresses without ".html"
        self.quote_safe = quote_safe

    def url_for(self, rel):
        """The public address of the page at `rel` (a path relative to the root)."""
        if self.strip_suffix and rel.endswith(".html"):
            rel = rel[:-len(".html")]
        return self.base + urllib.parse.quote(rel, safe=self.quote_safe)

    def excluded(self, rel):
        return any(p.search(rel) for p in self.exclude)


SITES = [
    Site("python", "/usr/share/doc/python3.11/html", "https://docs.python.org/3.11/",
         tag="python",
         main=("role", "main"),
         skip=(("class", "headerlink"),),
         exclude=(r"^genindex", r"^search\.html$", r"^_")),
    Site("postgresql", "/usr/share/doc/postgresql-doc-15/html",
         "https://www.postgresql.org/docs/15/",
         tag="postgresql",
         skip=(("class", "navheader"), ("class", "navfooter")),
         exclude=(r"^bookindex\.html$",)),
    Site("sqlite", "/usr/share/doc/sqlite3", "https://www.sqlite.org/",
         tag="sqlite",
         skip=(("class", "nosearch"),)),
    # The wiki's own addresses: no ".html", and "+" or "=" in a name percent-encoded.
    Site("cppreference", "/usr/share/cppreference/doc/html/en", "https://en.cppreference.com/w/",
         tag="c++",
         main=("id", "content"),
         skip=(("class", "t-navbar"), ("class", "editsection"), ("id", "toc"),
               ("id", "siteSub"), ("id", "contentSub"), ("id", "catlinks"),
               ("class", "printfooter")),
         exclude=(r"^index\.html$",),
         strip_suffix=True, quote_safe="/;:@$!*(),~"),
]

WHITESPACE = re.compile(r"\s+")
WORD = re.compile(r"\w[\w+#]*")


def collapse(text):
    return WHITESPACE.sub(" ", text).strip()


def truncate_bytes(text, limit):
    """`text` cut to at most `limit` UTF-8 bytes, at a word boundary when there is one."""
    data = text.encode("utf-8")
    if len(data) <= limit:
        return text
    cut = data[:limit].decode("utf-8", errors="ignore")
    space = cut.rfind(" ")
    if space > limit // 2:
        cut = cut[:space]
    return cut.rstrip()


def truncate_chars(text, limit):
    if len(text) <= limit:
        return text
    cut = text[:limit]
    space = cut.rfind(" ")
    if space > limit // 2:
        cut = cut[:space]
    cut = cut.rstrip(" ,;:")
    return cut if cut.endswith(".") else cut + "…"


class PageParser(html.parser.HTMLParser):
    """Reads one page: its title, meta description, headings, first paragraph and
    visible text, both of the whole page and of the site's main content element."""

    def __init__(self, main=None, skip=()):
        super().__init__(convert_charrefs=True)
        self.main_sel = main
        self.skip_sel = tuple(skip)
        self.title_parts = []
        self.meta_description = ""
        self.redirect = False     # a stub that only sends the browser elsewhere
        self.all_parts = []       # visible text of the whole page
        self.main_parts = []      # visible text inside the main element
        self.headings_all = []    # (level, text) in page order
        self.headings_main = []   # the same, inside the main element
        self.first_paragraph = ""
        self.in_head = False
        self.in_title = False
        self.hidden = None        # [tag, depth] of the hidden element we are inside
        self.in_main = None       # [tag, depth] of the main element we are inside
        self.heading = None       # [tag, parts] of the open heading
        self.paragraph = None     # parts of the open first-paragraph candidate
        self.tables = 0           # depth of open tables: their cells are not the summary

    # -- helpers

    def _matches(self, attrs, selectors):
        for name, want in selectors:
            for key, value in attrs:
                if key != name or value is None:
                    continue
                if name == "class":
                    if want in value.split():
                        return True
                elif value == want:
                    return True
        return False

    def _is_hidden(self, tag, attrs):
        if tag in HIDDEN_TAGS:
            return True
        for key, value in attrs:
            if key == "style" and value and re.search(r"display\s*:\s*none", value):
                return True
            if key == "hidden":
                return True
        return self._matches(attrs, self.skip_sel)

    def _text(self, text):
        self.all_parts.append(text)
        if self.in_main is not None:
            self.main_parts.append(text)
        if self.heading is not None:
            self.heading[1].append(text)
        if self.paragraph is not None:
            self.paragraph.append(text)

    def _end_paragraph(self):
        if self.paragraph is None:
            return
        text = collapse("".join(self.paragraph))
        self.paragraph = None
        # A scrap ("Note", "Source code: Lib/os.py") is not a description of the page.
        if len(text) >= 40:
            self.first_paragraph = text

    def _wants_paragraph(self):
        return (not self.first_paragraph and self.tables == 0
                and (self.main_sel is None or self.in_main is not None))

    # -- parser callbacks

    def handle_starttag(self, tag, attrs):
        if self.hidden is not None:
            if tag == self.hidden[0]:
                self.hidden[1] += 1
            return
        if tag == "head":
            self.in_head = True
            return
        if tag == "body":
            self.in_head = False
        if tag == "title":
            self.in_title = True
            return
        if tag == "meta":
            d = dict(attrs)
            if (d.get("name") or "").lower() == "description" and d.get("content"):
                self.meta_description = collapse(d["content"])
            if (d.get("http-equiv") or "").lower() == "refresh":
                self.redirect = True
            return
        if self.in_head:
            return
        if self._is_hidden(tag, attrs):
            if tag not in ("br", "img", "hr", "input", "meta", "link"):
                self.hidden = [tag, 1]
            return
        if self.in_main is not None:
            if tag == self.in_main[0]:
                self.in_main[1] += 1
        elif self.main_sel is not None and self._matches(attrs, (self.main_sel,)):
            self.in_main = [tag, 1]
        if tag in PARAGRAPH_ENDERS:
            self._end_paragraph()
        if tag in BLOCK_TAGS:
            self._text(" ")
        if tag in HEADING_TAGS:
            self.heading = [tag, []]
        if tag == "table":
            self.tables += 1
        if tag == "p" and self._wants_paragraph():
            self.paragraph = []

    def handle_endtag(self, tag):
        if self.hidden is not None:
            if tag == self.hidden[0]:
                self.hidden[1] -= 1
                if self.hidden[1] == 0:
                    self.hidden = None
            return
        if tag == "head":
            self.in_head = False
            return
        if tag == "title":
            self.in_title = False
            return
        if self.in_head:
            return
        if tag in BLOCK_TAGS:
            self._text(" ")
        if tag in PARAGRAPH_ENDERS:
            self._end_paragraph()
        if tag == "table" and self.tables > 0:
            self.tables -= 1
        if self.heading is not None and tag == self.heading[0]:
            text = collapse("".join(self.heading[1]))
            if text:
                self.headings_all.append((int(tag[1]), text))
                if self.in_main is not None:
                    self.headings_main.append((int(tag[1]), text))
            self.heading = None
        if self.in_main is not None and tag == self.in_main[0]:
            self.in_main[1] -= 1
            if self.in_main[1] == 0:
                self.in_main = None

    def handle_startendtag(self, tag, attrs):
        # <br/>, <img/>, and XHTML's empty <div/>: never open anything.
        if self.hidden is None and not self.in_head and tag in BLOCK_TAGS:
            self._text(" ")
        if tag == "meta":
            self.handle_starttag(tag, attrs)

    def handle_data(self, data):
        if self.in_title:
            self.title_parts.append(data)
            return
        if self.hidden is not None or self.in_head:
            return
        self._text(data)

    def close(self):
        super().close()
        self._end_paragraph()

    # -- results

    @property
    def title(self):
        return collapse("".join(self.title_parts))

    @property
    def headings(self):
        """(level, text) of the headings of the main element, or of the whole page."""
        return self.headings_main or self.headings_all

    @property
    def text(self):
        """The visible text of the main element, or of the whole page without one."""
        main = collapse("".join(self.main_parts))
        return main if main else collapse("".join(self.all_parts))


def heading_tags(headings, title, extra=None, limit=TAGS_MAX):
    """A few keywords from the headings, the top level first; the title stands in for
    a missing top heading. `extra` (the set's keyword) comes first."""
    out = []
    if extra:
        out.append(extra)
    levels = sorted({lvl for lvl, _ in headings})
    texts = []
    if not any(lvl == 1 for lvl, _ in headings) and title:
        texts.append(title)
    for lvl in levels:
        texts.extend(t for l, t in headings if l == lvl)
    for text in texts:
        for word in WORD.findall(text.lower()):
            if len(word) < 2 or word.isdigit() or word in TAG_STOP_WORDS or word in out:
                continue
            out.append(word)
            if len(out) >= limit + (1 if extra else 0):
                return " ".join(out)
    return " ".join(out)


def extract(html_text, main=None, skip=(), tag=None):
    """The fields of one page: (title, description, body, tags), or None for a page
    that is only a redirect or holds no text."""
    p = PageParser(main=main, skip=skip)
    p.feed(html_text)
    p.close()
    if p.redirect or not p.text:
        return None
    body = truncate_bytes(p.text, BODY_MAX_BYTES)
    title = p.title
    if not title and p.headings:
        title = p.headings[0][1]
    description = p.meta_description or p.first_paragraph or body
    description = truncate_chars(description, DESCRIPTION_MAX_CHARS)
    return title, description, body, heading_tags(p.headings, title, extra=tag)


def url_hash(url):
    return int.from_bytes(hashlib.sha256(url.encode("utf-8")).digest()[:8], "big")


def http_flag(url):
    """1 for a plain-HTTP address (http://), else 0: the pages the HTTPS filter keeps."""
    return 1 if url[:7].lower() == "http://" else 0


def flags_for(url):
    """(http, surprise, age in seconds): fixed by the address, so every build of the
    index marks the same pages. `http` is 1 for a plain-HTTP address (http://) only;
    about three in five pages are offered by the surprise page, and the ages spread
    evenly over two years."""
    h = url_hash(url)
    http = http_flag(url)
    surprise = 1 if (h >> 8) % 100 < 60 else 0
    age = (h >> 16) % TWO_YEARS_SECONDS
    return http, surprise, age


def tsv_field(value):
    """One field under the default LOAD DATA rules: backslash escapes, tab-separated,
    newline-terminated. Never \\N, so no value loads as NULL."""
    s = str(value)
    return (s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
             .replace("\r", "\\r").replace("\0", "\\0"))


def tsv_line(row):
    """`row` is a sequence in TSV_COLUMNS order."""
    return "\t".join(tsv_field(v) for v in row) + "\n"


def load_statement(path, table="tindex"):
    """The statement that bulk-loads a file written by this tool into `table`."""
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", table):
        raise ValueError("not a table name: %r" % table)
    quoted = path.replace("\\", "\\\\").replace("'", "''")
    return ("LOAD DATA LOCAL INFILE '%s' INTO TABLE %s CHARACTER SET utf8mb4 "
            "(id, url, title, description, body, tags, enable, worksafe, http, surprise, @age) "
            "SET date = IF(@age LIKE '@%%', FROM_UNIXTIME(SUBSTRING(@age, 2)), "
            "NOW() - INTERVAL @age SECOND);" % (quoted, table))


def pages(site):
    """(relative path, url) of every page of `site`, in a fixed order."""
    found = []
    for dirpath, dirnames, filenames in os.walk(site.root):
        dirnames.sort()
        for fn in filenames:
            if not fn.endswith((".html", ".htm")):
                continue
            full = os.path.join(dirpath, fn)
            rel = os.path.relpath(full, site.root).replace(os.sep, "/")
            if site.excluded(rel):
                continue
            found.append(rel)
    found.sort()
    return [(rel, site.url_for(rel)) for rel in found]


def _index_one(job):
    site, rel, url = job
    with open(os.path.join(site.root, rel), "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8", errors="replace")
    fields = extract(text, site.main, site.skip, site.tag)
    return (url,) + fields if fields else None


def index(sites, out, first_id=1, progress=sys.stderr, workers=None):
    """Writes one line per page of `sites` to `out`; returns the number of rows."""
    jobs = []
    for site in sites:
        jobs.extend((site, rel, url) for rel, url in pages(site))
    n = 0
    # Ctrl-C is the parent's to handle: workers that took it too would each print a trace.
    with multiprocessing.Pool(workers, initializer=signal.signal,
                              initargs=(signal.SIGINT, signal.SIG_IGN)) as pool:
        for page in pool.imap(_index_one, jobs, chunksize=16):
            if page is None:
                continue
            url, title, description, body, tags = page
            http, surprise, age = flags_for(url)
            out.write(tsv_line((first_id + n, url, title, description, body, tags,
                                1, 1, http, surprise, age)))
            n += 1
            if progress and n % 1000 == 0:
                print("indexed %d pages" % n, file=progress, flush=True)
    if progress:
        print("indexed %d pages" % n, file=progress, flush=True)
    return n


def _own_fields(job):
    """(page or skip, fields or None, reason) for one item of an own source."""
    import page_sources
    import page_text
    item, tag = job
    if isinstance(item, page_sources.Skip):
        return item, None, item.reason
    try:
        raw = item.raw
        if raw is None:
            with open(item.path, "rb") as f:
                raw = f.read()
        return item, page_text.page_fields(raw, item.charset, tag), None
    except OSError as e:
        return item, None, "cannot be read (%s)" % (e.strerror or e)
    except page_text.BadPage as e:
        return item, None, str(e)
    except Exception as e:  # noqa: BLE001 - a library's fault on one page ends only that page
        return item, None, "extraction failed (%s: %s)" % (type(e).__name__, e)


def index_own(items, out, tag=None, worksafe=1, surprise=1, first_id=1,
              report=None, workers=None):
    """Writes one line per page of `items` (Page and Skip of page_sources) to `out`, in
    order, and one "skipped" line per page that gives no row to `report` (a file, or
    None for none) with a count every 1 000 rows and at the end. An address
    met again is skipped: its first page stands. Returns (rows, skipped, no pages)."""
    import page_sources
    seen = set()

    def jobs():
        for item in items:
            if isinstance(item, page_sources.Page):
                if item.url in seen:
                    item = page_sources.Skip(item.label, "the address %s came before" % item.url)
                else:
                    seen.add(item.url)
            yield item, tag

    def results(pool):
        # In batches: the pool would otherwise take in a whole archive's pages at once.
        pending = jobs()
        while True:
            batch = list(itertools.islice(pending, OWN_BATCH))
            if not batch:
                return
            yield from pool.imap(_own_fields, batch, chunksize=4)

    n = skipped = quiet = 0
    with multiprocessing.Pool(workers, initializer=signal.signal,
                              initargs=(signal.SIGINT, signal.SIG_IGN)) as pool:
        for item, fields, reason in results(pool):
            if fields is None:
                if getattr(item, "quiet", False):
                    quiet += 1
                else:
                    skipped += 1
                    if report:
                        print("skipped %s: %s" % (item.label, reason), file=report, flush=True)
                continue
            title, description, body, tags = fields
            out.write(tsv_line((first_id + n, item.url, title, description, body, tags, 1,
                                worksafe, http_flag(item.url), surprise, "@%d" % max(0, int(item.date)))))
            n += 1
            if report and n % 1000 == 0:
                print("indexed %d pages" % n, file=report, flush=True)
    if report:
        print("indexed %d pages, skipped %d%s" % (n, skipped, ", passed over %d records that hold no page"
                                                  % quiet if quiet else ""), file=report, flush=True)
    return n, skipped, quiet


def own_items(args):
    """The Page and Skip items of the own sources named on the command line, in the
    order folder, archives, address lists."""
    import page_sources
    import polite_fetch
    if args.folder:
        yield from page_sources.folder_pages(args.folder, args.base_url, args.max_page_bytes)
    for path in args.warc or ():
        yield from page_sources.warc_pages(path, args.max_page_bytes)
    if args.urls:
        fetcher = polite_fetch.Fetcher(user_agent=args.user_agent, delay=args.delay,
                                       max_bytes=args.max_page_bytes)
        for path in args.urls:
            yield from page_sources.url_pages(path, fetcher)


def write_out(path, fill):
    """Runs fill(file) on `path`.part and moves it into place when it returns, or on
    standard output without `path`; returns what fill returned."""
    if not path:
        return fill(sys.stdout)
    tmp = path + ".part"
    try:
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            result = fill(f)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return result


def main(argv=None):
    ap = argparse.ArgumentParser(description="Builds index rows from installed HTML documentation or your own pages.")
    ap.add_argument("--out", help="the bulk-load file to write (default: standard output)")
    ap.add_argument("--set", action="append", choices=[s.name for s in SITES],
                    help="index only this doc set (repeatable)")
    own = ap.add_argument_group("your own pages")
    own.add_argument("--folder", metavar="DIR", help="a folder of HTML files (with --base-url)")
    own.add_argument("--base-url", metavar="URL", help="the public address of the folder")
    own.add_argument("--warc", metavar="FILE", action="append", help="a WARC file, plain or gzip (repeatable)")
    own.add_argument("--urls", metavar="FILE", action="append",
                     help="a file of addresses, one a line, to fetch (repeatable)")
    own.add_argument("--tag", help="a keyword every page gets in its tags")
    own.add_argument("--worksafe", type=int, choices=(0, 1), default=1,
                     help="the worksafe value of every page (default 1)")
    own.add_argument("--surprise", type=int, choices=(0, 1), default=1,
                     help="whether the surprise page may offer the pages (default 1)")
    own.add_argument("--first-id", type=int, default=1, help="the id of the first row (default 1)")
    own.add_argument("--max-page-bytes", type=int, default=5 * 1024 * 1024,
                     help="larger pages are skipped (default 5 MiB)")
    own.add_argument("--delay", type=float, default=1.0,
                     help="seconds between two requests to one host for --urls (default 1)")
    own.add_argument("--user-agent", default="tarn-indexer", help="the name --urls gives itself and reads robots.txt for")
    ap.add_argument("--load-sql", metavar="FILE",
                    help="print the LOAD DATA statement for FILE and exit")
    ap.add_argument("--table", default="tindex", help="the table --load-sql loads (default tindex)")
    args = ap.parse_args(argv)
    if args.load_sql:
        print(load_statement(os.path.abspath(args.load_sql), args.table))
        return 0
    if args.folder or args.warc or args.urls:
        if args.set:
            ap.error("--set indexes the demo's documentation; it does not go with own pages")
        if bool(args.folder) != bool(args.base_url):
            ap.error("--folder and --base-url go together")
        if args.folder:
            import page_sources
            try:
                page_sources.check_base_url(args.base_url)
            except ValueError as e:
                ap.error(str(e))
            if not os.path.isdir(args.folder):
                ap.error("not a folder: %s" % args.folder)
        if args.first_id < 1 or args.max_page_bytes < 1 or args.delay < 0:
            ap.error("--first-id and --max-page-bytes must be positive, --delay not negative")
        try:
            n = write_out(args.out, lambda f: index_own(
                own_items(args), f, tag=args.tag, worksafe=args.worksafe, surprise=args.surprise,
                first_id=args.first_id, report=sys.stderr)[0])
        except KeyboardInterrupt:
            return 130
        return 0 if n else 1
    sites = [s for s in SITES if (not args.set or s.name in args.set) and os.path.isdir(s.root)]
    if not sites:
        print("index_docs: no documentation installed (scripts/install-demo-deps)", file=sys.stderr)
        return 1
    print("indexing: " + ", ".join(s.name for s in sites), file=sys.stderr, flush=True)
    try:
        n = write_out(args.out, lambda f: index(sites, f))
    except KeyboardInterrupt:
        return 130
    return 0 if n else 1


if __name__ == "__main__":
    sys.exit(main())

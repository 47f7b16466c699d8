"""Where the operator's own pages come from: a folder of HTML files, web archives, or a
list of addresses fetched politely. Each source yields, in a fixed order, a Page for
every page it holds and a Skip for every one it cannot give, so that the indexer can
report bad input page by page and go on.

    folder_pages(root, base_url, max_bytes)    files under root, each at base_url + path
    warc_pages(path, max_bytes)                the HTML responses of a WARC archive
    url_pages(list_path, fetcher)              one address a line ('#' starts a comment)
"""

import calendar
import os
import re
import time
import urllib.parse

import polite_fetch
import warc

PAGE_SUFFIXES = (".html", ".htm", ".xhtml")
WARC_DATE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.\d+)?Z$")


class Page:
    """One page to extract: `label` names it in reports, `url` is its public address,
    `date` its time (Unix seconds). The bytes are `raw`, or the file at `path` (read by
    the worker that extracts it, so that an unreadable file is reported as one page)."""

    def __init__(self, label, url, date, raw=None, path=None, charset=None):
        self.label = label
        self.url = url
        self.date = date
        self.raw = raw
        self.path = path
        self.charset = charset


class Skip:
    """Input that gives no page. `quiet` marks what is no page by nature (an image of an
    archive, its request records): counted, not reported one by one."""

    def __init__(self, label, reason, quiet=False):
        self.label = label
        self.reason = reason
        self.quiet = quiet


def check_base_url(base_url):
    """`base_url` ending in "/"; raises ValueError unless it is an absolute http(s) address."""
    parts = urllib.parse.urlsplit(base_url)
    if parts.scheme.lower() not in ("http", "https") or not parts.netloc:
        raise ValueError("--base-url must be an absolute http:// or https:// address: %r" % base_url)
    return base_url if base_url.endswith("/") else base_url + "/"


def folder_pages(root, base_url, max_bytes):
    """The HTML files under `root` (hidden folders and files left out), in path order;
    a file's address is `base_url` followed by its percent-encoded path under `root`."""
    base = check_base_url(base_url)
    found = []
    for dirpath, dirnames, filenames in os.walk(root, onerror=None):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in filenames:
            if name.startswith(".") or not name.lower().endswith(PAGE_SUFFIXES):
                continue
            full = os.path.join(dirpath, name)
            found.append(os.path.relpath(full, root).replace(os.sep, "/"))
    for rel in sorted(found):
        full = os.path.join(root, rel)
        url = base + urllib.parse.quote(rel, safe="/")
        try:
            st = os.stat(full)
        except OSError as e:
            yield Skip(full, "cannot be read (%s)" % (e.strerror or e))
            continue
        if st.st_size > max_bytes:
            yield Skip(full, "larger than %d bytes" % max_bytes)
            continue
        yield Page(full, url, st.st_mtime, path=full)


def _http_date(text, fallback):
    """Unix seconds of an HTTP date (Last-Modified), or `fallback`."""
    try:
        return calendar.timegm(time.strptime((text or "").strip(), "%a, %d %b %Y %H:%M:%S GMT"))
    except ValueError:
        return fallback


def _warc_date(text, fallback):
    m = WARC_DATE.match(text.strip())
    if not m:
        return fallback
    return calendar.timegm(tuple(int(g) for g in m.groups()) + (0, 0, 0))


def warc_pages(path, max_bytes):
    """The pages of the archive at `path`: its `response` records that hold an HTML
    answer with status 200, and its `resource` records of an HTML type. The page's date
    is its Last-Modified time when the answer gives one, else the time of the capture."""
    try:
        items = warc.records(path, max_block=max_bytes + 64 * 1024)
        for item in items:
            if isinstance(item, warc.ArchiveDamage):
                yield Skip("%s record %d" % (path, item.record), item.reason)
                continue
            label = "%s record %d" % (path, item.number)
            if item.type not in ("response", "resource"):
                yield Skip(label, "a %s record" % (item.type or "untyped"), quiet=True)
                continue
            url = item.uri
            if urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
                yield Skip(label, "not an http or https address (%s)" % url[:200], quiet=True)
                continue
            label += " (%s)" % url
            if item.block is None:
                yield Skip(label, "larger than %d bytes" % max_bytes)
                continue
            date = _warc_date(item.date, time.time())
            kind, _ = polite_fetch.content_type(item.headers.get("content-type", ""))
            if item.type == "resource":
                body, headers = item.block, {"content-type": item.headers.get("content-type", "")}
            elif kind.startswith("application/http"):
                try:
                    status, headers, body = warc.http_response(item.block)
                except ValueError as e:
                    yield Skip(label, str(e))
                    continue
                if status != 200:
                    yield Skip(label, "HTTP status %d" % status, quiet=300 <= status < 400)
                    continue
            else:
                yield Skip(label, "a response of type %s" % (kind or "none"), quiet=True)
                continue
            kind, charset = polite_fetch.content_type(headers.get("content-type", ""))
            if kind not in polite_fetch.HTML_TYPES:
                yield Skip(label, "not an HTML page (%s)" % (kind or "no type"), quiet=True)
                continue
            if len(body) > max_bytes:
                yield Skip(label, "larger than %d bytes" % max_bytes)
                continue
            date = _http_date(headers.get("last-modified"), date)
            yield Page(label, url, date, raw=body, charset=charset)
    except OSError as e:
        yield Skip(path, "cannot be read (%s)" % (e.strerror or e))


def url_pages(list_path, fetcher):
    """The pages at the addresses listed in the file `list_path`, fetched by `fetcher`
    (a polite_fetch.Fetcher) in list order; each row carries its final address."""
    try:
        with open(list_path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        yield Skip(list_path, "cannot be read (%s)" % (e.strerror or e))
        return
    for line in lines:
        url = line.strip()
        if not url or url.startswith("#"):
            continue
        try:
            page = fetcher.fetch(url)
        except polite_fetch.Refused as e:
            yield Skip(url, str(e))
            continue
        date = _http_date(page.headers.get("last-modified"), time.time())
        yield Page(url, page.url, date, raw=page.body, charset=page.charset)

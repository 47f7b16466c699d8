"""Turns one web page of the operator's own into the fields of a `tindex` row.

The demo's documentation sets keep their own reader (index_docs.PageParser, which knows
each set's layout); every other page goes through the kept libraries of Debian's
python3-readability (the main content, without menus and footers), python3-html-text
(visible text with words kept apart at block boundaries) and python3-lxml.

    fields = page_fields(raw_bytes, charset=None, tag=None)

Raises BadPage, with a reason fit for a per-page report, for input that gives no row.
"""

import logging
import re

import html_text
import lxml.etree
import lxml.html
import readability

from index_docs import (BODY_MAX_BYTES, DESCRIPTION_MAX_CHARS, collapse, heading_tags,
                        truncate_bytes, truncate_chars)

# The main content stands for the page unless it is a small part of the page's text: a
# list of links or a short page is better indexed whole.
MAIN_SHARE_MIN = 0.25
PARAGRAPH_MIN_CHARS = 40
META_CHARSET = re.compile(rb"""<meta[^>]+charset\s*=\s*["']?\s*([A-Za-z0-9._:-]+)""", re.I)

# The library reports pages it cannot score as log lines; the indexer reports per page.
logging.getLogger("readability").setLevel(logging.CRITICAL)


class BadPage(ValueError):
    """A page that gives no row; str() is the reason."""


def decode(raw, charset=None):
    """The text of `raw`: in `charset` (from the HTTP header) when it is known, else in
    the one a byte-order mark or a <meta> in the first 4 KiB names, else UTF-8; bytes
    that do not decode become U+FFFD."""
    candidates = [charset] if charset else []
    if raw.startswith(b"\xef\xbb\xbf"):
        candidates.insert(0, "utf-8-sig")
    elif raw.startswith((b"\xff\xfe", b"\xfe\xff")):
        candidates.insert(0, "utf-16")
    m = META_CHARSET.search(raw[:4096])
    if m:
        candidates.append(m.group(1).decode("ascii"))
    for name in candidates + ["utf-8"]:
        try:
            return raw.decode(name, errors="replace")
        except LookupError:
            continue
    return raw.decode("utf-8", errors="replace")


def _parse(text):
    # Encoded again so that an XML declaration naming another encoding cannot mislead it.
    parser = lxml.html.HTMLParser(encoding="utf-8")
    try:
        root = lxml.html.document_fromstring(text.encode("utf-8", errors="replace"), parser=parser)
    except (lxml.etree.ParserError, ValueError) as e:
        raise BadPage("not HTML (%s)" % (str(e) or "empty")) from None
    if root is None:
        raise BadPage("not HTML")
    return root


def _meta(root, name):
    for el in root.iter("meta"):
        if (el.get("name") or "").strip().lower() == name:
            return collapse(el.get("content") or "")
    return ""


def _headings(root):
    # Its text with words kept apart, so a permalink mark ("Buffer#") stays off the word.
    found = ((int(el.tag[1]), collapse(html_text.extract_text(el))) for el in root.iter("h1", "h2", "h3"))
    return [(level, text) for level, text in found if text]


def _first_paragraph(root):
    for el in root.iter("p"):
        if any(a.tag in ("table", "nav", "footer", "header") for a in el.iterancestors()):
            continue
        text = collapse(el.text_content())
        if len(text) >= PARAGRAPH_MIN_CHARS:
            return text
    return ""


def page_fields(raw, charset=None, tag=None):
    """(title, description, body, tags) of the page in `raw` (bytes). `tag` is a keyword
    every page of the source gets. Raises BadPage for a page that is not HTML, a redirect
    stub, one that asks not to be indexed, one without a title or without text."""
    text = decode(raw, charset)
    if not text.strip():
        raise BadPage("empty")
    root = _parse(text)
    for el in root.iter("meta"):
        if (el.get("http-equiv") or "").strip().lower() == "refresh":
            raise BadPage("only a redirect")
    if "noindex" in _meta(root, "robots").lower():
        raise BadPage("asks not to be indexed (robots noindex)")

    title_el = root.find(".//title")
    title = collapse(title_el.text_content()) if title_el is not None else ""
    page_headings = _headings(root)
    if not title:
        top = [t for level, t in page_headings if level == 1]
        if not top:
            raise BadPage("no title (neither <title> nor <h1>)")
        title = top[0]

    # The <head> holds no text of the page (its title is a field of its own).
    page_body = root.find("body")
    whole = collapse(html_text.extract_text(page_body)) if page_body is not None else ""
    main_root = None
    try:
        summary = readability.Document(text).summary(html_partial=True)
        main_root = lxml.html.fragment_fromstring(summary, create_parent="div")
        main = collapse(html_text.extract_text(main_root))
    except (readability.readability.Unparseable, lxml.etree.ParserError, ValueError):
        main = ""
    if main and len(main) >= MAIN_SHARE_MIN * len(whole):
        body, content = main, main_root
    else:
        body, content = whole, (page_body if page_body is not None else root)
    if not body:
        raise BadPage("no text")
    body = truncate_bytes(body, BODY_MAX_BYTES)

    # Some generators repeat the title as the description; that says nothing more.
    meta_description = _meta(root, "description")
    if meta_description == title:
        meta_description = ""
    description = meta_description or _first_paragraph(content) or body
    description = truncate_chars(description, DESCRIPTION_MAX_CHARS)

    tags = heading_tags(_headings(content) or page_headings, title, extra=tag)
    return title, description, body, tags

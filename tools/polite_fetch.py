"""Fetches web pages the way a well-behaved crawler does, for the indexer's --urls.

Each site's robots.txt is read once and obeyed (its Crawl-delay too, when it asks for
more than the delay given); requests to one host are spaced by the delay; a page larger
than the size limit is dropped unread; a redirect is followed only to an address that
robots.txt allows, at most MAX_REDIRECTS times. Only http and https addresses are
fetched. Standard library only (urllib, urllib.robotparser).

    fetcher = Fetcher(user_agent="tarn-indexer", delay=1.0, max_bytes=5 << 20)
    page = fetcher.fetch(url)        # raises Refused with the reason
"""

import time
import urllib.error
import urllib.parse
import urllib.request
import urllib.robotparser

MAX_REDIRECTS = 5
ROBOTS_MAX_BYTES = 512 * 1024
HTML_TYPES = ("text/html", "application/xhtml+xml")


class Refused(Exception):
    """A page that was not fetched, or not kept; str() is the reason."""


class Fetched:
    """A page as it came: its final `url`, `headers` (names in lower case), `body`."""

    def __init__(self, url, headers, body):
        self.url = url
        self.headers = headers
        self.body = body

    @property
    def charset(self):
        return content_type(self.headers.get("content-type", ""))[1]


def content_type(value):
    """(media type in lower case, charset or None) of a Content-Type value."""
    parts = value.split(";")
    charset = None
    for part in parts[1:]:
        name, _, v = part.strip().partition("=")
        if name.strip().lower() == "charset":
            charset = v.strip().strip('"') or None
    return parts[0].strip().lower(), charset


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    """Hands every redirect back as an HTTPError, so each hop is checked first."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def origin_of(url):
    parts = urllib.parse.urlsplit(url)
    return "%s://%s" % (parts.scheme.lower(), parts.netloc.lower())


class Fetcher:
    """Fetches pages one at a time; not for use by several threads at once."""

    def __init__(self, user_agent="tarn-indexer", delay=1.0, max_bytes=5 * 1024 * 1024,
                 timeout=20.0, clock=time.monotonic, sleep=time.sleep):
        self.user_agent = user_agent
        self.delay = delay
        self.max_bytes = max_bytes
        self.timeout = timeout
        self.clock = clock
        self.sleep = sleep
        self.robots = {}      # origin -> RobotFileParser
        self.last = {}        # origin -> clock time of the last request's end
        self.opener = urllib.request.build_opener(_NoRedirects)

    def _wait_turn(self, origin):
        delay = self.delay
        rules = self.robots.get(origin)
        if rules is not None:
            asked = rules.crawl_delay(self.user_agent)
            if asked is not None:
                delay = max(delay, float(asked))
        last = self.last.get(origin)
        if last is not None:
            left = last + delay - self.clock()
            if left > 0:
                self.sleep(left)

    def _get(self, url, limit):
        """(status, headers, body or None when over `limit`) of one request, spaced."""
        origin = origin_of(url)
        self._wait_turn(origin)
        request = urllib.request.Request(url, headers={"User-Agent": self.user_agent})
        try:
            try:
                response = self.opener.open(request, timeout=self.timeout)
            except urllib.error.HTTPError as e:
                response = e
            with response:
                status = response.status if hasattr(response, "status") else response.code
                headers = {k.lower(): v for k, v in response.headers.items()}
                length = headers.get("content-length", "")
                if length.isdigit() and int(length) > limit:
                    return status, headers, None
                body = response.read(limit + 1)
                return status, headers, (body if len(body) <= limit else None)
        except (urllib.error.URLError, OSError, ValueError) as e:
            reason = getattr(e, "reason", e)
            raise Refused("not reachable (%s)" % reason) from None
        finally:
            self.last[origin] = self.clock()

    def _rules(self, url):
        """The robots.txt rules of the site of `url`, read on first use. A missing file
        (4xx) allows everything; one that cannot be read (5xx, no answer) nothing."""
        origin = origin_of(url)
        rules = self.robots.get(origin)
        if rules is None:
            rules = urllib.robotparser.RobotFileParser()
            try:
                status, _, body = self._get(origin + "/robots.txt", ROBOTS_MAX_BYTES)
            except Refused:
                status, body = 503, b""
            if 200 <= status < 300:
                rules.parse((body or b"").decode("utf-8", errors="replace").splitlines())
            elif 400 <= status < 500:
                rules.allow_all = True
            else:
                rules.disallow_all = True
            self.robots[origin] = rules
        return rules

    def fetch(self, url):
        """The HTML page at `url`, after any allowed redirects. Raises Refused when the
        address is not http(s), robots.txt forbids it, it does not answer 200, it is not
        HTML or it is larger than the size limit."""
        for _ in range(MAX_REDIRECTS + 1):
            scheme = urllib.parse.urlsplit(url).scheme.lower()
            if scheme not in ("http", "https"):
                raise Refused("not an http or https address")
            if not self._rules(url).can_fetch(self.user_agent, url):
                raise Refused("robots.txt does not allow it")
            status, headers, body = self._get(url, self.max_bytes)
            if status in (301, 302, 303, 307, 308) and headers.get("location"):
                url = urllib.parse.urljoin(url, headers["location"])
                continue
            if status != 200:
                raise Refused("HTTP status %d" % status)
            kind = content_type(headers.get("content-type", ""))[0]
            if kind and kind not in HTML_TYPES:
                raise Refused("not an HTML page (%s)" % kind)
            if body is None:
                raise Refused("larger than %d bytes" % self.max_bytes)
            return Fetched(url, headers, body)
        raise Refused("more than %d redirects" % MAX_REDIRECTS)

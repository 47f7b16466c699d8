"""Reads web archives: WARC 1.0 and 1.1 files, plain, gzip-compressed record by record
(the usual .warc.gz) or as one gzip stream, and the HTTP responses their records hold.

Debian ships no reader of the format, and a reader needs little: a version line, header
fields, a block of Content-Length bytes and two line ends, over and over. Damage is
reported and passed over, so one bad record never costs the records after it: a record
that does not parse, or a gzip member that does not inflate, yields an ArchiveDamage,
and reading goes on at the next record (the next gzip member, or the next version line).

    for item in records(path):
        if isinstance(item, ArchiveDamage): report(item)
        else: use(item.type, item.uri, item.block)

    status, headers, body = http_response(block)   # raises ValueError
"""

import gzip
import zlib

VERSIONS = (b"WARC/1.0", b"WARC/1.1")
GZIP_MAGIC = b"\x1f\x8b\x08"
CHUNK = 64 * 1024
MAX_HEADER_LINE = 64 * 1024
MAX_HEADER_FIELDS = 1000
# A block larger than this is passed over unread: no page of an index is that large.
DEFAULT_MAX_BLOCK = 32 * 1024 * 1024


class ArchiveDamage:
    """A part of the archive that could not be read: `record` is the number of the
    record it stands in place of (counting from 1), `reason` says what was wrong."""

    def __init__(self, record, reason):
        self.record = record
        self.reason = reason

    def __repr__(self):
        return "ArchiveDamage(%d, %r)" % (self.record, self.reason)


class Record:
    """One record: `number` (from 1), `headers` (field names in lower case), `block`
    (bytes; None when it was larger than the limit, `length` then still tells)."""

    def __init__(self, number, headers, block, length):
        self.number = number
        self.headers = headers
        self.block = block
        self.length = length

    @property
    def type(self):
        return self.headers.get("warc-type", "").lower()

    @property
    def uri(self):
        # WARC 1.0 drafts wrote the address in angle brackets.
        uri = self.headers.get("warc-target-uri", "").strip()
        return uri[1:-1] if uri.startswith("<") and uri.endswith(">") else uri

    @property
    def date(self):
        return self.headers.get("warc-date", "")


class _Gap(Exception):
    """The bytes do not go on where they left off: a damaged gzip member was passed over."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class _PlainSource:
    def __init__(self, f):
        self.f = f

    def chunk(self):
        return self.f.read(CHUNK)


class _GzipSource:
    """The inflated bytes of a gzip file, member after member. A member that does not
    inflate raises _Gap once, and the bytes go on with the next member that starts
    after the damage."""

    def __init__(self, f):
        self.f = f
        self.pending = b""       # compressed bytes not yet fed to the inflater
        self.inflater = None
        self.at_end = False

    def _more_input(self):
        data = self.f.read(CHUNK)
        if not data:
            self.at_end = True
        self.pending += data

    def _resync(self):
        """Drops compressed bytes up to the next member header after the damage."""
        self.inflater = None
        start = 1
        while True:
            at = self.pending.find(GZIP_MAGIC, start)
            if at >= 0:
                self.pending = self.pending[at:]
                return
            if self.at_end:
                self.pending = b""
                return
            self.pending = self.pending[-2:]
            start = 0
            self._more_input()

    def chunk(self):
        while True:
            if self.inflater is None:
                while len(self.pending) < len(GZIP_MAGIC) and not self.at_end:
                    self._more_input()
                if not self.pending:
                    return b""
                if not self.pending.startswith(GZIP_MAGIC):
                    self._resync()
                    raise _Gap("bytes between gzip members that are not one")
                self.inflater = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
            if not self.pending:
                self._more_input()
                if not self.pending:
                    self.inflater = None
                    raise _Gap("the archive ends inside a gzip member")
            data, self.pending = self.pending, b""
            try:
                out = self.inflater.decompress(data)
            except zlib.error as e:
                self.pending = data
                self._resync()
                raise _Gap("a gzip member does not inflate (%s)" % e) from None
            if self.inflater.eof:
                self.pending = self.inflater.unused_data
                self.inflater = None
            if out:
                return out


class _Reader:
    """Line and byte reads over a source, with its gaps passed on as _Gap."""

    def __init__(self, source):
        self.source = source
        self.buf = bytearray()
        self.eof = False

    def _fill(self):
        data = self.source.chunk()
        if not data:
            self.eof = True
        self.buf += data

    def readline(self, limit=MAX_HEADER_LINE):
        """One line with its line end; b"" at the end. A longer line is cut at `limit`."""
        while True:
            at = self.buf.find(b"\n")
            if at >= 0 or len(self.buf) >= limit or self.eof:
                end = at + 1 if 0 <= at < limit else min(len(self.buf), limit)
                line = bytes(self.buf[:end])
                del self.buf[:end]
                return line
            try:
                self._fill()
            except _Gap:
                self.buf.clear()
                raise

    def read(self, n, keep=True):
        """Up to `n` bytes (fewer at the end); with keep=False they are dropped and
        b"" is returned, so a huge block costs no memory."""
        out = bytearray()
        while n > 0:
            if not self.buf:
                if self.eof:
                    break
                try:
                    self._fill()
                except _Gap:
                    self.buf.clear()
                    raise
                continue
            take = min(n, len(self.buf))
            if keep:
                out += self.buf[:take]
            del self.buf[:take]
            n -= take
        return bytes(out)


def _open_source(f):
    head = f.read(3)
    f.seek(0)
    return _GzipSource(f) if head == GZIP_MAGIC else _PlainSource(f)


def _parse_headers(reader):
    """The header fields after a version line, up to the empty line; raises ValueError."""
    headers, last = {}, None
    for _ in range(MAX_HEADER_FIELDS):
        line = reader.readline()
        if not line:
            raise ValueError("the archive ends inside a record's header")
        if not line.endswith(b"\n"):
            if len(line) < MAX_HEADER_LINE:
                raise ValueError("the archive ends inside a record's header")
            raise ValueError("a header line longer than %d bytes" % MAX_HEADER_LINE)
        text = line.rstrip(b"\r\n")
        if not text:
            return headers
        if text[:1] in (b" ", b"\t") and last is not None:
            headers[last] += " " + text.strip().decode("utf-8", errors="replace")
            continue
        name, sep, value = text.partition(b":")
        if not sep or not name.strip():
            raise ValueError("a header line without a field name")
        last = name.strip().decode("utf-8", errors="replace").lower()
        headers[last] = value.strip().decode("utf-8", errors="replace")
    raise ValueError("more than %d header fields" % MAX_HEADER_FIELDS)


def records(path, max_block=DEFAULT_MAX_BLOCK):
    """Yields each Record of the archive at `path`, in order, and an ArchiveDamage for
    each part that could not be read. Raises OSError when the file cannot be opened."""
    with open(path, "rb") as f:
        reader = _Reader(_open_source(f))
        number = 0
        inside = False      # between a record's version line and the end of its block
        resyncing = False   # after damage: lines are passed over up to a version line
        while True:
            try:
                line = reader.readline()
                if not line:
                    return
                version = line.rstrip(b"\r\n")
                if not version:
                    continue
                if version not in VERSIONS:
                    if not resyncing:
                        number += 1
                        resyncing = True
                        what = ("a WARC version this reader does not know (%s)" % version[:16].decode("ascii", "replace")
                                if version.startswith(b"WARC/") else "not the start of a WARC record")
                        yield ArchiveDamage(number, what)
                    continue
                resyncing = False
                number += 1
                inside = True
                try:
                    headers = _parse_headers(reader)
                    length_text = headers.get("content-length", "")
                    if not length_text.isdigit():
                        raise ValueError("no valid Content-Length")
                except ValueError as e:
                    resyncing, inside = True, False
                    yield ArchiveDamage(number, str(e))
                    continue
                length = int(length_text)
                keep = length <= max_block
                block = reader.read(length, keep=keep)
                if keep and len(block) < length:
                    yield ArchiveDamage(number, "the archive ends inside a record (%d of %d bytes)"
                                        % (len(block), length))
                    return
                inside = False
                yield Record(number, headers, block if keep else None, length)
            except _Gap as gap:
                if not inside and not resyncing:
                    number += 1
                yield ArchiveDamage(number, gap.reason)
                resyncing, inside = True, False


def _dechunk(data):
    out, at = bytearray(), 0
    while True:
        end = data.find(b"\r\n", at)
        if end < 0:
            raise ValueError("a chunked body that ends early")
        size_text = data[at:end].split(b";")[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise ValueError("a chunk size that is not a number") from None
        if size == 0:
            return bytes(out)
        start = end + 2
        if start + size > len(data):
            raise ValueError("a chunked body that ends early")
        out += data[start:start + size]
        at = start + size + 2


def http_response(block):
    """(status, headers, body) of the HTTP response held by a `response` record's
    block: header names in lower case, the body without its transfer and content
    coding. Raises ValueError for a block that is not such a response."""
    head, sep, body = block.partition(b"\r\n\r\n")
    if not sep:
        head, sep, body = block.partition(b"\n\n")
        if not sep:
            raise ValueError("no end of the HTTP header")
    lines = head.replace(b"\r\n", b"\n").split(b"\n")
    parts = lines[0].split(None, 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
        raise ValueError("no HTTP status line")
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if colon:
            key = name.strip().decode("latin-1").lower()
            value = value.strip().decode("latin-1")
            headers[key] = headers[key] + ", " + value if key in headers else value
    if "chunked" in headers.get("transfer-encoding", "").lower():
        body = _dechunk(body)
    coding = headers.get("content-encoding", "identity").strip().lower()
    try:
        if coding in ("gzip", "x-gzip"):
            body = gzip.decompress(body)
        elif coding == "deflate":
            try:
                body = zlib.decompress(body)
            except zlib.error:
                body = zlib.decompress(body, -zlib.MAX_WBITS)
        elif coding not in ("", "identity"):
            raise ValueError("a content coding this reader does not undo (%s)" % coding)
    except (OSError, EOFError, zlib.error) as e:
        raise ValueError("a body that does not decompress (%s)" % e) from None
    return int(parts[1]), headers, body

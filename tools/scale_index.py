#!/usr/bin/env python3
"""Grows the demo index to a chosen number of rows for the benchmarks.

Reads a bulk-load file written by tools/index_docs.py and writes one of the same
format with exactly N rows: the pages as they are, then copies of them again and again,
each copy with its own id and address and some of its words swapped for others of the
index, so that copies are not identical and word frequencies stay plausible. The input
is read again for each round of copies and every row is written as soon as it is made,
so memory stays the same whatever N is.

    tools/scale_index.py --in docs.tsv --rows 100000 [--out FILE] [--body-bytes B]

Load the result with the statement `tools/index_docs.py --load-sql FILE` prints.
"""

import argparse
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_docs  # noqa: E402

VOCABULARY_MAX = 50000
# One word in this many is swapped in a copy's body.
SWAP_EVERY = 16
PLAIN_WORD = re.compile(r"[a-z]{3,24}")

COL = {name: i for i, name in enumerate(index_docs.TSV_COLUMNS)}


def cut_escaped(field, limit):
    """An escaped TSV field cut to at most `limit` bytes without splitting a character
    or an escape sequence (those hold no space, so a cut at a space is always whole)."""
    data = field.encode("utf-8")
    if len(data) <= limit:
        return field
    cut = data[:limit].decode("utf-8", errors="ignore")
    if data[limit:limit + 1] == b" ":
        return cut
    space = cut.rfind(" ")
    if space > 0:
        return cut[:space]
    # One long word: drop a dangling half of an escape sequence.
    trailing = len(cut) - len(cut.rstrip("\\"))
    return cut[:-1] if trailing % 2 else cut


def swap_words(text, rng, vocabulary, count):
    """`text` with `count` of its space-separated words replaced by vocabulary words."""
    words = text.split(" ")
    if not words or not vocabulary:
        return text
    for _ in range(count):
        words[rng.randrange(len(words))] = vocabulary[rng.randrange(len(vocabulary))]
    return " ".join(words)


def copy_url(url, k):
    return url + ("&" if "?" in url else "?") + "copy=%d" % k


def scaled_rows(source, rows, body_bytes, vocabulary=None):
    """Yields `rows` rows (lists of escaped fields in TSV_COLUMNS order) from the file
    at `source`, read once per round of copies."""
    vocabulary = [] if vocabulary is None else vocabulary
    seen = set()
    made = 0
    k = 0
    while made < rows:
        before = made
        with open(source, encoding="utf-8", newline="\n") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) != len(index_docs.TSV_COLUMNS):
                    raise ValueError("%s: a line with %d fields, not %d"
                                     % (source, len(fields), len(index_docs.TSV_COLUMNS)))
                made += 1
                body = cut_escaped(fields[COL["body"]], body_bytes)
                if k == 0:
                    if len(vocabulary) < VOCABULARY_MAX:
                        for w in PLAIN_WORD.findall(fields[COL["title"]].lower() + " " + body[:2000].lower()):
                            if w not in seen and len(vocabulary) < VOCABULARY_MAX:
                                seen.add(w)
                                vocabulary.append(w)
                else:
                    rng = random.Random(made)
                    url = copy_url(fields[COL["url"]], k)
                    fields[COL["url"]] = url
                    title = fields[COL["title"]]
                    if title.count(" ") >= 3:
                        title = swap_words(title, rng, vocabulary, 1)
                    elif vocabulary:
                        # A short title would lose its one telling word.
                        title += " " + vocabulary[rng.randrange(len(vocabulary))]
                    fields[COL["title"]] = title
                    fields[COL["description"]] = swap_words(fields[COL["description"]], rng, vocabulary, 1)
                    body = swap_words(body, rng, vocabulary, max(1, body.count(" ") // SWAP_EVERY))
                    fields[COL["tags"]] = swap_words(fields[COL["tags"]], rng, vocabulary, 1)
                    http, surprise, age = index_docs.flags_for(url)
                    fields[COL["http"]] = str(http)
                    fields[COL["surprise"]] = str(surprise)
                    fields[COL["age"]] = str(age)
                fields[COL["body"]] = body
                fields[COL["id"]] = str(made)
                yield fields
                if made >= rows:
                    return
        if made == before:
            raise ValueError("%s holds no rows" % source)
        seen = set()  # only the first round collects words
        k += 1


def main(argv=None):
    ap = argparse.ArgumentParser(description="Grows a demo index file to N rows.")
    ap.add_argument("--in", dest="source", required=True, help="a file from tools/index_docs.py")
    ap.add_argument("--rows", type=int, required=True, help="rows to write")
    ap.add_argument("--out", help="file to write (default: standard output)")
    ap.add_argument("--body-bytes", type=int, default=4096,
                    help="cut each body to at most this many bytes (default 4096)")
    args = ap.parse_args(argv)
    if args.rows < 1 or args.body_bytes < 1:
        ap.error("--rows and --body-bytes must be positive")
    out = open(args.out + ".part", "w", encoding="utf-8", newline="\n") if args.out else sys.stdout
    n = 0
    for fields in scaled_rows(args.source, args.rows, args.body_bytes):
        out.write("\t".join(fields) + "\n")
        n += 1
        if n % 100000 == 0:
            print("wrote %d rows" % n, file=sys.stderr, flush=True)
    print("wrote %d rows" % n, file=sys.stderr, flush=True)
    if args.out:
        out.close()
        os.replace(args.out + ".part", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

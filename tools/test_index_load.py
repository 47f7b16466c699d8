"""Tests of scripts/index against the private MariaDB servers of scripts/db (127.0.0.1,
and 127.0.0.2 for a share elsewhere): --replace, --add and --reshard, each on tables of
its own, so the tests never touch `tindex` or another test's rows. The end-to-end tests
stop and start these servers, so this one holds their lock (TARN_E2E_LOCK) as they do.

    scripts/dev-env /usr/bin/python3 -m unittest discover -s tools -p test_index_load.py
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "tools"))
import index_docs  # noqa: E402

DB = os.path.join(HERE, "scripts", "db")
INDEX = os.path.join(HERE, "scripts", "index")
SHARD = os.path.join(HERE, "scripts", "shard")
FULLTEXT_KEYS = {"ft_all", "ft_tags", "ft_body", "ft_description", "ft_title", "ft_url"}


def sql(query, server="127.0.0.1"):
    done = subprocess.run([DB, "sql", server, "tarn", "--batch", "--skip-column-names", "-e", query],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError("%s on %s: %s" % (query, server, done.stderr))
    return [line.split("\t") for line in done.stdout.splitlines()]


def row(id_, url, title, age="@1700000000", body="some words of the page"):
    return (id_, url, title, "a description", body, "tag", 1, 1, index_docs.http_flag(url), 1, age)


class IndexLoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lock = open(os.environ.get("TARN_E2E_LOCK") or "/tmp/tarn-e2e-harness.lock", "a")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        for server in ("127.0.0.1", "127.0.0.2"):
            if subprocess.run([DB, "running", server]).returncode != 0:
                raise AssertionError("the scripts/db server on %s is not running (scripts/dev-env)" % server)

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    def setUp(self):
        self.table = "tindex_loadtest_%d" % os.getpid()
        self.prefix = self.table + "_share"
        self.tmp = tempfile.TemporaryDirectory()
        sql("DROP TABLE IF EXISTS %s; CREATE TABLE %s LIKE tindex;" % (self.table, self.table))

    def tearDown(self):
        names = [self.table + s for s in ("", "_load", "_old")]
        shares = ["%s_%d%s" % (self.prefix, k, s) for k in (1, 2) for s in ("", "_loading", "_old")]
        sql("DROP TABLE IF EXISTS %s;" % ", ".join(names + shares))
        sql("DROP TABLE IF EXISTS %s;" % ", ".join(shares), server="127.0.0.2")
        self.tmp.cleanup()

    def file_of(self, rows, name="rows.tsv"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            for r in rows:
                f.write(index_docs.tsv_line(r))
        return path

    def index(self, *args):
        return subprocess.run([INDEX, "--table", self.table] + list(args), capture_output=True, text=True)

    def ids_and_titles(self, table=None, server="127.0.0.1"):
        return [(int(i), t) for i, t in sql("SELECT id, title FROM %s ORDER BY id" % (table or self.table), server)]

    def test_replace_swaps_the_rows_in_with_their_full_text_indexes(self):
        sql("INSERT INTO %s (id, url, title) VALUES (99, 'https://old.example/', 'old row')" % self.table)
        path = self.file_of([row(1, "https://a.example/", "Heron pages"),
                             row(2, "http://b.example/", "Tab\there and new\nline", age="3600"),
                             row(3, "https://c.example/it's", "Back\\slash")])
        done = self.index("--replace", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.ids_and_titles(),
                         [(1, "Heron pages"), (2, "Tab\\there and new\\nline"), (3, "Back\\\\slash")])
        self.assertEqual(sql("SELECT title = 'Tab\\there and new\\nline', url FROM %s WHERE id = 2" % self.table),
                         [["1", "http://b.example/"]])
        # "@" and Unix seconds is the page's own time; a number is seconds before the load.
        self.assertEqual(sql("SELECT UNIX_TIMESTAMP(date) FROM %s WHERE id = 1" % self.table), [["1700000000"]])
        age = int(sql("SELECT TIMESTAMPDIFF(SECOND, date, NOW()) FROM %s WHERE id = 2" % self.table)[0][0])
        self.assertTrue(3590 <= age <= 3700, age)
        keys = {r[2] for r in sql("SHOW INDEX FROM %s WHERE Index_type = 'FULLTEXT'" % self.table)}
        self.assertEqual(keys, FULLTEXT_KEYS)
        self.assertEqual(sql("SELECT id FROM %s WHERE MATCH(title) AGAINST('heron' IN BOOLEAN MODE)" % self.table),
                         [["1"]])
        self.assertEqual(sql("SHOW TABLES LIKE '%s\\_%%'" % self.table), [])
        self.assertIn("now holds the 3 pages", done.stderr)

    def test_a_replace_that_would_lose_rows_leaves_the_table_as_it_was(self):
        sql("INSERT INTO %s (id, url, title) VALUES (99, 'https://old.example/', 'old row')" % self.table)
        path = self.file_of([row(1, "https://a.example/", "one"), row(1, "https://b.example/", "same id")])
        done = self.index("--replace", path)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("2 lines but 1 rows loaded", done.stderr)
        self.assertEqual(self.ids_and_titles(), [(99, "old row")])
        self.assertEqual(sql("SHOW TABLES LIKE '%s\\_%%'" % self.table), [])

    def test_a_file_that_is_not_rows_is_refused_before_the_table_is_touched(self):
        sql("INSERT INTO %s (id, url, title) VALUES (99, 'https://old.example/', 'old row')" % self.table)
        good = index_docs.tsv_line(row(1, "https://a.example/", "one"))
        cases = [
            ("a field short", good + "2\thttps://b.example/\tt\n"),
            ("an id that is not a number", good + good.replace("1", "x", 1)),
            ("an age that is not one", good.replace("@1700000000", "yesterday")),
            ("a tab inside a field", good.replace("one", "o\tne")),
        ]
        for name, text in cases:
            for mode in ("--replace", "--add"):
                with self.subTest(name, mode=mode):
                    path = os.path.join(self.tmp.name, "bad.tsv")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    done = self.index(mode, path)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn("is not a row of tools/index_docs.py", done.stderr)
                    self.assertEqual(self.ids_and_titles(), [(99, "old row")])

    def test_add_updates_known_addresses_in_place_and_numbers_new_ones(self):
        sql("INSERT INTO %s (id, url, title, date) VALUES (5, 'https://a.example/Page', 'a', NOW()),"
            " (9, 'https://b.example/', 'b', '2001-01-01 00:00:00')" % self.table)
        path = self.file_of([row(4, "https://d.example/", "d new"),
                             row(1, "https://b.example/", "b changed", body="heron"),
                             row(2, "https://c.example/", "c new"),
                             row(3, "https://a.example/page", "a in lower case is another address")])
        done = self.index("--add", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.ids_and_titles(),
                         [(5, "a"), (9, "b changed"), (10, "c new"), (11, "a in lower case is another address"),
                          (12, "d new")])
        self.assertEqual(sql("SELECT UNIX_TIMESTAMP(date), body FROM %s WHERE id = 9" % self.table),
                         [["1700000000", "heron"]])
        self.assertEqual(sql("SELECT id FROM %s WHERE MATCH(body) AGAINST('heron' IN BOOLEAN MODE)" % self.table),
                         [["9"]])
        self.assertIn("3 pages added, 1 updated in place", done.stderr)

        again = self.index("--add", path)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("0 pages added, 4 updated in place", again.stderr)
        self.assertEqual(len(self.ids_and_titles()), 5)

    def test_reshard_builds_the_listed_shares_again(self):
        sql("INSERT INTO %s (id, url, title) VALUES %s" % (
            self.table, ", ".join("(%d, 'https://s.example/%d', 't%d')" % (i, i, i) for i in range(1, 7))))
        res = os.path.join(self.tmp.name, "res.csv")
        done = subprocess.run([SHARD, "--source", "127.0.0.1", "--table", self.table, "--prefix", self.prefix,
                               "--out", res, "2", "127.0.0.1", "127.0.0.2"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        path = self.file_of([row(1, "https://s.example/7", "seven"), row(2, "https://s.example/2", "two again")])
        done = self.index("--add", path, "--reshard", res)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(res) as f:
            lines = [line.strip().split(",") for line in f]
        self.assertEqual([(l[0], l[1]) for l in lines],
                         [("127.0.0.1", self.prefix + "_1"), ("127.0.0.2", self.prefix + "_2")])
        self.assertEqual(int(lines[-1][3]), 7)
        shares = (self.ids_and_titles(self.prefix + "_1") +
                  self.ids_and_titles(self.prefix + "_2", server="127.0.0.2"))
        self.assertEqual(shares, self.ids_and_titles())
        self.assertIn((7, "seven"), shares)
        self.assertIn((2, "two again"), shares)

    def test_a_replica_list_not_of_scripts_shard_is_refused_before_loading(self):
        res = os.path.join(self.tmp.name, "res.csv")
        with open(res, "w") as f:
            f.write("127.0.0.2,someothertable,0,100\n")
        done = self.index("--replace", self.file_of([row(1, "https://a.example/", "one")]), "--reshard", res)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("not a replica list of scripts/shard", done.stderr)
        self.assertEqual(self.ids_and_titles(), [])


if __name__ == "__main__":
    unittest.main()

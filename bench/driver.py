#!/usr/bin/env python3
"""The driver of bench/run: loads the benchmark indexes, runs the parts and writes the
report. bench/run installs, builds and enters the private network namespace, then runs
this (python3 from PATH) with its own arguments; run it only that way.

    bench/run [--quick | --validate] [--million] [--shard-rows=N[,N...]] [--only=LIST]
              [--relevance] [--alone-json] [--write-results]

Every figure comes from a client's RESULT line (a JSON object) or its MEDIAN lines; a
client that fails, or ends without a result, fails the bench with the reason. Global
server settings changed for a part are set back when it ends, however it ends. The
databases are started and stopped through scripts/db; every server this run started
is stopped at its end. Without --write-results the report goes to
$TARN_DB_ROOT/last/ only; with it, to bench/RESULTS.md, bench/results.tsv and
bench/throughput.svg, the figures of record.

Single-threaded, apart from the clients it starts; one run at a time per $TARN_DB_ROOT.
"""

import argparse
import contextlib
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import tool

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DB = os.path.join(HERE, "scripts", "db")
PARTS = ("search", "plans", "landing", "memory", "deploy", "fanout", "shards", "templates", "relevance")
BIG_ROWS = 1000000
LOCAL = "127.0.0.1"
# The share layouts of the sharded deployment: one share on each of N server processes.
SHARD_SERVERS = (4, 8)
# The statement shapes measured: name, Tarn's settings, the floor's arguments.
SHAPES = {"tiered": ({"plan": "tiered"}, ["--plan", "tiered"]),
          "plain": ({"plan": "plain"}, ["--plan", "plain"]),
          "tiered-newest": ({"plan": "tiered-newest"}, ["--plan", "tiered-newest"]),
          "relevance": ({"ranking": "relevance"}, ["--ranking", "relevance"])}
TICKS = os.sysconf("SC_CLK_TCK")


class BenchFailed(Exception):
    """A step whose figures would be wrong or missing; the message says why."""


def say(text):
    print("\n== %s" % text, file=sys.stderr, flush=True)


def note(text):
    print("  " + text, file=sys.stderr, flush=True)


def replica(k):
    """The address of replica server k (from 1): 127.0.0.2 upwards."""
    return "127.0.0.%d" % (k + 1)


def cpu_ms(pids):
    """User and system CPU milliseconds used so far by the processes given."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total * 1000 // TICKS


def alive(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            return not any(line.startswith("State:") and "Z" in line.split()[1:2] for line in f)
    except OSError:
        return False


def result_of(what, proc_out, returncode):
    """The JSON object of a client's RESULT line; a failed client fails the bench."""
    found = None
    for line in proc_out.splitlines():
        if line.startswith("RESULT "):
            found = line[len("RESULT "):]
    if returncode != 0 or found is None:
        tail = proc_out.strip().splitlines()[-5:]
        raise BenchFailed("%s: the client %s: %s" % (
            what, "exited with status %d" % returncode if returncode else "gave no result",
            " | ".join(tail) or "no output"))
    try:
        return json.loads(found)
    except ValueError as e:
        raise BenchFailed("%s: the client's result is not JSON (%s): %s" % (what, e, found))


class Run:
    def __init__(self, a):
        self.a = a
        self.root = os.environ["TARN_DB_ROOT"]
        self.build = os.environ["TARN_BENCH_BUILD"]
        self.cache = os.path.join(self.root, "cache")
        os.makedirs(self.cache, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="tarn-bench.")
        # nginx's workers drop root and must reach the file they serve.
        os.chmod(self.work, 0o711)
        self.results = os.path.join(self.root, "last-results.tsv")
        self.meta_path = os.path.join(self.root, "last-meta.txt")
        self.medians = os.path.join(self.root, "last-medians.tsv")
        self.json_medians = os.path.join(self.root, "last-json-medians.tsv")
        for p in (self.results, self.meta_path, self.medians, self.json_medians):
            open(p, "w").close()
        self.started = {}  # address -> extra options, of the servers this run started
        self.tarn = None
        self.tarn_work = None
        self.tarn_out = None
        self.nginx = None
        self.queries = os.path.join(HERE, "bench", "queries.txt")
        self.all_queries = os.path.join(self.work, "all-queries.txt")
        with open(self.all_queries, "w") as o:
            for f in (self.queries, os.path.join(HERE, "bench", "queries-edge.txt")):
                o.write(open(f).read())
        self.paths = {}
        for name, route in (("html", "/"), ("json", "/json")):
            self.paths[name] = os.path.join(self.work, "paths-%s.txt" % name)
            tool.cmd_paths(self.queries, route, self.paths[name])
        self.paths["landing"] = os.path.join(self.work, "paths-landing.txt")
        with open(self.paths["landing"], "w") as o:
            o.write("/\n")
        self.cut_left = False
        self.long_one = True
        self.settings()

    # ---- settings of this run ------------------------------------------------------
    def settings(self):
        a = self.a
        self.concs = [1, 16, 64]
        if a.validate:
            self.mode, self.secs, self.rounds = "validate", 1, 1
            self.sizes, self.deploy_rows, self.fanout_rows = [10000], 10000, 10000
            self.deploy_concs, self.fanout_concs, self.shard_concs = [16], [16], [1, 16]
            self.deploy_secs = self.fanout_secs = self.shard_secs = 1
            default_shards = [10000]
        elif a.quick:
            self.mode, self.secs, self.rounds = "quick", 3, 1
            self.sizes, self.deploy_rows, self.fanout_rows = [10000], 10000, 10000
            self.deploy_concs, self.fanout_concs, self.shard_concs = [16], [16], [1, 16]
            self.deploy_secs = self.fanout_secs = self.shard_secs = 3
            default_shards = [10000]
        else:
            self.mode, self.secs, self.rounds = "full", 8, 2
            self.sizes, self.deploy_rows, self.fanout_rows = [10000, 100000], 100000, 100000
            self.deploy_concs, self.fanout_concs, self.shard_concs = [16, 64], [1, 16], [1, 16, 64]
            self.deploy_secs, self.fanout_secs, self.shard_secs = 8, 6, 10
            default_shards = [100000, BIG_ROWS]
        self.shard_rows = a.shard_rows or default_shards
        self.parts = a.only
        self.shapes = (["tiered", "plain"] + (["tiered-newest"] if a.newest else []) +
                       (["relevance"] if a.relevance else []))
        self.meta("date", time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
        self.meta("host", " ".join(os.uname()[i] for i in (0, 2)))
        self.meta("nproc", str(os.cpu_count()))
        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "")
        mem = int(next(l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal:"))) // 2 ** 20
        self.meta("cpu", "%s, %d GiB" % (cpu, mem))
        for k, v in (("mode", self.mode), ("seconds", self.secs), ("rounds", self.rounds),
                     ("queries", sum(1 for l in open(self.queries) if l.strip())),
                     ("deploy_rows", self.deploy_rows), ("fanout_rows", self.fanout_rows),
                     ("shard_rows", ",".join(map(str, self.shard_rows)))):
            self.meta(k, str(v))

    def wants(self, part):
        return part in self.parts

    def meta(self, key, value):
        with open(self.meta_path, "a") as f:
            f.write("%s=%s\n" % (key, value))

    # ---- the index servers -----------------------------------------------------------
    def db_up(self, addr, *options):
        """The server on addr, running with the harness's options and these after them."""
        r = subprocess.run([DB, "start", addr, "--"] + list(options), capture_output=True, text=True)
        if r.returncode != 0:
            raise BenchFailed("the server on %s did not start with %s: %s" % (addr, " ".join(options) or
                                                                             "the harness's options", r.stderr.strip()))
        self.started[addr] = list(options)

    def db_fit(self, addr):
        """Sizes the key cache of addr to the index files it now holds."""
        r = subprocess.run([DB, "fit", addr], capture_output=True, text=True)
        if r.returncode != 0:
            raise BenchFailed("fitting the key cache on %s: %s" % (addr, r.stderr.strip()))

    def db_stop_all(self):
        for addr in list(self.started):
            subprocess.run([DB, "stop", addr])
        self.started.clear()

    def db_pid(self, addr):
        try:
            return int(open(os.path.join(self.root, addr, "mysqld.pid")).read())
        except (OSError, ValueError):
            return 0

    def db_pids(self):
        return [p for p in (self.db_pid(a) for a in self.started) if p]

    def sql(self, addr, text, check=True):
        """The rows of the SQL text as the admin user, one list of fields a row."""
        r = subprocess.run([DB, "sql", addr, "tarn", "--local-infile=1", "--batch", "--skip-column-names"],
                           input=text, capture_output=True, text=True)
        if r.returncode != 0:
            if not check:
                return []
            raise BenchFailed("SQL on %s failed: %s: %s" % (addr, text.strip()[:200], r.stderr.strip()))
        return [line.split("\t") for line in r.stdout.splitlines()]

    def value(self, addr, text):
        rows = self.sql(addr, text)
        return rows[0][0] if rows else ""

    def db_check(self, what):
        """A server that stopped during a measurement (MariaDB itself crashing under the
        load) is noted with the reason from its log, and started again."""
        for addr, options in list(self.started.items()):
            pid = self.db_pid(addr)
            if pid and alive(pid):
                continue
            log = os.path.join(self.root, addr, "error.log")
            why = ""
            with contextlib.suppress(OSError):
                why = next((l.strip()[:200] for l in reversed(open(log, errors="replace").readlines())
                            if "got signal" in l or "ssertion" in l), "")
            note("the database server on %s stopped during %s: %s" % (addr, what, why or "see " + log))
            self.meta("note", "The database server on %s crashed during %s (%s); the run started it again, "
                      "and that measurement is incomplete." % (addr, what, why or "no reason in its log"))
            self.db_up(addr, *options)

    def busy(self, addr):
        return self.sql(addr, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER IN "
                              "('guest', 'remote_guest') AND COMMAND <> 'Sleep'", check=False)

    def drain(self):
        """Requests a run left behind (the client stops waiting, the server does not) end
        before the next run starts, so that no run pays for the last one."""
        for _ in range(1200):
            if not any(self.busy(a) for a in self.started):
                return
            time.sleep(0.1)
        note("statements still running after 120 s")

    def kill_left(self):
        """Ends the searches still running: where statements take minutes (the plain plan
        on the largest index), the next run must not wait for them."""
        for addr in self.started:
            for (qid,) in self.busy(addr):
                self.sql(addr, "KILL QUERY %d" % int(qid), check=False)

    @contextlib.contextmanager
    def global_setting(self, addr, name, value):
        """Sets a global server variable (a decimal number) for the block and sets the
        value it had back afterwards, however the block ends."""
        before = self.value(addr, "SELECT @@GLOBAL.%s" % name)
        self.sql(addr, "SET GLOBAL %s=%s" % (name, float(value)))
        try:
            yield
        finally:
            self.sql(addr, "SET GLOBAL %s=%s" % (name, float(before)))

    # ---- the tables --------------------------------------------------------------------
    def table_exists(self, addr, name):
        """Whether the bench table is there, under its name or in the place of tindex."""
        return self.value(addr, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='tarn' AND "
                                "(TABLE_NAME='%s' OR (TABLE_NAME='tindex' AND TABLE_COMMENT='bench:%s'))"
                          % (name, name)) == "1"

    def rows_file(self, n):
        """The bulk-load file of n rows, written once from the installed documentation."""
        docs = os.path.join(self.cache, "docs.tsv")
        if not os.path.exists(docs) or not os.path.getsize(docs):
            say("indexing the installed documentation into %s" % docs)
            subprocess.run([sys.executable, os.path.join(HERE, "tools", "index_docs.py"), "--out", docs], check=True)
        f = os.path.join(self.cache, "rows-%d.tsv" % n)
        if not os.path.exists(f) or not os.path.getsize(f):
            say("writing %d rows" % n)
            subprocess.run([sys.executable, os.path.join(HERE, "tools", "scale_index.py"), "--in", docs,
                            "--rows", str(n), "--out", f], check=True)
        return f

    def table_sql(self, name, engine, fulltext):
        """The schema's table under another name; InnoDB tables get their full-text
        indexes after the load, when they are built by sorting in parallel."""
        out = []
        for line in open(os.path.join(HERE, "schema", "tindex.sql")):
            line = line.replace("CREATE TABLE IF NOT EXISTS tindex", "CREATE TABLE `%s_loading`" % name)
            line = line.replace("ENGINE=MyISAM", "ENGINE=%s" % engine)
            if line.startswith(") ENGINE="):
                line = line.rstrip().rstrip(";") + " COMMENT='bench:%s';\n" % name
            if not fulltext and "FULLTEXT" in line:
                continue
            out.append(line)
        text = "".join(out)
        if not fulltext:
            # The column before the dropped keys loses its comma.
            text = text.replace(",\n) ENGINE=", "\n) ENGINE=")
        return text

    def fulltext_keys(self):
        return [l.strip().rstrip(",") for l in open(os.path.join(HERE, "schema", "tindex.sql"))
                if l.strip().startswith("FULLTEXT KEY")]

    def load_table(self, addr, name, engine, path):
        """Loads a table once: under NAME_loading, renamed to NAME when complete, so a
        table of that name is always whole and later runs keep it."""
        if self.table_exists(addr, name):
            return None
        load = subprocess.run([sys.executable, os.path.join(HERE, "tools", "index_docs.py"), "--load-sql", path],
                              capture_output=True, text=True, check=True).stdout
        load = load.replace("INTO TABLE tindex", "INTO TABLE `%s_loading`" % name)
        text = "DROP TABLE IF EXISTS `%s_loading`;\n" % name
        if engine == "MyISAM":
            # The full-text indexes are built by sorting once the rows are in; a larger
            # buffer than the server's default means fewer merge passes on a large table.
            text += self.table_sql(name, "MyISAM", True) + load
        else:
            text += self.table_sql(name, "InnoDB", False) + load
            text += "".join("ALTER TABLE `%s_loading` ADD %s;\n" % (name, k) for k in self.fulltext_keys())
        text += "RENAME TABLE `%s_loading` TO `%s`;\n" % (name, name)
        proc = subprocess.Popen([DB, "sql", addr, "tarn", "--local-infile=1", "--batch"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        proc.stdin.write(text)
        proc.stdin.close()
        return (proc, name, addr, time.time())

    def use_table(self, addr, name):
        """Puts the bench table NAME in the place of tindex, the table Tarn reads."""
        comment = self.value(addr, "SELECT TABLE_COMMENT FROM information_schema.TABLES WHERE "
                                   "TABLE_SCHEMA='tarn' AND TABLE_NAME='tindex'")
        if comment == "bench:" + name:
            return
        if comment.startswith("bench:"):
            self.sql(addr, "RENAME TABLE tindex TO `%s`, `%s` TO tindex" % (comment[len("bench:"):], name))
            return
        if self.sql(addr, "SHOW TABLES LIKE 'tindex'"):
            if self.value(addr, "SELECT COUNT(*) FROM tindex") == "0":
                self.sql(addr, "DROP TABLE tindex")
            else:
                self.sql(addr, "RENAME TABLE tindex TO `bench_other_%d`" % int(time.time()))
        self.sql(addr, "RENAME TABLE `%s` TO tindex" % name)

    def share_name(self, rows, k, m):
        return "share_%d_%dof%d" % (rows, k, m)

    def prepare_data(self):
        say("loading the benchmark indexes (once; kept in %s)" % self.root)
        # Kept indexes are only as current as the tools that wrote them.
        stamp_text = b"".join(open(os.path.join(HERE, p), "rb").read() for p in
                              ("tools/index_docs.py", "tools/scale_index.py", "schema/tindex.sql"))
        stamp = hashlib.md5(stamp_text).hexdigest()
        stamp_file = os.path.join(self.cache, "stamp")
        if os.path.exists(stamp_file) and open(stamp_file).read().strip() != stamp:
            note("the kept indexes in %s were written by other versions of tools/ or the schema; remove that "
                 "directory to rebuild them" % self.root)
            self.meta("note", "The kept indexes were written by earlier versions of tools/index_docs.py, "
                      "tools/scale_index.py or the schema than this tree's.")
        elif not os.path.exists(stamp_file):
            open(stamp_file, "w").write(stamp + "\n")
        myisam, innodb = set(), set()
        if self.wants("search") or self.wants("plans"):
            myisam.update(self.all_sizes())
        if self.wants("deploy"):
            myisam.add(self.deploy_rows)
            innodb.add(self.deploy_rows)
        if self.wants("fanout"):
            myisam.add(self.fanout_rows)
        if self.wants("shards"):
            myisam.update(self.shard_rows)
        docs = []
        if self.wants("relevance") and self.a.judged:
            self.rows_file(10000)  # writes docs.tsv when it is not there
            docs = [("bench_myisam_docs", "MyISAM", os.path.join(self.cache, "docs.tsv"))]
        # InnoDB builds its full-text indexes with parallel sorts, set at start-up.
        self.db_up(LOCAL, *self.local_options())
        todo = [("bench_myisam_%d" % n, "MyISAM", n) for n in sorted(myisam)]
        todo += [("bench_innodb_%d" % n, "InnoDB", n) for n in sorted(innodb)]
        todo = [t for t in todo if not self.table_exists(LOCAL, t[0])]
        jobs = [self.load_table(LOCAL, name, engine, self.rows_file(n)) for name, engine, n in todo]
        jobs += [self.load_table(LOCAL, name, engine, f) for name, engine, f in docs]
        if self.wants("fanout"):
            rows = self.rows_file(self.fanout_rows)
            for k in range(1, 5):
                self.db_up(replica(k))
            for m in (1, 2, 4):
                for k in range(1, m + 1):
                    name = self.share_name(self.fanout_rows, k, m)
                    if self.table_exists(replica(k), name):
                        continue
                    first, last = (k - 1) * self.fanout_rows // m + 1, k * self.fanout_rows // m
                    f = os.path.join(self.cache, name + ".tsv")
                    with open(rows) as src, open(f, "w") as out:
                        for line in src:
                            if first <= int(line.split("\t", 1)[0]) <= last:
                                out.write(line)
                    jobs.append(self.load_table(replica(k), name, "MyISAM", f))
        failed = []
        for job in filter(None, jobs):
            proc, name, addr, t0 = job
            err = proc.stderr.read()
            if proc.wait() != 0:
                failed.append("%s on %s: %s" % (name, addr, err.strip()[:400]))
            else:
                note("loaded %s on %s in %.0f s" % (name, addr, time.time() - t0))
        for f in os.listdir(self.cache):
            if f.startswith("share_") and f.endswith(".tsv"):
                os.remove(os.path.join(self.cache, f))
        if failed:
            raise BenchFailed("loading failed: " + "; ".join(failed))
        for addr in self.started:
            self.db_fit(addr)

    def local_options(self):
        n = os.cpu_count() or 1
        return ["--innodb-buffer-pool-size=1G", "--innodb-ft-sort-pll-degree=%d" % min(n, 16),
                "--innodb-flush-log-at-trx-commit=2"]

    def all_sizes(self):
        return self.sizes + ([BIG_ROWS] if self.a.million else [])

    # ---- processes under test ------------------------------------------------------------
    def start_tarn(self, res="", **settings):
        """build/tarn on 127.0.0.1:8080 from a new working directory, with the settings
        given as TARN_* variables on top of this run's environment."""
        self.stop_tarn()
        self.tarn_work = tempfile.mkdtemp(prefix="tarn-")
        shutil.copytree(os.path.join(HERE, "coreassets"), os.path.join(self.tarn_work, "coreassets"))
        self.set_replicas(res)
        env = dict(os.environ)
        env.update({"TARN_" + k.upper(): str(v) for k, v in settings.items()})
        self.tarn_out = open(os.path.join(self.tarn_work, "stdout.txt"), "w+")
        err = open(os.path.join(self.tarn_work, "stderr.txt"), "w+")
        self.tarn = subprocess.Popen([os.path.join(self.build, "tarn")], cwd=self.tarn_work, env=env,
                                     stdout=self.tarn_out, stderr=err)
        for _ in range(200):
            if self.tarn.poll() is not None:
                break
            with contextlib.suppress(OSError):
                urllib.request.urlopen("http://127.0.0.1:8080/robots.txt", timeout=2).read()
                return
            time.sleep(0.1)
        err.seek(0)
        raise BenchFailed("tarn did not start: %s" % err.read()[-2000:])

    def stop_tarn(self):
        if self.tarn:
            self.tarn.terminate()
            try:
                self.tarn.wait(5)
            except subprocess.TimeoutExpired:
                self.tarn.kill()
                self.tarn.wait()
            self.tarn = None
        if self.tarn_work:
            shutil.rmtree(self.tarn_work, ignore_errors=True)
            self.tarn_work = None

    def set_replicas(self, res):
        """res.csv, read by Tarn on every search, replaced in one rename."""
        path = os.path.join(self.tarn_work, "res.csv")
        if not res:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
            return
        with open(path + ".new", "w") as f:
            f.write(res)
        os.rename(path + ".new", path)

    def failed_statements(self, what):
        """Tarn writes the text of each failed statement to its standard output."""
        path = os.path.join(self.tarn_work, "stdout.txt")
        if os.path.getsize(path):
            note("failed statements during %s: %s" % (what, open(path, errors="replace").read(2000)))

    def start_nginx(self):
        d = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(d, "www"), exist_ok=True)
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        os.chmod(d, 0o755)
        os.chmod(os.path.join(d, "www"), 0o755)
        shutil.copy(os.path.join(HERE, "coreassets", "form.html"), os.path.join(d, "www", "form.html"))
        os.chmod(os.path.join(d, "www", "form.html"), 0o644)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(d=d, n=os.cpu_count()))
        self.nginx = subprocess.Popen(["nginx", "-e", os.path.join(d, "error.log"), "-p", d, "-c", conf])
        for _ in range(100):
            with contextlib.suppress(OSError):
                urllib.request.urlopen("http://127.0.0.1:8081/", timeout=2).read()
                return
            time.sleep(0.1)
        raise BenchFailed("nginx did not start: %s" % open(os.path.join(d, "error.log")).read()[-2000:])

    def stop_nginx(self):
        if self.nginx:
            self.nginx.terminate()
            self.nginx.wait()
            self.nginx = None

    def nginx_pids(self):
        if not self.nginx:
            return []
        kids = subprocess.run(["pgrep", "-P", str(self.nginx.pid)], capture_output=True, text=True).stdout.split()
        return [self.nginx.pid] + [int(k) for k in kids]

    # ---- measuring ---------------------------------------------------------------------
    def seconds_for(self, conc):
        """Runs at one connection are twice as long, to hold as many searches; not where
        even that many runs must fit (the plans part)."""
        return self.secs * 2 if conc == 1 and self.long_one else self.secs

    def record(self, section, label, conc, r, extra):
        """One line of the results: section, label, connections, the client's figures
        and key=value extras (the CPU split among them)."""
        with open(self.results, "a") as f:
            f.write("\t".join(str(x) for x in (
                section, label, conc, r["requests"], r["seconds"], r["errors"], r["p50_us"], r["p99_us"],
                ";".join("%s=%s" % kv for kv in extra.items()))) + "\n")
        rps = r["requests"] / r["seconds"] if r["seconds"] else 0
        note("%-8s %-22s %3d conns  %9.1f req/s  p50 %8.2f ms  p99 %8.2f ms  errors %d"
             % (section, label, conc, rps, r["p50_us"] / 1000, r["p99_us"] / 1000, r["errors"]))

    def client(self, what, cmd, cut_after=None):
        """Runs a load client to its end and returns its result and CPU milliseconds;
        with cut_after, the statements still running after that many seconds are ended
        every second until the client is done."""
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        done = 0
        if cut_after is not None:
            deadline = time.time() + cut_after
            # wait4 itself reaps the client (as poll() would, before its CPU time is read).
            while True:
                done, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.5)
                if time.time() > deadline:
                    self.kill_left()
        out = proc.stdout.read()
        if not done:
            _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        return result_of(what, out, proc.returncode), round((usage.ru_utime + usage.ru_stime) * 1000)

    def measure_http(self, section, label, conc, port, paths, **extra):
        """wrk against port with a paths file; the CPU of the databases, of the server
        and of wrk."""
        s = self.seconds_for(conc)
        self.drain()
        server = self.nginx_pids() if port == 8081 else [self.tarn.pid]
        d0, s0 = cpu_ms(self.db_pids()), cpu_ms(server)
        what = "%s %s at %d connections" % (section, label, conc)
        r, client = self.client(what, ["wrk", "-t%d" % min(conc, 4), "-c%d" % conc, "-d%ds" % s, "--timeout", "60s",
                                       "-s", os.path.join(HERE, "bench", "cycle.lua"),
                                       "http://127.0.0.1:%d" % port, "--", paths])
        if self.cut_left:
            self.kill_left()
        # The CPU of the requests left behind counts too, as the floor's stragglers do.
        self.drain()
        d1, s1 = cpu_ms(self.db_pids()), cpu_ms(server)
        self.db_check(what)
        self.record(section, label, conc, r, dict(db_cpu_ms=d1 - d0, tarn_cpu_ms=s1 - s0, client_cpu_ms=client,
                                                  **extra))

    def measure_floor(self, section, label, conc, shape="tiered", **extra):
        """The floor client at the same concurrency, with the statement shape given (a
        name of SHAPES)."""
        s = self.seconds_for(conc)
        self.drain()
        d0 = cpu_ms(self.db_pids())
        what = "%s %s at %d connections" % (section, label, conc)
        # The floor's workers finish their statements before it reports.
        r, _ = self.client(what, [os.path.join(self.build, "floor"), "--queries", self.queries, "--connections",
                                  str(conc), "--seconds", str(s)] + SHAPES[shape][1],
                           cut_after=s if self.cut_left else None)
        self.drain()
        d1 = cpu_ms(self.db_pids())
        self.db_check(what)
        self.record(section, label, conc, r, dict(db_cpu_ms=d1 - d0, client_cpu_ms=r["client_cpu_ms"], **extra))

    def check_search(self, out, shape="tiered"):
        """The floor's rows for every query (this warms the server's caches too), and a
        check that Tarn answers each query with the same rows."""
        texts = []
        for name, f in (("main", self.queries), ("edge", os.path.join(HERE, "bench", "queries-edge.txt"))):
            r = subprocess.run([os.path.join(self.build, "floor"), "--queries", f, "--check"] + SHAPES[shape][1],
                               capture_output=True, text=True)
            # Status 1 is a failed statement, listed in the output; anything else is the floor's own failure.
            if r.returncode not in (0, 1):
                raise BenchFailed("floor --check failed (status %d): %s" % (r.returncode, r.stderr.strip()[-500:]))
            open("%s.%s" % (out, name), "w").write(r.stdout)
            texts.append(r.stdout)
        open(out, "w").write("".join(texts))
        failed = [l[:200] for l in "".join(texts).splitlines() if "\tFAILED\t" in l]
        if failed:
            note("failed statements: " + " | ".join(failed))
        if self.tarn:
            with contextlib.redirect_stdout(sys.stderr):
                if tool.cmd_compare(out + ".main", 8080) != 0:
                    note("Tarn's rows differ from the floor's (see above)")

    # ---- the parts ---------------------------------------------------------------------
    def secs_for_rows(self, n, big):
        if self.mode != "full":
            return self.secs
        return 5 if n <= 10000 else 10 if n <= 100000 else big

    def run_search(self):
        for n in self.all_sizes():
            say("search on %d rows (MyISAM, the harness's server options)" % n)
            before, self.secs = self.secs, self.secs_for_rows(n, 60)
            self.meta("secs_%d" % n, str(self.secs))
            self.use_table(LOCAL, "bench_myisam_%d" % n)
            self.check_search(os.path.join(self.work, "check-%d.txt" % n))
            concs, labels, rounds = self.concs, ("floor", "/", "/json"), self.rounds
            # The largest index answers slowly: fewer, longer runs.
            if n == BIG_ROWS:
                concs, labels, rounds = [16], ("floor", "/json"), 1
            for c in concs:
                # Side by side, in rounds, so that a change in the machine's other load falls on all.
                for _ in range(rounds):
                    self.measure_floor("search", "floor", c, size=n)
                    if "/" in labels:
                        self.measure_http("search", "/", c, 8080, self.paths["html"], size=n)
                    self.measure_http("search", "/json", c, 8080, self.paths["json"], size=n)
            self.secs = before
        if self.mode == "full" and shutil.which("perf"):
            self.profile()

    def profile(self):
        n = self.sizes[-1]
        say("where the time goes: a profile of Tarn and of the database during /json at 16 connections")
        self.use_table(LOCAL, "bench_myisam_%d" % n)
        load = subprocess.Popen(["wrk", "-t4", "-c16", "-d8s", "-s", os.path.join(HERE, "bench", "cycle.lua"),
                                 "http://127.0.0.1:8080", "--", self.paths["json"]], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(1)
        tops = []
        recs = []
        for name, pid in (("tarn", self.tarn.pid), ("db", self.db_pid(LOCAL))):
            data = os.path.join(self.work, name + ".perf")
            recs.append((name, data, subprocess.Popen(["perf", "record", "-q", "-F", "499", "-o", data, "-p",
                                                       str(pid), "--", "sleep", "5"],
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        for name, data, p in recs:
            p.wait()
            sort, col = ("dso", 1) if name == "tarn" else ("sym", 2)
            rep = subprocess.run(["perf", "report", "-q", "-i", data, "--sort", sort, "--stdio"],
                                 capture_output=True, text=True).stdout
            top = [" ".join((f[0], f[col])) for f in (l.split() for l in rep.splitlines()) if len(f) > col][:8]
            tops.append(", ".join(top))
        load.wait()
        self.meta("note", "Profile of Tarn during /json at 16 connections on %d rows, by library (perf, share of "
                  "Tarn's own CPU samples): %s." % (n, tops[0]))
        self.meta("note", "Profile of the database server during the same load, by function: %s." % tops[1])

    def run_landing(self):
        say("landing page: Tarn against nginx serving coreassets/form.html")
        self.start_nginx()
        try:
            for c in self.concs:
                self.measure_http("landing", "nginx", c, 8081, self.paths["landing"])
                self.measure_http("landing", "tarn", c, 8080, self.paths["landing"])
        finally:
            self.stop_nginx()

    def run_memory(self):
        say("memory with 1 000 idle keep-alive connections")
        self.start_tarn()
        urllib.request.urlopen("http://127.0.0.1:8080/").read()

        def status(key):
            return int(next(l.split()[1] for l in open("/proc/%d/status" % self.tarn.pid) if l.startswith(key)))
        base = status("VmRSS:")
        idle = subprocess.Popen([sys.executable, os.path.join(HERE, "bench", "tool.py"), "idle", "1000", "8080"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = idle.stdout.readline().strip()
        if not ready.startswith("ready"):
            idle.kill()
            raise BenchFailed("the idle connections were not opened: %r" % ready)
        time.sleep(1)
        after, threads = status("VmRSS:"), status("Threads:")
        idle.stdin.close()
        idle.wait()
        per = (after - base) * 1024 // 1000
        self.meta("memory", "Resident memory of build/tarn: %d KiB after one request, %d KiB with 1 000 idle "
                  "keep-alive connections (%s; each made one landing-page request first; %d threads): %.1f KiB a "
                  "connection; target under 64 KiB: %s." % (base, after, ready, threads, per / 1024,
                                                            "met" if per < 65536 else "NOT met"))
        self.start_tarn()

    def deploy_variants(self):
        """name, engine, extra mariadbd options: the settings before the key cache was
        segmented and sized, and the other choices, against the harness's own."""
        bp = "512M" if self.mode != "full" else "1G"
        perconn = ["--thread-handling=one-thread-per-connection"]
        one_lock = ["--key-buffer-size=64M", "--key-cache-segments=0"]
        return [("myisam-harness", "MyISAM", []),
                ("myisam-one-lock", "MyISAM", one_lock),
                ("myisam-perconn", "MyISAM", perconn),
                # The pool runs one statement a group at a time until the stall limit
                # (500 ms) passes, and connections land in groups by their id: two
                # searches in one group wait for each other while other cores idle.
                ("myisam-stall10", "MyISAM", ["--thread-pool-stall-limit=10"]),
                ("myisam-groups64", "MyISAM", ["--thread-pool-size=64"]),
                ("innodb-harness", "InnoDB", []),
                ("innodb-bp" + bp, "InnoDB", ["--innodb-buffer-pool-size=" + bp]),
                ("innodb-perconn", "InnoDB", ["--innodb-buffer-pool-size=" + bp] + perconn)]

    def run_deploy(self):
        before, self.secs = self.secs, self.deploy_secs
        self.meta("deploy_base", "myisam-harness")
        base = None
        rounds = 1 if self.mode != "full" else 2
        variants = self.deploy_variants()
        for name, engine, opts in variants:
            self.meta("variant", ("%s %s" % (name, " ".join(opts))).strip())
        try:
            # In rounds, so that a change in the machine's other load falls on all.
            for _ in range(rounds):
                for order, (name, engine, opts) in enumerate(variants, 1):
                    say("deployment %s: %s %s" % (name, engine, " ".join(opts) or "(harness options)"))
                    self.drain()
                    self.db_up(LOCAL, *opts)
                    self.use_table(LOCAL, "bench_%s_%d" % (engine.lower(), self.deploy_rows))
                    check = os.path.join(self.work, "deploy-%s.txt" % name)
                    self.check_search(check)
                    base = base or check
                    differ, refused = same(base, check)
                    for c in self.deploy_concs:
                        self.measure_http("deploy", name, c, 8080, self.paths["json"], differ=differ,
                                          refused=refused, order=order)
        finally:
            self.db_up(LOCAL, *self.local_options())
            self.secs = before

    def run_fanout(self):
        n = self.fanout_rows
        say("fan-out on %d rows: the local search, then 1, 2 and 4 replicas" % n)
        before, self.secs = self.secs, self.fanout_secs
        self.use_table(LOCAL, "bench_myisam_%d" % n)
        for k in range(1, 5):
            self.db_up(replica(k))
        for m in (0, 1, 2, 4):
            self.set_replicas("".join("%s,%s,%d,%d\n" % (replica(k), self.share_name(n, k, m),
                                                         (k - 1) * n // m + 1, k * n // m) for k in range(1, m + 1)))
            label = "local" if m == 0 else "1 replica" if m == 1 else "%d replicas" % m
            with contextlib.suppress(OSError, ValueError, KeyError):
                page = json.load(urllib.request.urlopen("http://127.0.0.1:8080/json?q=python+tutorial"))
                note("%s: 'python tutorial' gives %d rows" % (label, len(page["results"])))
            for c in self.fanout_concs:
                self.measure_http("fanout", label, c, 8080, self.paths["json"], order=m)
        self.set_replicas("")
        self.failed_statements("the fan-out")
        self.secs = before

    def shard_list(self, rows, m):
        """The replica list of m shares on m servers; the shares are built once and kept,
        like the indexes."""
        path = os.path.join(self.cache, "shards-%d-on-%d.csv" % (rows, m))
        if os.path.exists(path):
            lines = [l.split(",") for l in open(path).read().splitlines() if l]
            if lines and all(self.table_exists(l[0], l[1]) for l in lines):
                return None
        servers = [replica(k) for k in range(1, m + 1)]
        return subprocess.Popen([os.path.join(HERE, "scripts", "shard"), "--source", LOCAL, "--table", "tindex",
                                 "--prefix", "shard_%d_on_%d" % (rows, m), "--out", path, str(m)] + servers,
                                stdout=sys.stderr, stderr=subprocess.PIPE, text=True)

    def run_shards(self):
        before, self.secs = self.secs, self.shard_secs
        for k in range(1, max(SHARD_SERVERS) + 1):
            self.db_up(replica(k))
        try:
            for n in self.shard_rows:
                self.shards_of(n)
        finally:
            self.secs = before

    def shards_of(self, n):
        say("sharded deployment on %d rows: unsharded, then one share on each of %s server processes"
            % (n, " and ".join(map(str, SHARD_SERVERS))))
        self.use_table(LOCAL, "bench_myisam_%d" % n)
        # The shares of the layouts are built side by side, before any is measured.
        t0 = time.time()
        jobs = [(m, self.shard_list(n, m)) for m in SHARD_SERVERS]
        failed = ["%d servers: %s" % (m, p.stderr.read().strip()[-400:]) for m, p in jobs if p and p.wait() != 0]
        if failed:
            raise BenchFailed("building the shares failed: " + "; ".join(failed))
        if any(p for _, p in jobs):
            note("shares built in %.0f s" % (time.time() - t0))
            for addr in self.started:
                self.db_fit(addr)
        # The floor has no statement time limit, so neither has Tarn here.
        for plan in self.shapes:
            self.start_tarn(search_statement_timeout=0, **SHAPES[plan][0])
            big = n >= BIG_ROWS and plan == "plain"
            # Warms the caches, so that the first run pays no more than the later ones.
            if not big:
                self.check_search(os.path.join(self.work, "check-shards-%d-%s.txt" % (n, plan)), plan)
            self.medians_of(n, plan, 1 if big else 3, PLAN_CAP if big else 0)
            if self.a.alone_json and not big:
                self.json_medians_of(n, plan, "unsharded", "")
                for m in SHARD_SERVERS:
                    self.json_medians_of(n, plan, "%d servers" % m,
                                         open(os.path.join(self.cache, "shards-%d-on-%d.csv" % (n, m))).read())
            self.cut_left = big
            for c in self.shard_concs:
                self.measure_floor("shards", "floor %s" % plan, c, shape=plan, size=n, order=0)
                self.measure_http("shards", "unsharded %s" % plan, c, 8080, self.paths["json"], size=n, order=0)
                for m in SHARD_SERVERS:
                    self.set_replicas(open(os.path.join(self.cache, "shards-%d-on-%d.csv" % (n, m))).read())
                    self.measure_http("shards", "%d servers %s" % (m, plan), c, 8080, self.paths["json"], size=n,
                                      order=m)
                    self.set_replicas("")
            self.cut_left = False
            self.failed_statements("the sharded runs")
        self.start_tarn()

    def run_relevance(self):
        """bench/relevance on the documentation's own pages (the judged set names their
        addresses), for the default ranking and the relevance one."""
        if not self.a.judged:
            return
        say("relevance against BM25 on the judged set %s" % self.a.judged)
        self.use_table(LOCAL, "bench_myisam_docs")
        for ranking in ("branches", "relevance"):
            self.start_tarn(ranking=ranking)
            r = subprocess.run([sys.executable, os.path.join(HERE, "bench", "relevance"), "--set", self.a.judged,
                                "--rows", os.path.join(self.cache, "docs.tsv"), "--label", ranking, "--pages", "4"],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise BenchFailed("bench/relevance (%s): %s" % (ranking, (r.stderr or r.stdout).strip()[-500:]))
            print(r.stdout, file=sys.stderr)
            self.meta("relevance", "TARN_RANKING=%s" % ranking)
            for line in r.stdout.splitlines():
                self.meta("relevance", line)
        self.start_tarn()

    def run_templates(self):
        say("templates: ns per render, read and parsed each time against the template cache")
        for f in ("form.html", "results.html"):
            r = subprocess.run([os.path.join(self.build, "template_cache"), os.path.join(HERE, "coreassets", f),
                                "20000"], capture_output=True, text=True)
            if r.returncode != 0:
                raise BenchFailed("template_cache %s: %s" % (f, r.stderr.strip()))
            v = dict(kv.split("=", 1) for kv in r.stdout.split() if "=" in kv)
            note(r.stdout.strip())
            self.meta("note", "Template %s (%s bytes rendered): %.1f us a render when read and parsed every time, "
                      "%.1f us through the template cache (one stat and the kept parse tree), %.1f times as fast."
                      % (f, v["bytes_out"], float(v["uncached_ns"]) / 1000, float(v["cached_ns"]) / 1000,
                         float(v["ratio"])))

    def plan_secs_for_rows(self, n):
        """The plain plan answers in seconds on the largest index."""
        return self.secs if self.mode != "full" else 5 if n <= 10000 else 10 if n <= 100000 else 20

    def median_rounds(self, n, plan):
        """On the largest index a plain statement takes up to minutes, so it runs once
        there, each statement cut at PLAN_CAP seconds."""
        if self.mode != "full":
            return 3
        return 5 if n <= 10000 else 1 if n > 100000 and plan == "plain" else 3

    def medians_of(self, n, shape, rounds, cap):
        """Each query alone, rounds times, on an idle server (floor --medians), with the
        server's statement time limit at cap seconds (0: none); kept for the report."""
        with self.global_setting(LOCAL, "max_statement_time", cap):
            self.drain()
            r = subprocess.run([os.path.join(self.build, "floor"), "--queries", self.all_queries,
                                "--medians", str(rounds)] + SHAPES[shape][1], capture_output=True, text=True)
        if r.returncode != 0 or "MEDIANS " not in r.stdout:
            raise BenchFailed("floor --medians (%s, %d rows): %s" % (shape, n, (r.stderr or r.stdout)[-500:]))
        with open(self.medians, "a") as f:
            for line in r.stdout.splitlines():
                p = line.split("\t")
                if p[0] == "MEDIAN":
                    f.write("\t".join([str(n), shape, str(rounds), str(cap)] + p[1:]) + "\n")
        summary = json.loads(r.stdout.split("MEDIANS ", 1)[1].splitlines()[0])
        note("medians: " + ", ".join("%s=%s" % kv for kv in summary.items()))
        self.meta("medians_note", "%d rows, %s: the %d queries alone, %d times each: medians sum to %.0f ms, the "
                  "median query %.1f ms, the slowest %.0f ms%s." % (
                      n, shape, summary["queries"], rounds, summary["sum_ms"], summary["median_ms"],
                      summary["worst_ms"], " (statements cut at %s s)" % cap if cap else ""))

    def json_medians_of(self, n, shape, layout, res, rounds=3):
        """Each query alone through Tarn's /json on a layout (res: its replica list), rounds
        times one after another, as floor --medians runs them on the index alone; kept
        for the report beside the floor's."""
        self.set_replicas(res)
        self.drain()
        rows = []
        for q in (l.rstrip("\n") for l in open(self.all_queries, encoding="utf-8")):
            if not q:
                continue
            url = "http://127.0.0.1:8080/json?q=" + urllib.parse.quote_plus(q)
            times, found = [], -1
            for _ in range(rounds):
                t0 = time.perf_counter()
                try:
                    page = json.loads(urllib.request.urlopen(url, timeout=120).read())
                    found = len(page.get("results", []))
                except (OSError, ValueError) as e:
                    raise BenchFailed("/json alone (%s, %s, %d rows) for %r: %s" % (shape, layout, n, q, e))
                times.append((time.perf_counter() - t0) * 1000)
            times.sort()
            rows.append((q, times[len(times) // 2], times[-1], found))
        self.set_replicas("")
        with open(self.json_medians, "a") as f:
            for q, median, worst, found in rows:
                f.write("\t".join([str(n), shape, layout, str(rounds), q, "%.2f" % median, "%.2f" % worst,
                                    str(found)]) + "\n")
        medians = sorted(r[1] for r in rows)
        slowest = sorted(rows, key=lambda r: -r[1])[:3]
        text = ("%d rows, %s, %s, Tarn's /json: the %d queries alone, %d times each: medians sum to %.0f ms, "
                "the median query %.1f ms, the slowest %s." % (
                    n, shape, layout, len(rows), rounds, sum(medians), medians[len(medians) // 2],
                    ", ".join("%r %.0f ms" % (r[0], r[1]) for r in slowest)))
        note(text)
        self.meta("medians_note", text)

    def run_plans(self):
        # Twelve runs an index size: one length for every connection count.
        self.long_one = False
        for n in self.all_sizes():
            say("plain against tiered on %d rows" % n)
            before, self.secs = self.secs, self.plan_secs_for_rows(n)
            self.meta("plan_secs_%d" % n, str(self.secs))
            self.use_table(LOCAL, "bench_myisam_%d" % n)
            checks = {}
            for plan in self.shapes:
                # The floor has no statement time limit, so neither has Tarn here.
                self.start_tarn(search_statement_timeout=0, **SHAPES[plan][0])
                # Checking every query at once takes minutes in the plain plan on the largest
                # index; there the differential test vouches for its rows.
                if plan == "tiered" or n != BIG_ROWS:
                    checks[plan] = os.path.join(self.work, "plans-%d-%s.txt" % (n, plan))
                    self.check_search(checks[plan], plan)
                self.medians_of(n, plan, self.median_rounds(n, "plain" if plan == "plain" else "tiered"),
                                PLAN_CAP if n == BIG_ROWS and plan == "plain" else 0)
                self.cut_left = n == BIG_ROWS and plan == "plain"
                try:
                    for c in self.concs:
                        self.measure_floor("plans", "floor " + plan, c, shape=plan, size=n, plan=plan)
                        self.measure_http("plans", "/json " + plan, c, 8080, self.paths["json"], size=n, plan=plan)
                finally:
                    self.cut_left = False
            if "plain" in checks and "tiered" in checks:
                differ, refused = same(checks["plain"], checks["tiered"])
                self.meta("plans_note", "On %d rows, the %d queries of bench/queries.txt and bench/queries-edge.txt: "
                          "%s give other rows in the tiered plan than in the plain one, %s fail only in the tiered "
                          "one." % (n, sum(1 for l in open(self.all_queries) if l.strip()), differ, refused))
            self.secs = before
        self.long_one = True
        self.start_tarn()

    # ---- the run -------------------------------------------------------------------------
    def run(self):
        t0 = time.time()
        self.prepare_data()
        self.db_up(LOCAL, *self.local_options())
        self.start_tarn()
        for part in PARTS:
            if self.wants(part):
                getattr(self, "run_" + part)()
        self.stop_tarn()
        if not self.a.million and self.wants("search"):
            self.meta("note", "The %d-row index is left out of the search part; bench/run --million measures it "
                      "there at 16 connections (the index is built once and kept in $TARN_DB_ROOT)." % BIG_ROWS)
        took = int(time.time() - t0)
        self.meta("note", "The run took %d min %d s." % (took // 60, took % 60))
        self.report()

    def report(self):
        say("results")
        if self.a.write_results:
            out = os.path.join(HERE, "bench")
        else:
            out = os.path.join(self.root, "last")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
        tool.cmd_report(self.results, self.meta_path, out, self.medians)
        shutil.copy(self.results, os.path.join(out, "results.tsv"))
        if not self.a.write_results:
            note("the report is in %s; bench/run --write-results writes it into bench/" % out)

    def close(self):
        self.stop_tarn()
        self.stop_nginx()
        self.db_stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


# The plain plan's statements on the largest index are cut at this many seconds.
PLAN_CAP = 5

NGINX_CONF = """worker_processes {n};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  types {{ text/html html; }}
  server {{
    listen 127.0.0.1:8081 reuseport;
    root {d}/www;
    location = / {{ default_type "text/html; charset=utf-8"; try_files /form.html =404; }}
  }}
}}
"""


def same(a, b):
    """The counts of tool.py same for two floor --check outputs: (differ, refused)."""
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        tool.cmd_same(a, b)
    differ, refused = buf.getvalue().split()
    return differ, refused


def parse(argv):
    p = argparse.ArgumentParser(prog="bench/run", description="Benchmarks of Tarn against their references.")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="short runs on 10 000 rows (a few minutes)")
    mode.add_argument("--validate", action="store_true",
                      help="every part once, in one-second runs on 10 000 rows: that the bench works")
    p.add_argument("--million", action="store_true", help="also measure 1 000 000 rows in search and plans")
    p.add_argument("--shard-rows", type=lambda s: [int(x) for x in s.split(",")],
                   help="index sizes of the sharded deployment (default 100000,1000000; 10000 with --quick)")
    p.add_argument("--only", type=lambda s: s.split(","), default=list(PARTS), help="parts: " + ",".join(PARTS))
    p.add_argument("--newest", action="store_true",
                   help="also measure the tiered plan with the newest ids first (TARN_PLAN=tiered-newest) "
                        "in the plans and shards parts")
    p.add_argument("--relevance", action="store_true",
                   help="also measure the relevance ranking (TARN_RANKING=relevance, floor --ranking relevance) "
                        "in the plans and shards parts")
    p.add_argument("--alone-json", action="store_true",
                   help="in the shards part, also each query alone through Tarn's /json on every layout, three "
                        "times in turn (kept in TARN_DB_ROOT/last-json-medians.tsv)")
    p.add_argument("--judged", metavar="FILE",
                   help="a judged query set: bench/relevance scores both rankings on the documentation's own "
                        "pages (the relevance part)")
    p.add_argument("--write-results", action="store_true",
                   help="write bench/RESULTS.md, bench/results.tsv and bench/throughput.svg (the run of record)")
    a = p.parse_args(argv)
    bad = [x for x in a.only if x not in PARTS]
    if bad or (a.shard_rows and any(n <= 0 for n in a.shard_rows)):
        p.error("unknown part %s" % ",".join(bad) if bad else "--shard-rows takes positive numbers")
    return a


def main(argv):
    a = parse(argv)
    run = Run(a)
    try:
        run.run()
    except BenchFailed as e:
        print("bench: FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        run.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

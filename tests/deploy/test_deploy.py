"""The files of deploy/ and the Debian package, checked by the tools that read them.

Each check runs where its tool is installed (systemd-analyze, nginx, logrotate, dpkg)
and is skipped, saying so, where it is not. TARN_SOURCE_DIR, TARN_BUILD_DIR and
TARN_BINARY come from ctest.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("TARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("TARN_BUILD_DIR", os.path.join(SOURCE, "build"))
BINARY = os.environ.get("TARN_BINARY", os.path.join(BUILD, "tarn"))
DEPLOY = os.path.join(SOURCE, "deploy")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=240, **kw)


def unit_settings(text):
    """The unit's Key=value lines as a list of (section, key, value)."""
    out, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.append((section, key, value))
    return out


class ServiceUnit(unittest.TestCase):
    def setUp(self):
        self.text = read(os.path.join(DEPLOY, "tarn.service"))
        self.settings = unit_settings(self.text)

    def value(self, key):
        values = [v for s, k, v in self.settings if k == key]
        self.assertTrue(values, key + " is not set")
        return values[-1]

    def test_runs_confined_as_its_own_user(self):
        cases = {
            "DynamicUser": "yes",
            "User": "tarn",
            "NoNewPrivileges": "yes",
            "ProtectSystem": "strict",
            "PrivateTmp": "yes",
            "Restart": "on-failure",
            "EnvironmentFile": "/etc/tarn/tarn.env",
            "ExecStart": "/usr/bin/tarn",
            "KillSignal": "SIGTERM",
            "WorkingDirectory": "/usr/share/tarn",
        }
        for key, want in cases.items():
            with self.subTest(key=key):
                self.assertEqual(self.value(key), want)

    def test_stop_waits_longer_than_the_graceful_stop(self):
        env = read(os.path.join(DEPLOY, "tarn.env"))
        m = re.search(r"^#?TARN_STOP_TIMEOUT=(\d+)$", env, re.M)
        self.assertIsNotNone(m)
        self.assertGreater(int(self.value("TimeoutStopSec")), int(m.group(1)))

    def test_systemd_accepts_it(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as d:
            # The unit names the installed binary; verify checks that it is executable.
            unit = os.path.join(d, "tarn.service")
            with open(unit, "w", encoding="utf-8") as f:
                f.write(self.text.replace("ExecStart=/usr/bin/tarn", "ExecStart=" + BINARY))
            r = run(["systemd-analyze", "verify", unit])
            # Unknown or unparsable keys are only warnings: any line about the unit fails.
            complaints = [l for l in (r.stdout + r.stderr).splitlines() if "tarn.service" in l]
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(complaints, [])


class MariadbDropIn(unittest.TestCase):
    """The drop-in that gives the index server its environment."""

    def setUp(self):
        self.text = read(os.path.join(DEPLOY, "mariadb-tarn-malloc.conf"))

    def test_sets_the_arenas_in_the_service_section(self):
        self.assertIn(("Service", "Environment", "MALLOC_ARENA_MAX=2"), unit_settings(self.text))

    def test_systemd_accepts_it(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as d:
            # A stand-in for Debian's unit, with the drop-in where systemd reads it.
            with open(os.path.join(d, "mariadb.service"), "w", encoding="utf-8") as f:
                f.write("[Unit]\nDescription=index server\n[Service]\nExecStart=/bin/true\n")
            os.mkdir(os.path.join(d, "mariadb.service.d"))
            with open(os.path.join(d, "mariadb.service.d", "tarn-malloc.conf"), "w", encoding="utf-8") as f:
                f.write(self.text)
            r = run(["systemd-analyze", "verify", os.path.join(d, "mariadb.service")])
            complaints = [l for l in (r.stdout + r.stderr).splitlines() if "tarn-malloc.conf" in l]
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(complaints, [])


class ExampleSettings(unittest.TestCase):
    def test_names_are_settings_of_the_server(self):
        env = read(os.path.join(DEPLOY, "tarn.env"))
        names = re.findall(r"^#?(TARN_[A-Z_]+)=", env, re.M)
        self.assertIn("TARN_LISTEN", names)
        self.assertIn("TARN_ACCESS_LOG", names)
        config = read(os.path.join(SOURCE, "core", "base", "config.cpp"))
        for name in names:
            with self.subTest(name=name):
                self.assertIn('"' + name + '"', config)


class NginxSite(unittest.TestCase):
    def test_nginx_accepts_it(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not nginx or not shutil.which("openssl"):
            self.skipTest("nginx or openssl is not installed")
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "tarn.pem"), os.path.join(d, "tarn.key")
            r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                     "-subj", "/CN=search.example.org", "-keyout", key, "-out", cert])
            self.assertEqual(r.returncode, 0, r.stderr)
            site = read(os.path.join(DEPLOY, "nginx-tarn.conf"))
            site = site.replace("/etc/ssl/certs/tarn.pem", cert).replace("/etc/ssl/private/tarn.key", key)
            with open(os.path.join(d, "site.conf"), "w", encoding="utf-8") as f:
                f.write(site)
            with open(os.path.join(d, "nginx.conf"), "w", encoding="utf-8") as f:
                f.write("pid %s/nginx.pid;\nerror_log stderr;\nevents {}\nhttp {\n  access_log off;\n"
                        "  include %s/site.conf;\n}\n" % (d, d))
            r = run([nginx, "-t", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", "stderr"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("test is successful", r.stderr)


class LogrotateSnippet(unittest.TestCase):
    def test_logrotate_accepts_it_and_reloads_the_service(self):
        text = read(os.path.join(DEPLOY, "logrotate"))
        self.assertIn("/var/log/tarn/access.log", text)
        self.assertIn("systemctl reload tarn.service", text)
        if not shutil.which("logrotate") and not os.path.exists("/usr/sbin/logrotate"):
            self.skipTest("logrotate is not installed")
        logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
        with tempfile.TemporaryDirectory() as d:
            conf = os.path.join(d, "tarn")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text.replace("/var/log/tarn/", d + "/"))
            with open(os.path.join(d, "access.log"), "w", encoding="utf-8") as f:
                f.write("a line\n")
            r = run([logrotate, "-d", "-s", os.path.join(d, "state"), conf])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("error", (r.stdout + r.stderr).lower())


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb") or not shutil.which("cpack"):
            raise unittest.SkipTest("dpkg-deb or cpack is not installed")
        cls.out = tempfile.mkdtemp(prefix="tarn-package-")
        r = run(["cpack", "-G", "DEB", "-B", cls.out, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
        if r.returncode != 0:
            raise AssertionError("cpack failed: " + r.stdout + r.stderr)
        debs = [f for f in os.listdir(cls.out) if f.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("cpack made %r" % debs)
        cls.deb = os.path.join(cls.out, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def contents(self):
        """The package's entries: path -> (mode text, link target or None)."""
        r = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        entries = {}
        for line in r.stdout.splitlines():
            fields = line.split(None, 5)
            name = fields[5]
            link = None
            if " -> " in name:
                name, link = name.split(" -> ", 1)
            entries[name.lstrip(".")] = (fields[0], fields[1], link)
        return entries

    def test_holds_the_binary_templates_unit_settings_and_schema(self):
        entries = self.contents()
        cases = [
            ("/usr/bin/tarn", "-rwxr-xr-x", None),
            ("/usr/lib/systemd/system/tarn.service", "-rw-r--r--", None),
            ("/usr/share/tarn/schema/tindex.sql", "-rw-r--r--", None),
            ("/usr/share/doc/tarn/examples/tarn.env", "-rw-r--r--", None),
            ("/usr/share/doc/tarn/examples/nginx-tarn.conf", "-rw-r--r--", None),
            # The settings file holds passwords.
            ("/etc/tarn/tarn.env", "-rw-------", None),
            ("/etc/logrotate.d/tarn", "-rw-r--r--", None),
            ("/usr/share/tarn/res.csv", "lrwxrwxrwx", "/etc/tarn/res.csv"),
        ]
        for path, mode, link in cases:
            with self.subTest(path=path):
                self.assertIn(path, entries)
                self.assertEqual(entries[path][0], mode)
                self.assertEqual(entries[path][1], "root/root")
                self.assertEqual(entries[path][2], link)
        # Every template of the source tree, and nothing else under coreassets.
        want = set()
        root = os.path.join(SOURCE, "coreassets")
        for d, _, files in os.walk(root):
            for f in files:
                want.add("/usr/share/tarn/coreassets/" + os.path.relpath(os.path.join(d, f), root))
        got = {p for p, e in entries.items() if p.startswith("/usr/share/tarn/coreassets/") and e[0][0] == "-"}
        self.assertEqual(got, want)

    def test_control_names_the_libraries_and_conffiles(self):
        r = run(["dpkg-deb", "-f", self.deb, "Package", "Depends"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Package: tarn", r.stdout)
        for lib in ("libmariadb3", "libutf8proc2", "libstdc++6"):
            with self.subTest(lib=lib):
                self.assertIn(lib, r.stdout)
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(run(["dpkg-deb", "-e", self.deb, d]).returncode, 0)
            self.assertEqual(read(os.path.join(d, "conffiles")).split(), ["/etc/tarn/tarn.env", "/etc/logrotate.d/tarn"])

    def test_installs_into_a_scratch_root(self):
        with tempfile.TemporaryDirectory() as root:
            admin = os.path.join(root, "var", "lib", "dpkg")
            os.makedirs(os.path.join(admin, "info"))
            os.makedirs(os.path.join(admin, "updates"))
            open(os.path.join(admin, "status"), "w").close()
            # The scratch root has none of the libraries, so only their check is forced.
            args = ["dpkg", "--root=" + root, "--log=/dev/null", "--force-depends", "--force-not-root",
                    "--force-script-chrootless", "-i", self.deb]
            r = run(args)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            for path in ("usr/bin/tarn", "usr/share/tarn/coreassets/results.html", "etc/tarn/tarn.env",
                         "usr/lib/systemd/system/tarn.service"):
                with self.subTest(path=path):
                    self.assertTrue(os.path.isfile(os.path.join(root, path)))
            self.assertEqual(os.stat(os.path.join(root, "etc/tarn/tarn.env")).st_mode & 0o077, 0)
            r = run(["dpkg", "--root=" + root, "-s", "tarn"])
            self.assertIn("Status: install ok installed", r.stdout)
            self.assertIn("/etc/tarn/tarn.env", r.stdout)  # listed among the conffiles
            r = run(["dpkg", "--root=" + root, "--log=/dev/null", "--force-not-root", "--force-script-chrootless",
                     "--purge", "tarn"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/tarn")))


if __name__ == "__main__":
    unittest.main()

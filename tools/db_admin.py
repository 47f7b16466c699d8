"""The admin's way into the servers of scripts/db, shared by scripts/shard and
scripts/index: the client command line, SQL run through it, and quoted identifiers.

The admin user is the OS user, authenticated by the server's Unix socket, so these
reach only the harness's own servers on this machine.
"""

import os
import subprocess

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DB = os.path.join(HERE, "scripts", "db")
DATABASE = "tarn"


class SqlFailed(Exception):
    """The client failed; str() says on which server and why."""


def quoted(name):
    """An identifier as the server reads it; names are validated, this is a second wall."""
    return "`" + name.replace("`", "``") + "`"


def client(server, *args):
    """The command line of the admin's client on `server`, database `tarn`, batch mode."""
    return [DB, "sql", server, DATABASE, "--batch", "--skip-column-names", *args]


def run_sql(server, sql, *args):
    """Runs SQL as the admin user on `server`, with more client arguments; returns
    (output rows as lists of fields, the client's messages). Raises SqlFailed."""
    done = subprocess.run(client(server, *args), input=sql, capture_output=True, text=True)
    if done.returncode != 0:
        raise SqlFailed("on %s: %s" % (server, done.stderr.strip() or "the client failed"))
    return [line.split("\t") for line in done.stdout.split("\n") if line != ""], done.stderr.strip()

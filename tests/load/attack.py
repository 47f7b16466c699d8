#!/usr/bin/env python3
"""Attacks on the server's limits, each beside a probe search, for scripts/reliability.

    tests/load/attack.py PID ATTACK [COUNT]

ATTACK is one of chunk-ext, trailer, big-heads, ratchet, forms, costly, greetless, idle,
stuck-readers, slow-bodies, trickle-greeting, trickle-answer, surprise, abandoned, minor.
The server (pid PID) listens on 127.0.0.1:8080. While the attack runs and for a few
seconds after it, a probe searches every 0.2 s on a connection of its own and the
server's resident memory, threads and descriptors are sampled every 0.1 s. Prints one
line of key=value figures: held=yes when every probe was answered with a results page
within a second (so its p99 is under a second too) and the memory stayed under 256 MiB.
Only 127.0.0.0/8 is a target.
"""
import collections
import errno
import multiprocessing
import os
import select
import socket
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 8080
PROBE = b"GET /?q=harbour HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
RSS_LIMIT_MIB = 256
PROBE_LIMIT_S = 1.0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def entries(pid, which):
    try:
        return len(os.listdir(f"/proc/{pid}/{which}"))
    except OSError:
        return 0


def connect(timeout=10):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    return s


def read_answer(s, limit=1 << 20):
    """Reads one answer (head and Content-Length body); returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < min(length, limit):
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, body


class Watch:
    """The probe and the memory sampler, in threads of their own."""

    def __init__(self, pid):
        self.pid = pid
        self.stop = threading.Event()
        self.probes = 0
        self.failed = 0
        self.failed_as = []  # one note a failed probe: its time, where it went, what came back
        self.worst = 0.0
        self.took = []
        self.rss_max = 0
        self.threads_max = 0
        self.fds_max = 0
        # The probe runs in a process of its own: the attack's hundreds of threads in this
        # one would otherwise make the probe wait for the interpreter, not the server.
        self.probe_stop = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.prober = multiprocessing.Process(target=self.probe, daemon=True)
        self.prober.start()
        self.threads = [threading.Thread(target=self.sample, daemon=True)]
        for t in self.threads:
            t.start()

    def probe(self):
        took_all, failed, why = [], 0, []
        while not self.probe_stop.is_set():
            t0 = time.monotonic()
            ok, connected, answered, what = False, None, None, ""
            try:
                s = connect(timeout=PROBE_LIMIT_S * 5)
                connected = time.monotonic()
                s.sendall(PROBE)
                status, body = read_answer(s)
                answered = time.monotonic()
                s.close()
                ok = status == 200 and b"guide.example" in body
                what = f"status {status}" if status != 200 else "" if ok else "no result"
            except OSError as e:
                what = type(e).__name__
            took = time.monotonic() - t0
            took_all.append(took)
            if not ok or took > PROBE_LIMIT_S:
                failed += 1
                # Where the time went: connecting (the accept queue) or the answer.
                parts = [f"{took:.2f}s"]
                if connected is not None:
                    parts.append(f"connect {connected - t0:.2f}s")
                if answered is not None:
                    parts.append(f"answer {answered - connected:.2f}s")
                why.append(" ".join(parts + ([what] if what else [])))
            time.sleep(0.2)
        self.results.put((took_all, failed, why))

    def sample(self):
        while not self.stop.is_set():
            self.rss_max = max(self.rss_max, rss_kib(self.pid))
            self.threads_max = max(self.threads_max, entries(self.pid, "task"))
            self.fds_max = max(self.fds_max, entries(self.pid, "fd"))
            time.sleep(0.1)

    def quantile(self, q):
        if not self.took:
            return 0.0
        ordered = sorted(self.took)
        return ordered[min(len(ordered) - 1, int(len(ordered) * q))]

    def finish(self, after=3.0):
        time.sleep(after)  # the probe goes on after the attack
        self.stop.set()
        self.probe_stop.set()
        took_all, failed, self.failed_as = self.results.get()
        self.prober.join()
        self.took = took_all
        self.probes = len(took_all)
        self.failed += failed
        self.worst = max(took_all, default=0.0)
        for t in self.threads:
            t.join()


def endless(kind, count):
    """Chunked bodies whose chunk line or trailer never ends; the answers seen."""
    start = b"5;ext=" if kind == "chunk-ext" else b"5\r\nhello\r\n0\r\nX-Trailer: "
    piece = b"x" * 65536
    statuses = []
    for _ in range(count):
        s = connect()
        s.sendall(b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + start)
        sent = 0
        try:
            while sent < (64 << 20):
                s.sendall(piece)
                sent += len(piece)
        except OSError:
            pass
        try:
            s.settimeout(5)
            statuses.append(read_answer(s)[0])
        except OSError:
            statuses.append(0)
        s.close()
    return f"answers={','.join(sorted(set(map(str, statuses))))}"


def big_head():
    return (b"GET /settings HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"p" * ((1 << 20) - 200) + b"\r\n\r\n")


def open_after_big_heads(count, workers=16):
    """count keep-alive connections, each after one answered 1 MiB head; kept open."""
    head = big_head()
    kept, lock, answered = [], threading.Lock(), [0]
    left = [count]

    def work():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                s = connect()
                s.sendall(head)
                status, _ = read_answer(s)
                with lock:
                    kept.append(s)
                    if status == 200:
                        answered[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return kept, answered[0]


def forms(count):
    """count concurrent chunked 10 MiB forms of a&a&...; the answers seen."""
    statuses, lock = [], threading.Lock()
    chunk = b"a&" * 32768
    frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"

    def post():
        try:
            s = connect(timeout=30)
            s.sendall(b"POST /settings HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            try:
                for _ in range((10 << 20) // len(chunk)):
                    s.sendall(frame)
                s.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            status, _ = read_answer(s)
            s.close()
        except OSError:
            status = 0
        with lock:
            statuses.append(status)

    threads = [threading.Thread(target=post) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"answers={','.join(sorted(set(map(str, statuses))))}"


def searches(target, count, seconds):
    """count clients searching target in a loop for seconds; their statuses."""
    statuses, lock = {}, threading.Lock()
    end = time.monotonic() + seconds
    request = b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"

    def run():
        while time.monotonic() < end:
            try:
                s = connect(timeout=60)
                s.sendall(request)
                status, _ = read_answer(s)
                s.close()
            except OSError:
                status = 0
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=run) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return "answers=" + ",".join(f"{k}x{v}" for k, v in sorted(statuses.items()))


def silent_replica(address):
    """A listener on address:3306 that accepts and never writes."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((address, 3306))
    ls.listen(1024)
    held = collections.deque()

    def run():
        while True:
            try:
                held.append(ls.accept()[0])
            except OSError as e:
                if e.errno not in (errno.EMFILE, errno.ENFILE) or not held:
                    return
                # Out of descriptors: the oldest connections go (their clients gave up
                # on them long ago), so the replica stays silent instead of refusing.
                for _ in range(len(held) // 2):
                    held.popleft().close()

    threading.Thread(target=run, daemon=True).start()
    return held


def stuck_readers(count, seconds):
    """count clients with a 4 KiB receive buffer, each pipelining 400 searches and never
    reading; after seconds, when their answers have filled what the sockets hold."""
    burst = b"GET /?q=harbour HTTP/1.1\r\nHost: a\r\n\r\n" * 400
    kept = []
    for _ in range(count):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((HOST, PORT))
            s.setblocking(False)
            try:
                s.send(burst)
            except OSError:
                pass
            kept.append(s)
        except OSError:
            pass
    time.sleep(seconds)
    return kept


def ended_by_server(sockets):
    ended = 0
    for s in sockets:
        try:
            s.send(b"x")
        except BlockingIOError:
            pass
        except OSError:
            ended += 1
    return ended


def slow_bodies(count):
    """count settings forms that announce 60 000 bytes and send one byte every 50 s."""
    kept = []
    for _ in range(count):
        try:
            s = connect()
            s.sendall(b"POST /settings HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: 60000\r\n\r\na")
            kept.append(s)
        except OSError:
            pass
    return kept


def trickling_replica(address, after_statement, interval, upstream="127.0.0.1"):
    """A replica on address:3306 that sends a byte every interval: a made-up greeting, or
    (after_statement) the real server's answers relayed at once until the first statement
    runs, then its answer trickled."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((address, 3306))
    ls.listen(1024)

    def greeting(c):
        text = b"\x0a5.5.5-10.11.0-MariaDB\x00" + b"\x01\x00\x00\x00" + b"abcdefgh\x00" + b"\x00" * 40
        packet = len(text).to_bytes(3, "little") + b"\x00" + text
        try:
            for i in range(len(packet)):
                c.send(packet[i:i + 1])
                time.sleep(interval)
        except OSError:
            pass
        c.close()

    def relay(c):
        try:
            u = socket.create_connection((upstream, 3306))
        except OSError:
            c.close()
            return
        trickling, pending, seen = False, b"", b""
        try:
            while True:
                ready, _, _ = select.select([c, u], [], [], interval if trickling else 1)
                if c in ready:
                    data = c.recv(65536)
                    if not data:
                        break
                    seen += data
                    while len(seen) >= 5 and len(seen) >= 4 + int.from_bytes(seen[:3], "little"):
                        n = int.from_bytes(seen[:3], "little")
                        if seen[3] == 0 and n > 0 and seen[4] == 0x17:
                            trickling = True
                        seen = seen[4 + n:]
                    u.sendall(data)
                if u in ready:
                    data = u.recv(65536)
                    if not data:
                        break
                    pending += data
                if not trickling:
                    c.sendall(pending)
                    pending = b""
                elif pending:
                    c.send(pending[:1])
                    pending = pending[1:]
        except OSError:
            pass
        c.close()
        u.close()

    def run():
        while True:
            try:
                c = ls.accept()[0]
            except OSError:
                return
            threading.Thread(target=relay if after_statement else greeting, args=(c,), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()


def abandoned(count):
    """count costly searches, each closed by its client after a second."""
    request = b"GET /?q=a*+b*+c*+d*+e*+f*+g*+h*+i*+j* HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
    sockets = []
    for _ in range(count):
        try:
            s = connect()
            s.sendall(request)
            sockets.append(s)
        except OSError:
            pass
    time.sleep(1)
    for s in sockets:
        s.close()
    # How long until a costly search of one's own is answered again.
    t0 = time.monotonic()
    try:
        s = connect(timeout=120)
        s.sendall(request)
        read_answer(s)
        s.close()
    except OSError:
        pass
    return f"sent={len(sockets)} next_costly_answered_after_s={time.monotonic() - t0:.2f}"


def minor():
    """A bang of 22 000 escaped bytes, and a request with two Host headers."""
    answers = {}
    for name, request in (("bang", b"GET /?q=!g+" + b"%FF" * 22000 + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
                          ("two_hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n")):
        try:
            s = connect()
            s.sendall(request)
            answers[name] = read_answer(s)[0]
            s.close()
        except OSError:
            answers[name] = 0
    return answers


def main():
    pid, attack = int(sys.argv[1]), sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    before = rss_kib(pid)
    if attack == "ratchet":
        # Without a probe: the figure is the idle memory after each closed burst.
        figures = []
        for _ in range(count or 7):
            kept, _ = open_after_big_heads(1000)
            for s in kept:
                s.close()
            time.sleep(2)
            figures.append(rss_kib(pid) // 1024)
        after = rss_kib(pid)
        held = after // 1024 < RSS_LIMIT_MIB
        print(f"held={'yes' if held else 'no'} rss_before_mib={before // 1024} "
              f"rss_after_bursts_mib={'/'.join(map(str, figures))} rss_after_mib={after // 1024}")
        return 0 if held else 1
    if attack == "stuck-readers":
        # The clients fill every place first; then newcomers must still be served.
        kept = stuck_readers(count or 300, 20)
        watch = Watch(pid)
        time.sleep(8)
        watch.finish(0)
        ended = ended_by_server(kept)
        for s in kept:
            s.close()
        return report(watch, before, f"clients={len(kept)} ended_by_server={ended}")
    watch = Watch(pid)
    time.sleep(0.5)
    extra = ""
    if attack in ("chunk-ext", "trailer"):
        extra = endless(attack, count or 4)
    elif attack == "big-heads":
        kept, answered = open_after_big_heads(count or 3600)
        return hold(watch, before, kept, 3, f"connections={len(kept)} answered={answered}")
    elif attack == "forms":
        extra = forms(count or 24)
    elif attack == "costly":
        extra = "costly_" + searches(b"/?q=a*+b*+c*+d*+e*+f*+g*+h*+i*+j*", count or 40, 20)
    elif attack == "greetless":
        silent_replica("127.0.0.9")
        extra = searches(b"/?q=boat", count or 8, 20)
    elif attack == "slow-bodies":
        kept = slow_bodies(count or 300)
        return hold(watch, before, kept, 10, f"bodies={len(kept)}")
    elif attack == "trickle-greeting":
        trickling_replica("127.0.0.9", False, 1.5)
        extra = searches(b"/?q=boat", count or 30, 20)
    elif attack == "trickle-answer":
        trickling_replica("127.0.0.9", True, 5)
        extra = searches(b"/?q=boat", count or 30, 20)
    elif attack == "surprise":
        extra = "surprise_" + searches(b"/surprise", count or 512, 20)
    elif attack == "abandoned":
        extra = abandoned(count or 1200)
    elif attack == "minor":
        answers = minor()
        watch.finish(0.5)
        extra = " ".join(f"{k}={v}" for k, v in answers.items())
        if answers != {"bang": 303, "two_hosts": 400}:
            watch.failed += 1
        return report(watch, before, extra)
    elif attack == "idle":
        sockets = []
        try:
            for _ in range(count):
                sockets.append(connect())
        except OSError:
            pass
        return hold(watch, before, sockets, 5, f"idle_sockets={len(sockets)}")
    else:
        print(f"unknown attack {attack}", file=sys.stderr)
        return 2
    watch.finish()
    return report(watch, before, extra)


def hold(watch, before, sockets, seconds, extra):
    """Keeps the attack's sockets open while the probe goes on, then closes them."""
    time.sleep(seconds)
    watch.finish()
    for s in sockets:
        s.close()
    return report(watch, before, extra)


def report(watch, before, extra):
    held = watch.failed == 0 and watch.probes > 0 and watch.rss_max // 1024 < RSS_LIMIT_MIB
    print(f"held={'yes' if held else 'no'} probes={watch.probes} probe_failures={watch.failed} "
          f"probe_p50_ms={int(watch.quantile(0.5) * 1000)} probe_p99_ms={int(watch.quantile(0.99) * 1000)} "
          f"probe_worst_ms={int(watch.worst * 1000)} "
          f"rss_before_mib={before // 1024} rss_max_mib={watch.rss_max // 1024} "
          f"threads_max={watch.threads_max} fds_max={watch.fds_max} {extra}"
          + (f" failed_probes=[{'; '.join(watch.failed_as)}]" if watch.failed_as else ""))
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())

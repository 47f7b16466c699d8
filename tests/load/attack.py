#!/usr/bin/env python3
"""Attacks on the server's limits, each beside a probe search, for scripts/reliability.

    tests/load/attack.py PID ATTACK [COUNT]

ATTACK is one of chunk-ext, trailer, big-heads, ratchet, forms, costly, greetless, idle.
The server (pid PID) listens on 127.0.0.1:8080. While the attack runs and for a few
seconds after it, a probe searches every 0.2 s on a connection of its own and the
server's resident memory is sampled every 0.1 s. Prints one line of key=value figures:
held=yes when every probe was answered with a results page within a second and the
memory stayed under 256 MiB. Only 127.0.0.0/8 is a target.
"""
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
        self.worst = 0.0
        self.rss_max = 0
        self.threads = [threading.Thread(target=self.probe, daemon=True),
                        threading.Thread(target=self.sample, daemon=True)]
        for t in self.threads:
            t.start()

    def probe(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            ok = False
            try:
                s = connect(timeout=PROBE_LIMIT_S * 5)
                s.sendall(PROBE)
                status, body = read_answer(s)
                s.close()
                ok = status == 200 and b"guide.example" in body
            except OSError:
                ok = False
            took = time.monotonic() - t0
            self.probes += 1
            self.worst = max(self.worst, took)
            if not ok or took > PROBE_LIMIT_S:
                self.failed += 1
            time.sleep(0.2)

    def sample(self):
        while not self.stop.is_set():
            self.rss_max = max(self.rss_max, rss_kib(self.pid))
            time.sleep(0.1)

    def finish(self, after=3.0):
        time.sleep(after)  # the probe goes on after the attack
        self.stop.set()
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
    held = []

    def run():
        while True:
            try:
                held.append(ls.accept()[0])
            except OSError:
                return

    threading.Thread(target=run, daemon=True).start()
    return held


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
          f"probe_worst_ms={int(watch.worst * 1000)} rss_before_mib={before // 1024} "
          f"rss_max_mib={watch.rss_max // 1024} {extra}")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())

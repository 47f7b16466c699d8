#!/usr/bin/env python3
"""Helpers of bench/run (Python standard library only, except the plot).

    tool.py paths QUERIES ROUTE OUT        the wrk request paths of the queries
    tool.py compare FLOOR_CHECK PORT       Tarn's /json ids against the floor's, per query
    tool.py same CHECK_A CHECK_B           two floor --check outputs give the same rows
    tool.py idle N PORT                    holds N keep-alive connections open
    tool.py report RESULTS META OUTDIR [MEDIANS]  the tables, RESULTS.md figures and the plot
"""

import http.client
import json
import os
import socket
import sys
import time
import urllib.parse


def cmd_paths(queries, route, out):
    with open(queries, encoding="utf-8") as f, open(out, "w", encoding="utf-8") as o:
        for q in f:
            q = q.rstrip("\n")
            if q:
                o.write("%s?q=%s\n" % (route, urllib.parse.quote_plus(q)))
    return 0


def read_check(path):
    """query -> (rows, ids text) from a floor --check output; a failure gives (-1, text)."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 2:
                continue
            q = parts[0]
            if parts[1] == "FAILED":
                out[q] = (-1, parts[2] if len(parts) > 2 else "")
            else:
                out[q] = (int(parts[1]), parts[2] if len(parts) > 2 else "")
    return out


def cmd_compare(check, port):
    """Every query's result ids from Tarn's /json route equal the floor's; the queries
    are asked at once, each on a connection of its own."""
    import threading
    expected = read_check(check)
    problems = []

    def one(q, rows, ids):
        conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
        conn.request("GET", "/json?q=" + urllib.parse.quote_plus(q))
        body = conn.getresponse().read()
        conn.close()
        try:
            got = [r["id"] for r in json.loads(body)["results"]]
        except (ValueError, KeyError, TypeError):
            problems.append("compare: %r: not a results page: %r" % (q, body[:200]))
            return
        want = ids.split(",") if ids and rows > 0 else []
        if got != want:
            problems.append("compare: %r: Tarn %s, floor %s" % (q, got, want))

    threads = [threading.Thread(target=one, args=(q, rows, ids)) for q, (rows, ids) in expected.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for p in problems:
        print(p, file=sys.stderr)
    print("compare: %d queries, %d differ" % (len(expected), len(problems)))
    return 1 if problems else 0


def cmd_same(a, b):
    """Prints two counts for the queries both outputs ran: those whose rows differ
    (a failure where the first found rows counts here), and those that fail in the
    second where the first found no rows (Tarn then shows no rows either way, but
    logs a failed statement)."""
    ra, rb = read_check(a), read_check(b)
    differ = failed = 0
    for q in ra:
        if q not in rb or ra[q] == rb[q]:
            continue
        if rb[q][0] < 0 and ra[q][0] == 0:
            failed += 1
        else:
            differ += 1
        print("same: %r: %s / %s" % (q, ra[q][1][:80] if ra[q][0] < 0 else ra[q][0],
                                     rb[q][1][:80] if rb[q][0] < 0 else rb[q][0]), file=sys.stderr)
    print("%d %d" % (differ, failed))
    return 0


def cmd_idle(n, port):
    """Opens n connections, makes one landing-page request on each and keeps them open,
    idle, until standard input closes."""
    n = int(n)
    socks = []
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", int(port)))
        s.sendall(request)
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    print("ready %d" % len(socks), flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()
    return 0


# ---- the report -------------------------------------------------------------------

def read_results(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) < 9:
                continue
            section, label, conc, req, secs, errs, p50, p99, extra = p[:9]
            r = {"section": section, "label": label, "conc": int(conc), "requests": int(req),
                 "seconds": float(secs), "errors": int(errs), "p50": int(p50) / 1000.0,
                 "p99": int(p99) / 1000.0}
            for kv in extra.split(";"):
                if "=" in kv:
                    k, v = kv.split("=", 1)
                    r[k] = v
            rows.append(r)
    # Rounds of the same measurement add up: requests and CPU over the summed time,
    # the latency percentiles averaged.
    merged = {}
    for r in rows:
        key = (r["section"], r["label"], r["conc"], r.get("size", ""))
        m = merged.get(key)
        rps = r["requests"] / r["seconds"] if r["seconds"] > 0 else 0.0
        if m is None:
            merged[key] = dict(r, rounds=1, each=[rps])
            continue
        m["each"].append(rps)
        m["rounds"] += 1
        for k in ("requests", "errors"):
            m[k] += r[k]
        m["seconds"] += r["seconds"]
        for k in ("p50", "p99"):
            m[k] += (r[k] - m[k]) / m["rounds"]
        for k in ("db_cpu_ms", "tarn_cpu_ms", "client_cpu_ms"):
            if k in m and k in r and m[k] and r[k]:
                m[k] = str(int(m[k]) + int(r[k]))
    rows = list(merged.values())
    for r in rows:
        r["rps"] = r["requests"] / r["seconds"] if r["seconds"] > 0 else 0.0
    return rows


def read_meta(path):
    meta = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    meta.setdefault(k, []).append(v)
    return meta


def fmt_ms(v):
    return "%.1f" % v if v >= 10 else "%.2f" % v


def cpu_ms(r, key):
    """CPU milliseconds per request of one process, or "" when not measured."""
    if key not in r or r["requests"] == 0:
        return ""
    return "%.2f" % (float(r[key]) / r["requests"])


def md_table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(out)


def ratio_text(r, b, target):
    if not b or b["rps"] == 0:
        return "", ""
    ratio = r["rps"] / b["rps"]
    if not target:
        return "%.2f" % ratio, ""
    ok = "yes" if ratio >= target else "NO"
    # Runs that hold few searches for their connections (each run starts with all of
    # them at once and cuts off those still running) give only a rough figure.
    per_run = min(x["requests"] / x["rounds"] for x in (r, b))
    if per_run and r["conc"] / per_run > 0.2:
        ok += " (rough: %d searches a run)" % per_run
    return "%.2f" % ratio, ok


def each_text(r):
    return " / ".join("%.1f" % v for v in r.get("each", [])) if r.get("rounds", 1) > 1 else ""


def search_tables(rows, section, sizes):
    lines = []
    for size in sizes:
        group = [r for r in rows if r["section"] == section and r.get("size", "") == size]
        floors = {r["conc"]: r for r in group if r["label"] == "floor"}
        for r in sorted(group, key=lambda r: (r["conc"], r["label"] != "floor", r["label"])):
            ratio, ok = ("", "") if r["label"] == "floor" else ratio_text(r, floors.get(r["conc"]), 0.9)
            lines.append([size, r["label"], r["conc"], "%.1f" % r["rps"], each_text(r), fmt_ms(r["p50"]),
                          fmt_ms(r["p99"]), r["errors"], ratio, ok, cpu_ms(r, "db_cpu_ms"),
                          cpu_ms(r, "tarn_cpu_ms"), cpu_ms(r, "client_cpu_ms")])
    return md_table(["rows", "what", "conns", "req/s", "each round", "p50 ms", "p99 ms", "errors", "of floor",
                     ">= 0.9", "db cpu ms/req", "tarn cpu ms/req", "client cpu ms/req"], lines)


def plain_table(rows, section, base, target, extra_cols=()):
    group = [r for r in rows if r["section"] == section]
    bases = {(r["conc"], r.get("size", "")): r for r in group if r["label"] == base}
    lines = []
    for r in sorted(group, key=lambda r: (r.get("order", "0").zfill(6), r["conc"], r["label"] != base, r["label"])):
        ratio, ok = ("", "") if r["label"] == base else ratio_text(r, bases.get((r["conc"], r.get("size", ""))), target)
        lines.append([r["label"], r["conc"], "%.1f" % r["rps"], fmt_ms(r["p50"]), fmt_ms(r["p99"]), r["errors"],
                      ratio, ok] + [r.get(c, "") for c in extra_cols])
    header = ["what", "conns", "req/s", "p50 ms", "p99 ms", "errors", "of " + base]
    if target:
        header.append(">= %s" % target)
    else:
        lines = [line[:7] + line[8:] for line in lines]
    return md_table(header + list(extra_cols), lines)


def plans_table(rows, sizes):
    """The plain plan against the tiered one, side by side per size, what and connections."""
    group = [r for r in rows if r["section"] == "plans"]
    by = {(r.get("size", ""), r["label"], r["conc"]): r for r in group}
    lines = []
    for size in sizes:
        for what in ("floor", "/json"):
            for conc in sorted({r["conc"] for r in group if r.get("size", "") == size}):
                p = by.get((size, what + " plain", conc))
                t = by.get((size, what + " tiered", conc))
                if not p and not t:
                    continue
                cell = lambda r, f: f(r) if r else ""
                ratio = "%.1f" % (t["rps"] / p["rps"]) if p and t and p["rps"] > 0 else (
                    "> %.0f" % (t["rps"] * p["seconds"]) if p and t else "")
                lines.append([size, what, conc,
                              cell(p, lambda r: "%.2f" % r["rps"]), cell(p, lambda r: r["requests"]),
                              cell(t, lambda r: "%.1f" % r["rps"]), ratio,
                              cell(p, lambda r: fmt_ms(r["p50"])), cell(t, lambda r: fmt_ms(r["p50"])),
                              cell(p, lambda r: fmt_ms(r["p99"])), cell(t, lambda r: fmt_ms(r["p99"])),
                              "%s / %s" % (cell(p, lambda r: r["errors"]), cell(t, lambda r: r["errors"])),
                              cell(p, lambda r: cpu_ms(r, "db_cpu_ms")), cell(t, lambda r: cpu_ms(r, "db_cpu_ms"))])
    return md_table(["rows", "what", "conns", "plain req/s", "plain searches", "tiered req/s", "tiered / plain",
                     "plain p50 ms", "tiered p50 ms", "plain p99 ms", "tiered p99 ms", "errors plain / tiered",
                     "plain db cpu ms/req", "tiered db cpu ms/req"], lines)


def read_medians(path):
    """(size, plan, query) -> dict from the rows bench/run keeps of floor --medians."""
    out = {}
    if not path or not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            p = line.rstrip("\n").split("\t")
            if len(p) < 8:
                continue
            size, plan, rounds, cap, q, median, worst, nrows = p[:8]
            out[(size, plan, q)] = {"rounds": int(rounds), "cap": float(cap), "median": float(median),
                                    "worst": float(worst), "rows": int(nrows), "error": p[8] if len(p) > 8 else ""}
    return out


def medians_tables(med):
    """Per size: each query alone, plain against tiered, and the sums."""
    parts = []
    for size in sorted({k[0] for k in med}, key=int):
        queries = []
        for (s, plan, q) in med:
            if s == size and q not in queries:
                queries.append(q)
        lines = []
        sums = {"plain": 0.0, "tiered": 0.0}
        cut = 0
        for q in queries:
            p, t = med.get((size, "plain", q)), med.get((size, "tiered", q))

            def was_cut(r):
                # The server's time limit ends a statement at the cap, whether the
                # client sees it as a failure or as the end of the rows.
                return r["cap"] > 0 and (r["rows"] < 0 or r["median"] >= r["cap"] * 1000)

            def ms(r, k):
                if not r:
                    return ""
                if was_cut(r):
                    return "> %s (cut)" % fmt_ms(r["cap"] * 1000)
                return fmt_ms(r[k]) + (" (failed)" if r["rows"] < 0 else "")
            for plan, r in (("plain", p), ("tiered", t)):
                if r:
                    sums[plan] += r["median"]
            if p and was_cut(p):
                cut += 1
            ratio = ""
            if p and t and t["median"] > 0:
                ratio = ("> " if was_cut(p) else "") + "%.1f" % (p["median"] / t["median"])
            label = q.replace("|", "\\|")
            lines.append(["`%s`" % label if q.strip() else repr(q), ms(p, "median"), ms(p, "worst"),
                          ms(t, "median"), ms(t, "worst"), ratio, t["rows"] if t else (p["rows"] if p else "")])
        lines.sort(key=lambda l: -(med.get((size, "plain", _unlabel(l[0])), {}).get("median", 0)))
        rounds = {plan: max((r["rounds"] for (s, pl, _), r in med.items() if s == size and pl == plan), default=0)
                  for plan in ("plain", "tiered")}
        total = ("> " if cut else "") + ("%.1f" % (sums["plain"] / sums["tiered"]) if sums["tiered"] else "")
        lines.append(["**sum**", fmt_ms(sums["plain"]), "", fmt_ms(sums["tiered"]), "", total, ""])
        ratios = sorted(float(l[5].lstrip("> ")) for l in lines[:-1] if l[5])
        if ratios:
            lines.append(["**median ratio**", "", "", "", "", "%.1f" % ratios[len(ratios) // 2], ""])
        worst = {plan: max((r["worst"] for (s, pl, _), r in med.items() if s == size and pl == plan), default=0)
                 for plan in ("plain", "tiered")}
        parts.append("")
        parts.append("%s rows: each of the %d queries run alone, %d times in the plain plan and %d times in the "
                     "tiered one, one after another on an idle server; the median and the worst of its runs, in ms. "
                     "Slowest in the plain plan first. Worst of all: plain %s ms, tiered %s ms.%s"
                     % (size, len(queries), rounds["plain"], rounds["tiered"], fmt_ms(worst["plain"]),
                        fmt_ms(worst["tiered"]),
                        (" %d plain statements were cut at the server's `max_statement_time` of %s s, so their "
                         "figures and the sum are lower bounds." % (cut, max(r["cap"] for r in med.values())))
                        if cut else ""))
        parts.append("")
        parts.append(md_table(["query", "plain median", "plain worst", "tiered median", "tiered worst",
                               "plain / tiered", "rows"], lines))
    return "\n".join(parts)


def _unlabel(cell):
    if cell.startswith("`") and cell.endswith("`"):
        return cell[1:-1].replace("\\|", "|")
    return cell


def plot(rows, png):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report: no matplotlib, no plot", file=sys.stderr)
        return False
    if any(r["section"] == "plans" for r in rows):
        return plot_plans(rows, png, plt)
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4.2))
    search = [r for r in rows if r["section"] == "search"]
    if not search:
        return False
    # The left panel shows the largest index measured at every connection count.
    concs_of = {}
    for r in search:
        concs_of.setdefault(int(r["size"]), set()).add(r["conc"])
    widest = max(len(c) for c in concs_of.values())
    main_size = max(n for n, c in concs_of.items() if len(c) == widest)
    for label, style in (("floor", "k--o"), ("/", "b-s"), ("/json", "g-^")):
        pts = sorted((r["conc"], r["rps"]) for r in search if r["label"] == label and int(r["size"]) == main_size)
        if pts:
            a1.plot([p[0] for p in pts], [p[1] for p in pts], style, label=label)
    a1.set_xscale("log", base=2)
    a1.set_xticks([1, 16, 64])
    a1.set_xticklabels(["1", "16", "64"])
    a1.set_xlabel("concurrent connections")
    a1.set_ylabel("searches per second")
    a1.set_title("search, %d rows" % main_size)
    a1.grid(True, alpha=0.3)
    a1.legend()
    concs = sorted({r["conc"] for r in search})
    colors = {1: "tab:orange", 16: "tab:blue", 64: "tab:green"}
    for c in concs:
        for label, style in (("floor", "--"), ("/json", "-")):
            pts = sorted((int(r["size"]), r["rps"]) for r in search if r["label"] == label and r["conc"] == c)
            if pts:
                a2.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o",
                        color=colors.get(c), label="%s, %d conns" % (label, c))
    a2.set_xscale("log")
    a2.set_yscale("log")
    from matplotlib.ticker import ScalarFormatter, NullFormatter
    a2.yaxis.set_major_formatter(ScalarFormatter())
    a2.yaxis.set_minor_formatter(NullFormatter())
    a2.set_xlabel("rows in the index")
    a2.set_ylabel("searches per second")
    a2.set_title("search cost against index size")
    a2.grid(True, alpha=0.3, which="both")
    a2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    return True


def plot_plans(rows, png, plt):
    """Left: throughput against connections on each size, plain and tiered; right:
    throughput against the index size at 16 connections."""
    plans = [r for r in rows if r["section"] == "plans"]
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(12, 4.6))
    sizes = sorted({int(r["size"]) for r in plans})
    colors = ["tab:orange", "tab:blue", "tab:green", "tab:red"]
    for i, size in enumerate(sizes):
        for label, style in (("floor tiered", "-o"), ("floor plain", ":o"), ("/json tiered", "-^"), ("/json plain", ":^")):
            pts = sorted((r["conc"], r["rps"]) for r in plans if r["label"] == label and int(r["size"]) == size)
            if pts:
                a1.plot([p[0] for p in pts], [max(p[1], 0.01) for p in pts], style, color=colors[i % 4],
                        label="%s, %d rows" % (label, size))
    a1.set_xscale("log", base=2)
    a1.set_yscale("log")
    a1.set_xticks([1, 16, 64])
    a1.set_xticklabels(["1", "16", "64"])
    a1.set_xlabel("concurrent connections")
    a1.set_ylabel("searches per second")
    a1.set_title("plain (dotted) against tiered (solid)")
    a1.grid(True, alpha=0.3, which="both")
    a1.legend(fontsize=6, ncol=2)
    for label, style in (("floor tiered", "k-o"), ("floor plain", "k:o"), ("/json tiered", "g-^"), ("/json plain", "g:^")):
        pts = sorted((int(r["size"]), r["rps"]) for r in plans if r["label"] == label and r["conc"] == 16)
        if pts:
            a2.plot([p[0] for p in pts], [max(p[1], 0.01) for p in pts], style, label=label)
    shards = [r for r in rows if r["section"] == "shards" and r["conc"] == 16]
    if shards:
        best = max(shards, key=lambda r: r["rps"])
        a2.plot([int(meta_shard_rows[0])] if meta_shard_rows else [], [best["rps"]] if meta_shard_rows else [],
                "r*", markersize=12, label="/json, best sharded (%s)" % best["label"])
    a2.set_xscale("log")
    a2.set_yscale("log")
    from matplotlib.ticker import ScalarFormatter, NullFormatter
    for a in (a1, a2):
        a.yaxis.set_major_formatter(ScalarFormatter())
        a.yaxis.set_minor_formatter(NullFormatter())
    a2.set_xlabel("rows in the index")
    a2.set_ylabel("searches per second at 16 connections")
    a2.set_title("search cost against index size")
    a2.grid(True, alpha=0.3, which="both")
    a2.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    return True


meta_shard_rows = []


def cmd_report(results, metafile, outdir, medians=""):
    rows = read_results(results)
    meta = read_meta(metafile)
    first = lambda k, d="": meta.get(k, [d])[0]
    meta_shard_rows[:] = meta.get("shard_rows", [])[:1]
    sizes = sorted({r.get("size", "") for r in rows if r["section"] == "search"}, key=lambda s: int(s or 0))
    parts = []
    lengths = ", ".join("%s s on %s rows" % (v[0], k[5:]) for k, v in sorted(meta.items(), key=lambda kv: int(kv[0][5:]) if kv[0][5:].isdigit() else 0)
                        if k.startswith("secs_"))
    if not sizes:
        parts.append("Run of %s on %s: %s cores (`nproc`), %s, mode %s. Each figure is one run; requests still "
                     "running when a run ends are not counted, and the next run starts once the database is idle."
                     % (first("date"), first("host"), first("nproc"), first("cpu"), first("mode")))
    else:
        parts.append("Run of %s on %s: %s cores (`nproc`), %s, mode %s. Each search figure adds up %s wrk "
                     "(or floor) runs (%s; twice that at 1 connection), taken in turn with the others of its "
                     "connection count, over the %s queries of `bench/queries.txt`, cycled; the other figures are "
                     "one run each. Requests still running when a run ends are not counted, and the next run "
                     "starts once the database is idle."
                     % (first("date"), first("host"), first("nproc"), first("cpu"), first("mode"),
                        first("rounds", "1"), lengths or first("seconds") + " s", first("queries")))
    floor_text = ("`floor` is `bench/floor.cpp`: per search it connects, pings, runs Tarn's own statement "
                  "(prepared, values bound) and reads every row, nothing else. CPU per request is the "
                  "server processes' user+system time over the run divided by the requests (client = wrk "
                  "or the floor program). The percentiles are wrk's, which adds samples for the requests a "
                  "steady client would have sent while a slow one ran; the floor computes its own the same "
                  "way.")
    if sizes:
        parts.append("")
        parts.append("### Search: Tarn against the database floor")
        parts.append("")
        parts.append(floor_text)
        parts.append("")
        parts.append(search_tables(rows, "search", sizes))
    for note in meta.get("search_note", []):
        parts.append("")
        parts.append(note)
    plan_sizes = sorted({r.get("size", "") for r in rows if r["section"] == "plans"}, key=lambda s: int(s or 0))
    med = read_medians(medians)
    if plan_sizes or med:
        lengths = ", ".join("%s s on %s rows" % (v[0], k[10:]) for k, v in sorted(
            meta.items(), key=lambda kv: int(kv[0][10:]) if kv[0][10:].isdigit() else 0) if k.startswith("plan_secs_"))
        parts.append("")
        parts.append("### The plain statement against the tiered one")
        parts.append("")
        parts.append("The same queries of `bench/queries.txt`, cycled, in the two statement shapes: the floor with "
                     "`--plan plain|tiered`, Tarn's `/json` started with `TARN_PLAN=plain|tiered` (and "
                     "`TARN_SEARCH_STATEMENT_TIMEOUT=0`, since the floor has no limit either). One run each (%s, "
                     "at every connection count). %s On the largest index the plain statements still running "
                     "when a run's window closes are ended (`KILL QUERY`) instead of waited for; they are not "
                     "counted either way, so a plain run there holds only the few searches that ended inside it "
                     "(`plain searches`), and where none did, `tiered / plain` is a lower bound."
                     % (lengths, floor_text))
        parts.append("")
        parts.append(plans_table(rows, plan_sizes))
        for note in meta.get("plans_note", []):
            parts.append("")
            parts.append(note)
        if med:
            parts.append("")
            parts.append("#### Each query alone (`floor --medians`), `bench/queries.txt` and `bench/queries-edge.txt`")
            parts.append(medians_tables(med))
    if any(r["section"] == "landing" for r in rows):
        parts.append("")
        parts.append("### Landing page: Tarn against nginx serving the same file")
        parts.append("")
        parts.append(plain_table(rows, "landing", "nginx", 0.9))
    if any(r["section"] == "deploy" for r in rows):
        parts.append("")
        parts.append("### Deployment: engines and server settings, %s rows, Tarn `/json`" % first("deploy_rows"))
        parts.append("")
        for v in meta.get("variant", []):
            name, _, opts = v.partition(" ")
            parts.append("- `%s`: `%s`" % (name, opts or "(the harness's options only)"))
        parts.append("")
        parts.append("`differ` counts the queries of `bench/queries.txt` plus `bench/queries-edge.txt` whose "
                     "rows (ids, in order) differ from the first variant's; `refused` those whose statement "
                     "the server refuses where the first variant found no rows (Tarn then logs a failed "
                     "statement and shows no rows, as it would have anyway).")
        parts.append("")
        parts.append(plain_table(rows, "deploy", first("deploy_base", "myisam-harness"), 0, ("differ", "refused")))
    if any(r["section"] == "fanout" for r in rows):
        parts.append("")
        parts.append("### Fan-out: replicas on loopback addresses against the local search, %s rows in all, "
                     "Tarn `/json`" % first("fanout_rows"))
        parts.append("")
        parts.append(plain_table(rows, "fanout", "local", 0))
    if any(r["section"] == "shards" for r in rows):
        parts.append("")
        parts.append("### Sharded deployment: the index split by scripts/shard, %s rows in all, Tarn `/json`"
                     % first("shard_rows"))
        parts.append("")
        parts.append("`N on one server`: N share tables on the local server (127.0.0.1), searched side by side; "
                     "`4 on 4 servers`: one share on each of 127.0.0.2 to 127.0.0.5. The local `tindex` stays "
                     "whole and fetches the rows. Each share gives its best 12 / N rows of a page, so the pages "
                     "differ from the unsharded ones where a query's matches crowd into one share.")
        parts.append("")
        parts.append(plain_table(rows, "shards", "unsharded", 0))
    for m in meta.get("memory", []):
        parts.append("")
        parts.append("### Memory")
        parts.append("")
        parts.append(m)
    for note in meta.get("note", []):
        parts.append("")
        parts.append(note)
    text = "\n".join(parts) + "\n"
    png = os.path.join(outdir, "throughput.png")
    if plot(rows, png):
        text += "\n![throughput](throughput.png)\n"
    md = os.path.join(outdir, "RESULTS.md")
    begin, end = "<!-- figures:begin (written by bench/run) -->", "<!-- figures:end -->"
    old = open(md, encoding="utf-8").read() if os.path.exists(md) else "# Benchmark results\n\n%s\n%s\n" % (begin, end)
    if begin not in old or end not in old:
        old = old.rstrip("\n") + "\n\n%s\n%s\n" % (begin, end)
    head, _, rest = old.partition(begin)
    _, _, tail = rest.partition(end)
    with open(md, "w", encoding="utf-8") as f:
        f.write(head + begin + "\n" + text + end + tail)
    print(text)
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = argv[1], argv[2:]
    table = {"paths": cmd_paths, "compare": cmd_compare, "same": cmd_same, "idle": cmd_idle,
             "report": cmd_report}
    if cmd not in table:
        print(__doc__, file=sys.stderr)
        return 2
    return table[cmd](*args)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

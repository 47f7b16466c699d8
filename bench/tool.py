#!/usr/bin/env python3
"""Helpers of bench/driver.py (Python standard library only).

    tool.py paths QUERIES ROUTE OUT        the wrk request paths of the queries
    tool.py compare FLOOR_CHECK PORT       Tarn's /json ids against the floor's, per query
    tool.py same CHECK_A CHECK_B           two floor --check outputs give the same rows
    tool.py idle N PORT                    holds N keep-alive connections open
    tool.py report RESULTS META OUTDIR [MEDIANS]  the tables, RESULTS.md figures and the SVG plot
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


def shards_table(rows):
    group = [r for r in rows if r["section"] == "shards"]
    by = {(r.get("size", ""), r["label"], r["conc"]): r for r in group}
    lines = []
    for size in sorted({r.get("size", "") for r in group}, key=lambda s: int(s or 0)):
        for plan in ("tiered", "plain", "tiered-newest", "relevance"):
            for conc in sorted({r["conc"] for r in group if r.get("size", "") == size}):
                base = by.get((size, "unsharded " + plan, conc))
                for r in sorted((r for r in group if r.get("size", "") == size and r["conc"] == conc and
                                 r["label"].endswith(" " + plan)), key=lambda r: int(r.get("order", "0"))):
                    what = r["label"][:-len(plan) - 1]
                    plain = by.get((size, what + " plain", conc)) if plan != "plain" else None
                    lines.append([size, plan, what, conc, "%.1f" % r["rps"], fmt_ms(r["p50"]), fmt_ms(r["p99"]),
                                  r["errors"], ratio_text(r, base, 0)[0] if not what.startswith("floor") else "",
                                  ratio_text(r, plain, 0)[0] if plain else "", cpu_ms(r, "db_cpu_ms")])
    return md_table(["rows", "plan", "what", "conns", "req/s", "p50 ms", "p99 ms", "errors", "of unsharded",
                     "of plain", "db cpu ms/req"], lines)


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


def plot(rows, path):
    """Writes the throughput plot as SVG (no plotting library): searches a second
    against connections, one line per measured thing and index size, of the sharded
    part when it ran, else the plans part, else the search part; both axes logarithmic.
    Returns whether there was anything to plot."""
    import math
    section = next((s for s in ("shards", "plans", "search") if any(r["section"] == s for r in rows)), None)
    if section is None:
        return False
    lines = {}
    for r in rows:
        if r["section"] == section and r["rps"] > 0:
            lines.setdefault("%s, %s rows" % (r["label"], r.get("size", "")), []).append((r["conc"], r["rps"]))
    if not lines:
        return False
    concs = sorted({c for pts in lines.values() for c, _ in pts})
    lo = math.floor(math.log10(min(v for pts in lines.values() for _, v in pts)))
    hi = math.ceil(math.log10(max(v for pts in lines.values() for _, v in pts)))
    hi = max(hi, lo + 1)
    w, h, left, top, plot_w, plot_h = 980, 520, 70, 40, 560, 420

    def x(c):
        if len(concs) == 1:
            return left + plot_w / 2
        return left + plot_w * (math.log(c) - math.log(concs[0])) / (math.log(concs[-1]) - math.log(concs[0]))

    def y(v):
        return top + plot_h * (hi - math.log10(v)) / (hi - lo)
    colors = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
              "#bcbd22", "#17becf"]
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (w, h), '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="15">%s: searches a second against connections</text>' % (left, section)]
    for e in range(lo, hi + 1):
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, left + plot_w, y(10 ** e), y(10 ** e)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>' % (left - 6, y(10 ** e) + 4, 10 ** e))
    for c in concs:
        out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#ddd"/>' % (x(c), x(c), top, top + plot_h))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (x(c), top + plot_h + 16, c))
    out.append('<text x="%d" y="%d" text-anchor="middle">concurrent connections</text>'
               % (left + plot_w / 2, top + plot_h + 34))
    for i, (name, pts) in enumerate(sorted(lines.items())):
        color = colors[i % len(colors)]
        dash = ' stroke-dasharray="5,4"' if "plain" in name else ""
        pts.sort()
        out.append('<polyline fill="none" stroke="%s" stroke-width="2"%s points="%s"/>'
                   % (color, dash, " ".join("%.1f,%.1f" % (x(c), y(v)) for c, v in pts)))
        out += ['<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x(c), y(v), color) for c, v in pts]
        ly = top + 14 * i
        out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"%s/>'
                   % (left + plot_w + 20, left + plot_w + 44, ly, ly, color, dash))
        label = name.replace("&", "&amp;").replace("<", "&lt;")
        out.append('<text x="%d" y="%d">%s</text>' % (left + plot_w + 50, ly + 4, label))
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    return True


def cmd_report(results, metafile, outdir, medians=""):
    rows = read_results(results)
    meta = read_meta(metafile)
    first = lambda k, d="": meta.get(k, [d])[0]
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
        if plan_sizes:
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
        parts.append("### The deployment: unsharded, and one share on each of 4 or 8 server processes")
        parts.append("")
        parts.append("Per index size and statement plan: the database floor and Tarn's `/json` on the unsharded "
                     "index, then `/json` with the index split by scripts/shard into N shares, one on each of the "
                     "servers 127.0.0.2 upwards (`N servers`), all on this machine with the harness's server "
                     "settings. The local `tindex` stays whole and fetches the rows. Each share gives its best "
                     "12 / N rows of a page, so the pages differ from the unsharded ones where a query's matches "
                     "crowd into one share. `of unsharded` is the req/s against `/json` unsharded in the same plan; "
                     "`of plain` against the same layout in the plain plan.")
        parts.append("")
        parts.append(shards_table(rows))
    if meta.get("relevance"):
        parts.append("")
        parts.append("### Relevance against BM25 (bench/relevance)")
        parts.append("")
        parts.append("```")
        parts += meta["relevance"]
        parts.append("```")
    for note in meta.get("medians_note", []):
        parts.append("")
        parts.append(note)
    for m in meta.get("memory", []):
        parts.append("")
        parts.append("### Memory")
        parts.append("")
        parts.append(m)
    for note in meta.get("note", []):
        parts.append("")
        parts.append(note)
    text = "\n".join(parts) + "\n"
    if plot(rows, os.path.join(outdir, "throughput.svg")):
        text += "\n![throughput](throughput.svg)\n"
    md = os.path.join(outdir, "RESULTS.md")
    begin, end = "<!-- figures:begin (written by bench/run --write-results) -->", "<!-- figures:end -->"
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

"""Prints the one table of `make bench` from the results of bench/run.

Every row pairs a figure of ours with a reference measured in the same run:
  - micro rows come from Google Benchmark's JSON (benchmark names are
    "ROW|ours|WHAT" and "ROW|ref|WHAT", see bench/bench.h), the median of
    the repetitions;
  - HTTP rows come from a tab-separated file of "ROW, SIDE, WHAT, figures"
    lines, the figures being tk_loadgen's key=value line.
The ratio is ours divided by the reference: of throughput for MB/s and
req/s rows (higher is better), of time for time rows (lower is better).
"""
import json
import re
import sys

# Targets by row prefix: (kind, bound). kind "speed" wants ratio >= bound,
# "time" wants ratio <= bound, "time<" wants ratio < bound.
TARGETS = [
    ("Base64encode", ("speed", 1.0)),
    ("Base64decode", ("speed", 1.0)),
    ("md5", ("speed", 0.8)),
    ("decodeString", ("speed", 1.0)),
    # Every WebSocket text goes through it: no slower than the decoder a
    # script would otherwise reach for.
    ("utf8_check", ("speed", 1.0)),
    ("std.utf8_check", ("speed", 1.0)),
    ("JSON.decode", ("speed", 1.0)),
    ("JSON.encode", ("speed", 1.0)),
    # Keeping connections is worth it only while it is faster than opening.
    ("sql.open", ("time<", 1.0)),
    # A request from the thread's image with a kept chunk, against building
    # a state and compiling the script (the bare cycle, this row's reference).
    ("handler hello", ("time", 0.25)),
    # Three times as many requests as a fresh state with every file compiled.
    ("handler three helpers", ("time", 1 / 3)),
]


# Rows whose reference is measured once, for another row.
SHARED_REFS = {
    "bare cycle with the arena": "handler hello",
    "fresh state per request, hello": "handler hello",
}


def target_for(row):
    for prefix, t in TARGETS:
        if row.startswith(prefix):
            return t
    return None


def target_text(t, ratio):
    if t is None or ratio is None:
        return ""
    kind, bound = t
    if kind == "speed":
        ok, text = ratio >= bound, f">= {bound:.2f}"
    elif kind == "time":
        ok, text = ratio <= bound, f"<= {bound:.2f}"
    else:
        ok, text = ratio < bound, f"< {bound:.2f}"
    return f"{text} {'met' if ok else 'MISSED'}"


def human_rate(bytes_per_second):
    mb = bytes_per_second / 1e6
    return f"{mb:,.0f} MB/s" if mb >= 100 else f"{mb:,.1f} MB/s"


def human_time(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:,.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:,.2f} us"
    return f"{seconds * 1e9:,.1f} ns"


UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def micro_rows(path):
    """{row: {side: (what, value, kind, text) or (what, None, error)}} in order."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    order = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        parts = name.split("|")
        if len(parts) != 3:
            continue
        row, side, what = parts
        what = re.sub(r"/repeats:\d+$", "", what)
        entry = rows.setdefault(row, {})
        # Repetitions run interleaved; the table keeps the registration order.
        order[row] = min(order.get(row, 1 << 30), b.get("family_index", 0))
        if b.get("error_occurred"):
            entry[side] = (what, None, "error", b.get("error_message", "error"))
        elif "bytes_per_second" in b:
            v = b["bytes_per_second"]
            entry[side] = (what, v, "speed", human_rate(v))
        else:
            v = b["real_time"] * UNIT[b.get("time_unit", "ns")]
            entry[side] = (what, v, "time", human_time(v))
    for row, ref_row in SHARED_REFS.items():
        if row in rows and "ref" not in rows[row] and "ref" in rows.get(ref_row, {}):
            rows[row]["ref"] = rows[ref_row]["ref"]
    return dict(sorted(rows.items(), key=lambda kv: order[kv[0]]))


def parse_figures(text):
    out = {}
    for item in text.split():
        if "=" in item:
            k, v = item.split("=", 1)
            out[k] = v
    return out


def merge(a, b):
    """Two measurements of one figure: requests/s over their whole time, the
    worse of the two p99 latencies, failures added up."""
    ok_a, ok_b = int(a["ok"]), int(b["ok"])
    secs = ok_a / max(float(a["rps"]), 1e-9) + ok_b / max(float(b["rps"]), 1e-9)
    out = dict(b)
    out["ok"] = str(ok_a + ok_b)
    out["rps"] = str((ok_a + ok_b) / secs) if secs > 0 else "0"
    out["p99_ms"] = str(max(float(a["p99_ms"]), float(b["p99_ms"])))
    for k in ("bad", "errors"):
        out[k] = str(int(a.get(k, 0)) + int(b.get(k, 0)))
    return out


def http_rows(path):
    rows = {}
    try:
        f = open(path)
    except OSError:
        return rows
    with f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4:
                continue
            row, side, what, figures = parts
            fig = parse_figures(figures)
            entry = rows.setdefault(row, {})
            if "rps" not in fig:
                if side not in entry:
                    entry[side] = (what, None, "error", figures or "no result")
                continue
            prev = entry.get(side)
            if prev and prev[1] is not None and len(prev) == 5:
                fig = merge(prev[4], fig)
            rps = float(fig["rps"])
            failed = int(fig.get("bad", 0)) + int(fig.get("errors", 0))
            text = f"{rps:,.0f} req/s, p99 {float(fig['p99_ms']):.2f} ms"
            if failed:
                text += f", {failed} failed"
            entry[side] = (what, rps, "speed", text, fig)
    # A wire-pattern row compares with the plain responder's hello figure.
    for row, entry in rows.items():
        if "ref" in entry:
            continue
        if row.startswith("wire: "):
            conns = row.rsplit(", ", 1)[1]
            ref = rows.get(f"HTTP hello, {conns}", {}).get("ref")
        else:
            ref = None
        if ref:
            entry["ref"] = ref
    return rows


def http_target(row, ours):
    if not row.startswith("HTTP ") or "64 connections" not in row or ours is None or len(ours) < 5:
        return ""
    p99 = float(ours[4]["p99_ms"])
    return f"p99 < 10 ms {'met' if p99 < 10 else 'MISSED'}"


def cell(side):
    if side is None:
        return "", "not built"
    what, value, kind, text = side[:4]
    if value is None:
        return what, f"failed: {text}"
    return what, text


def main():
    micro_path, http_path, header = sys.argv[1], sys.argv[2], sys.argv[3:]
    lines = []
    for h in header:
        lines.append(h)
    lines.append("")
    lines.append("| Benchmark | Ours | Figure | Reference | Figure | Ratio | Target |")
    lines.append("|---|---|---|---|---|---|---|")
    for source, is_http in ((micro_rows(micro_path), False), (http_rows(http_path), True)):
        for row, sides in source.items():
            ours, ref = sides.get("ours"), sides.get("ref")
            ratio = None
            if ours and ref and ours[1] is not None and ref[1] is not None and ref[1] > 0:
                ratio = ours[1] / ref[1]
            ow, of = cell(ours)
            rw, rf = cell(ref)
            rt = f"{ratio:.2f}x" if ratio is not None else ""
            tt = http_target(row, ours) if is_http else target_text(target_for(row), ratio)
            lines.append(f"| {row} | {ow} | {of} | {rw} | {rf} | {rt} | {tt} |")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

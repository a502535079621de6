#!/usr/bin/env python3
"""Turns Google Benchmark JSON results into docs/benchmarks.md.

Benchmarks are named "<case>/<side>[/<args>]" where <side> is "ours" for the
project's code and the peer's name otherwise.  For every case the report
gives each side's time per iteration and the ratio peer time / our time
(above 1: ours is faster).  A results file replaces only its own section.
"""
import json
import os
import re
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        parts = b["name"].split("/")
        if len(parts) < 2:
            continue
        case, side, args = parts[0], parts[1], "/".join(parts[2:])
        key = case + ("/" + args if args else "")
        rows.setdefault(key, {})[side] = (b["real_time"], b["time_unit"], b)
    return data.get("context", {}), rows


STANDARD_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                 "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
                 "time_unit", "aggregate_name", "aggregate_unit", "label", "error_occurred",
                 "error_message"}


def counters(b):
    items = [(k, v) for k, v in b.items() if k not in STANDARD_KEYS and isinstance(v, (int, float))]
    return ", ".join(f"{k}={v:.4g}" for k, v in items) or "-"


def section(name, context, rows):
    out = [f"## {name}", ""]
    out.append(f"Host: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
               f"run {context.get('date', '?')}.")
    out.append("")
    out.append("| case | ours | peer | peer time | ratio (peer / ours) | counters (ours; peer) |")
    out.append("|---|---|---|---|---|---|")
    for key in sorted(rows):
        sides = rows[key]
        if "ours" not in sides:
            continue
        ot, unit, _ = sides["ours"]
        peers = [s for s in sides if s != "ours"]
        if not peers:
            out.append(f"| {key} | {ot:.1f} {unit} | - | - | - | {counters(sides['ours'][2])} |")
        for p in sorted(peers):
            pt, punit, pb = sides[p]
            ratio = pt / ot if ot else float("nan")
            out.append(f"| {key} | {ot:.1f} {unit} | {p} | {pt:.1f} {punit} | {ratio:.2f} | "
                       f"{counters(sides['ours'][2])}; {counters(pb)} |")
    out.append("")
    return "\n".join(out)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    existing = open(dst).read() if os.path.exists(dst) else ""
    notes_marker = "<!-- notes -->"
    notes = "\n"
    if notes_marker in existing:
        existing, notes = existing.split(notes_marker, 1)
    sections = {}
    order = []
    for m in re.finditer(r"^## (\S+)\n(.*?)(?=^## |\Z)", existing, re.S | re.M):
        sections[m.group(1)] = "## " + m.group(1) + "\n" + m.group(2)
        order.append(m.group(1))
    for fn in sorted(os.listdir(src)):
        if not fn.endswith(".json"):
            continue
        name = fn[:-5]
        context, rows = load(os.path.join(src, fn))
        sections[name] = section(name, context, rows)
        if name not in order:
            order.append(name)
    head = ("# Benchmarks\n\nMade by `scripts/bench.sh`: each benchmark runs the project's code and its "
            "peer side by side in one process on the same data, single-threaded unless a case says "
            "otherwise. Ratio = peer time / our time, so above 1 means ours is faster.\n\n")
    os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
    with open(dst, "w") as f:
        f.write(head)
        for n in order:
            f.write(sections[n].rstrip() + "\n\n")
        f.write(notes_marker + notes)


if __name__ == "__main__":
    main()

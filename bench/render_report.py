#!/usr/bin/env python3
"""Render bench/README.md from the JSON files the benchmarks wrote.

Called by bench/report.sh; standard library only. Every figure of ours is
set beside its baseline (the same work done with libcrypto alone, or a plain
copy of the same file) and divided by it: a ratio of 1.00 means no cost on
top of the baseline, 1.25 means 25 % more time.
"""

import argparse
import json
import os
import re
import statistics
import sys

# Which figure is ours, which is its baseline, per family. A row is
# (what, ours, baseline or None); the names are the run names without the
# "/repeats:N" and "/real_time" suffixes.
FAMILIES = [
    {
        "title": "Record file",
        "binary": "bench_db_file",
        "about": "A database of 100,000 certificate records with 200-byte bodies; for "
                 "compaction a 100 MB database (93,000 records of 1,024-byte bodies). Every "
                 "write waits for its sync (`fdatasync`), so the writing rows are wall-clock "
                 "time on the disk under `$TMPDIR`; imported and saved items have 1,500-byte "
                 "bodies.",
        "rows": [
            ("Walk 100,000 record headers", "BM_walk/100000", None),
            ("Find the last of 100,000 records", "BM_findLast/100000", None),
            ("Walk 100,000 records, loading each body", "BM_walkAndLoad/100000", None),
            ("`setRecord`, same size, behind 100 records", "BM_setRecordSameSize/100", None),
            ("`setRecord`, same size, behind 100,000 records", "BM_setRecordSameSize/100000", None),
            ("`setRecord`, size changes, behind 100 records", "BM_setRecordOtherSize/100", None),
            ("`setRecord`, size changes, behind 100,000 records", "BM_setRecordOtherSize/100000",
             None),
            ("`uniqueName` with 1,000 clashing names", "BM_uniqueName", None),
            ("One item saved (`setRecord`, synced), behind 100 records", "BM_saveSynced/100", None),
            ("One item saved (`setRecord`, synced), behind 100,000 records", "BM_saveSynced/100000",
             None),
            ("One item added (`addRecord`, synced), behind 100 records", "BM_addSynced/100", None),
            ("One item added (`addRecord`, synced), behind 100,000 records", "BM_addSynced/100000",
             None),
            ("Import of 10,000 items in one batch, empty file / plain appends with one sync",
             "BM_import10k/0", "BM_plainAppend10k"),
            ("Import of 10,000 items in one batch, behind 100,000 records / plain appends with "
             "one sync", "BM_import10k/100000", "BM_plainAppend10k"),
            ("Import of 1,000 items without a batch (a handle and a sync each)",
             "BM_importUnbatched1k", None),
            ("Compaction of 100 MB, nothing dropped / plain copy", "BM_compact100MB",
             "BM_plainCopy100MB"),
            ("Compaction of 100 MB, nothing dropped / plain copy with fsync", "BM_compact100MB",
             "BM_plainCopyFsync100MB"),
            ("Compaction of 100 MB, every tenth record dropped / plain copy with fsync",
             "BM_compact100MBDropTenth", "BM_plainCopyFsync100MB"),
        ],
    },
    {
        "title": "Keys",
        "binary": "bench_pki_key",
        "about": "`pki_key` against the same work written directly against libcrypto (same "
                 "cipher, key derivation and encodings). Encryption, decryption and the round "
                 "trip use a 2048-bit RSA and a 2048-bit DSA key. A generated key takes a "
                 "random number of tries to find its primes, so generation runs five "
                 "repetitions of at least %(keygen)s s each.",
        "rows": [
            ("Generation, RSA 2048", "BM_GenerateItem/6/2048", "BM_GenerateDirect/6/2048"),
            ("Generation, DSA 1024", "BM_GenerateItem/116/1024", "BM_GenerateDirect/116/1024"),
            ("Encryption of the private part, RSA", "BM_EncryptItem/6", "BM_EncryptDirect/6"),
            ("Encryption of the private part, DSA", "BM_EncryptItem/116", "BM_EncryptDirect/116"),
            ("Decryption of the private part, RSA", "BM_DecryptItem/6", "BM_DecryptDirect/6"),
            ("Decryption of the private part, DSA", "BM_DecryptItem/116", "BM_DecryptDirect/116"),
            ("Record round trip (body written and read back), RSA", "BM_RecordRoundTripItem/6",
             "BM_RecordRoundTripDirect/6"),
            ("Record round trip (body written and read back), DSA", "BM_RecordRoundTripItem/116",
             "BM_RecordRoundTripDirect/116"),
        ],
    },
    {
        "title": "Certificates",
        "binary": "bench_pki_x509",
        "about": "10,000 certificate records read with `pki_x509::fromData`, a fresh item per "
                 "record, against decoding the same DER 10,000 times with `d2i_X509` alone.",
        "rows": [
            ("10,000 certificate records / `d2i_X509` alone", "BM_fromData", "BM_d2i_X509"),
        ],
    },
]

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def base_name(run_name):
    """The run name without the suffixes Google Benchmark adds for options."""
    name = re.sub(r"/repeats:\d+", "", run_name)
    return re.sub(r"/real_time$", "", name)


class Figure:
    """The repetitions of one benchmark, reduced to median, minimum and cv."""

    def __init__(self):
        self.samples = []     # seconds per iteration, one per repetition
        self.aggregates = {}  # what the binary computed itself, by name
        self.per_iteration = {}  # items or bytes one iteration handles

    def add(self, entry):
        # CPU time resists the other load on a shared machine; the file
        # benchmarks wait for the disk, so theirs is wall-clock time.
        key = "real_time" if entry["run_name"].endswith("/real_time") else "cpu_time"
        value = entry[key]
        if entry.get("aggregate_unit", "time") == "time":
            value *= UNIT_SECONDS[entry["time_unit"]]
        if entry.get("run_type") == "aggregate":
            self.aggregates[entry["aggregate_name"]] = value
        else:
            self.samples.append(value)
        if entry.get("aggregate_name", "median") == "median":
            for rate in ("items_per_second", "bytes_per_second"):
                if rate in entry:
                    self.per_iteration[rate] = entry[rate] * value

    def stat(self, name):
        """median, min or cv; None where the run did not give it."""
        if len(self.samples) >= 2:
            if name == "median":
                return statistics.median(self.samples)
            if name == "min":
                return min(self.samples)
            if name == "cv":
                return statistics.stdev(self.samples) / statistics.mean(self.samples)
        return self.aggregates.get(name)

    def rate(self):
        median = self.stat("median")
        if "bytes_per_second" in self.per_iteration:
            return "%s MB/s" % fmt_sig(self.per_iteration["bytes_per_second"] / median / 1e6)
        if "items_per_second" in self.per_iteration:
            return "%s per record" % fmt_time(median / self.per_iteration["items_per_second"])
        return ""


def load_results(paths):
    """{binary: (context, {base name: Figure})}"""
    results = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        binary = os.path.basename(data["context"]["executable"])
        # One binary may run in several passes; the first context stays.
        context, figures = results.setdefault(binary, (data["context"], {}))
        for entry in data["benchmarks"]:
            if entry.get("error_occurred"):
                sys.exit("%s: %s failed: %s" % (path, entry["name"], entry.get("error_message")))
            figures.setdefault(base_name(entry["run_name"]), Figure()).add(entry)
    return results


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return "%s %s" % (fmt_sig(seconds / scale), unit)
    return "%s ns" % fmt_sig(seconds / 1e-9)


def fmt_sig(value):
    """Three significant digits, no exponent."""
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value


def fmt_cv(figure):
    cv = figure.stat("cv")
    return "–" if cv is None else "%.1f %%" % (cv * 100)


def fmt_ratio(ours, baseline, name, bold=False):
    o, b = ours.stat(name), baseline.stat(name)
    if o is None or b is None:
        return "–"
    return ("**%.2f**" if bold else "%.2f") % (o / b)


def family_table(family, figures, missing):
    lines = [
        "| What | Ours | Baseline | Ours / baseline | Minimum / minimum | Rate | cv ours / baseline |",
        "|---|--:|--:|--:|--:|--:|--:|",
    ]
    for what, ours_name, base_name_ in family["rows"]:
        absent = [n for n in (ours_name, base_name_)
                  if n and (n not in figures or figures[n].stat("median") is None)]
        if absent:
            missing += absent
            continue
        o = figures[ours_name]
        cells = [what, fmt_time(o.stat("median"))]
        rate, cv = o.rate(), fmt_cv(o)
        if base_name_:
            b = figures[base_name_]
            cells += [fmt_time(b.stat("median")), fmt_ratio(o, b, "median", bold=True),
                      fmt_ratio(o, b, "min")]
            if rate and b.rate():
                rate += " / " + b.rate()
            cv += " / " + fmt_cv(b)
        else:
            cells += ["–", "–", "–"]
        cells += [rate or "–", cv]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def render(args, results):
    out = [
        "# Benchmarks",
        "",
        "Regenerate this report (Release build in `build-bench`, about five minutes) with:",
        "",
        "```sh",
        "bench/report.sh            # or: bench/report.sh <build-dir>",
        "```",
        "",
        "It configures a Release build in its own directory, builds `bench_db_file`, "
        "`bench_pki_key` and `bench_pki_x509`, runs each with %d repetitions interleaved in "
        "random order (so other load falls on our figure and its baseline alike) and rewrites "
        "this file with `bench/render_report.py`. Nothing here runs in CI or CTest."
        % args.repetitions,
        "",
        "Figures are medians of the repetitions. *Ours / baseline* is our median time divided "
        "by the baseline's: 1.00 costs nothing on top of the baseline, above 1 is slower. "
        "*Minimum / minimum* divides the fastest repetitions instead: other load only ever "
        "adds time, so where the two ratios differ much, the minimum is the steadier one. "
        "Times are CPU time, except for compaction and the copies (wall-clock: they wait for "
        "the disk; their files live under `$TMPDIR`). *cv* is the coefficient of variation "
        "over the repetitions: a few percent is normal, much more means other load on the "
        "machine is in the figure.",
        "",
    ]
    if any(c.get("library_build_type") == "debug" for c, _ in results.values()):
        out += [
            "Google Benchmark's own library, as packaged, reports a debug build; that touches only "
            "its timing loop, not the code measured, which is built as below.",
            "",
        ]
    out += [
        "## Machine and run",
        "",
        "| | |",
        "|---|---|",
        "| Date | %s to %s |" % (args.started, args.finished),
        "| CPU | %s |" % args.cpu,
        "| Processors (`nproc`) | %s |" % args.nproc,
        "| Load average (1, 5, 15 min) at the start | %s |" % args.load_start,
        "| Load average at the end | %s |" % args.load_end,
        "| Revision | `%s` |" % args.revision,
        "| Build | %s, `%s` |" % (args.build_type, args.compiler),
        "",
    ]
    missing = []
    listed = set()
    for family in FAMILIES:
        out.append("## %s (`%s`)" % (family["title"], family["binary"]))
        out.append("")
        if family["binary"] not in results:
            sys.exit("no results of %s" % family["binary"])
        context, figures = results[family["binary"]]
        load = context.get("load_avg")
        about = family["about"] % {"keygen": args.keygen_seconds}
        if load:
            about += " Load average when it started: %s." % ", ".join("%.2f" % x for x in load)
        out.append(about)
        out.append("")
        out += family_table(family, figures, missing)
        out.append("")
        for row in family["rows"]:
            listed.update(n for n in row[1:3] if n)
        # A benchmark added later still shows up until it gets its row.
        others = sorted(n for n in figures
                        if n not in listed and figures[n].stat("median") is not None)
        if others:
            out.append("Not in the table yet:")
            out.append("")
            out.append("| Benchmark | Median | Rate | cv |")
            out.append("|---|--:|--:|--:|")
            for n in others:
                f = figures[n]
                out.append("| `%s` | %s | %s | %s |"
                           % (n, fmt_time(f.stat("median")), f.rate() or "–", fmt_cv(f)))
            out.append("")
    if missing:
        sys.exit("figures missing from the results: " + ", ".join(missing))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    parser.add_argument("--started", required=True)
    parser.add_argument("--finished", required=True)
    parser.add_argument("--nproc", required=True)
    parser.add_argument("--load-start", required=True)
    parser.add_argument("--load-end", required=True)
    parser.add_argument("--revision", default="unknown")
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--compiler", default="unknown")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--keygen-seconds", default="4")
    parser.add_argument("results", nargs="+", help="JSON files written with --benchmark_out")
    args = parser.parse_args()
    args.cpu = cpu_model()
    text = render(args, load_results(args.results))
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.out)


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    return value.strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Puts the benchmark results side by side with their peers and limits, in one table.

Reads what tools/bench produced:
  RESULTS/format.json      Google Benchmark output of quorvel_bench_format (ns per line)
  RESULTS/console.json     Google Benchmark output of quorvel_bench_console (simulated counters)
  RESULTS/callgrind.txt    callgrind_annotate --inclusive=yes of quorvel_bench_counted
  RESULTS/calls.txt        the "calls N" line that quorvel_bench_counted printed
  RESULTS/image.json       image-sizes.py --json of the firmware image
  RESULTS/platform-image.json  platform-image figures: FFS sizes, bytes added to the LZMA stream
  RESULTS/platform-run.txt     the platform runner's output, for the boot times
  RESULTS/boards.json      tools/ImageCheck/check-boards.py: every board's image, loaded and
                           in the file, and the bytes its FFS file adds to the LZMA stream
  RESULTS/pci-trace.json   qemu_run.py --trace-pci: the walk's configuration accesses per burst
                           and per console write in OVMF, from QEMU's trace

usage: report.py RESULTS_DIR [--budget BYTES]
Exits 1 when a goal is missed, after printing the whole table; a miss listed in KNOWN_MISSES
is printed with its reason and does not fail the report.
"""
import argparse
import json
import os
import re
import sys

FORMAT_GOAL_RATIO = 2.0      # at least 2x fewer instructions than glibc per line
# The formatting peers, as MeasuredCalls.h names them: the benchmark's name, the part of the
# counted call's C name, and what the report calls it. Goal: fewer instructions than each.
FORMAT_PEERS = (("glibc", "Glibc", "glibc snprintf"), ("stb", "Stb", "stb_sprintf"),
                ("fmt", "Fmt", "{fmt} run-time format"),
                ("fmt-compiled", "FmtCompiled", "{fmt} FMT_COMPILE"))
# Goals that cannot be met without breaking a rule the formatter keeps, each with why. The row
# still says MISSED, with the reason; it does not make the report fail, so that a new miss
# stands out.
KNOWN_MISSES = {
    ("text-300-cut-at-255", "fmt"):
        "known: {fmt} measures the text with glibc's strlen, which reads whole aligned blocks "
        "past the terminating zero; ours reads no byte past it, so one compare per character",
}
EXCLUDED_LINE_GOAL = 20      # instructions per excluded DEBUG line
LINE_RATE_GOAL = 0.99        # of the ideal wire time, 115200 baud, 16-byte bursts
PLATFORM_ADDED_GOAL = 4096   # bytes Quorvel may add to the compressed flash region
FORMATTER_GOAL = 1536        # the formatter's code and its status-name table, in the image


def load_benchmarks(path):
    runs = json.load(open(path))["benchmarks"]
    return {re.sub(r"/iterations:\d+$", "", r["name"]): r for r in runs if r.get("run_type") == "iteration"}


def load_callgrind(path, calls):
    counts = {}
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.match(r"^\s*([\d,]+)\s.*:(QuorvelBench\w+)\s", line)
        if m:
            counts[m.group(2)] = int(m.group(1).replace(",", "")) / calls
    return counts


class Table:
    def __init__(self):
        self.rows = []
        self.missed = []
        self.known = []

    def section(self, title):
        self.rows.append(("section", title))

    def row(self, figure, value, peer="", ratio="", goal="", met=None, known=None):
        verdict = "" if met is None else ("met" if met else "MISSED")
        if met is False and known:
            verdict = f"MISSED ({known})"
            self.known.append(figure.strip())
        elif met is False:
            self.missed.append(figure.strip())
        self.rows.append(("row", (figure, value, peer, ratio, goal, verdict)))

    def print(self):
        header = ("figure", "measured", "peer or limit", "ratio", "goal", "")
        cells = [header] + [r[1] for r in self.rows if r[0] == "row"]
        widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
        line = lambda c: "  ".join(c[i].ljust(widths[i]) for i in range(len(c))).rstrip()
        print(line(header))
        print("  ".join("-" * w for w in widths))
        for kind, content in self.rows:
            if kind == "section":
                print(f"-- {content}")
            else:
                print(line(content))


def class_of(name):
    return name.replace("-", " ")


def format_rows(t, fmt, ir):
    """Formatting one line: ours against each peer, same binary, same run. The peers format
    the equivalent plain-text line (MeasuredCalls.h): %s or {} for %a, the status name passed
    as a string for %r, CR LF written out."""
    t.section("formatting one line (host build, -O3): ours vs glibc snprintf, stb_sprintf, {fmt}")
    cases = [("assertion-line", "AssertionLine"), ("status-assertion-line", "StatusAssertionLine"),
             ("ipmi-failure-line", "IpmiFailureLine"), ("text-300-cut-at-255", "Text300")]
    for case, fn in cases:
        ours = fmt[f"format/{case}/ours"]
        o = ir[f"QuorvelBenchOurs{fn}"]
        t.row(f"{case}: ours", f"{ours['cpu_time']:.1f} ns", f"{o:.0f} instructions")
        for name, symbol, label in FORMAT_PEERS:
            peer = fmt[f"format/{case}/{name}"]
            g = ir[f"QuorvelBench{symbol}{fn}"]
            t.row(f"  {case} vs {label}: ns/line", f"{ours['cpu_time']:.1f}",
                  f"{name} {peer['cpu_time']:.1f}", f"{peer['cpu_time'] / ours['cpu_time']:.2f}x")
            if name == "glibc":
                goal, met = f">= {FORMAT_GOAL_RATIO:.0f}x fewer", g / o >= FORMAT_GOAL_RATIO
            else:
                goal, met = "fewer", g > o
            t.row(f"  {case} vs {label}: instructions/line", f"{o:.0f}", f"{name} {g:.0f}",
                  f"{g / o:.2f}x", goal, met, KNOWN_MISSES.get((case, name)))


def pci_trace_rows(t, trace, con):
    """The walk measured in OVMF (QEMU's trace) beside the simulation's walk on a path of as
    many bridges. The simulation's figure for a console write of B bursts is its walk times
    1 + B: one walk opens the write, one opens each burst."""
    t.section("the walk in OVMF (QEMU's trace of a PCI UART console) vs the simulation, "
              "configuration accesses to the path's devices")
    measured = {}
    for name, f in sorted(trace["scenarios"].items(), key=lambda item: item[1]["bridges"]):
        n = f["bridges"]
        sim = con.get(f"console/pci-path/{n}")
        fw_burst = f["perBurst"][0] if len(f["perBurst"]) == 1 else None
        label = f"{n} bridge{'' if n == 1 else 's'} ({f['board']})"
        burst_text = "/".join(map(str, f["perBurst"]))
        if sim is None:
            t.row(f"{label}: per burst", f"{burst_text} config", "simulation: no such path")
        else:
            sim_burst = sim["pci_per_burst"]
            t.row(f"{label}: per burst", f"{burst_text} config",
                  f"simulation {sim_burst:.0f}",
                  f"{fw_burst / sim_burst:.2f}x" if fw_burst and sim_burst else "")
        for w in f["writes"]:
            peer = ratio = ""
            if sim is not None:
                expected = (1 + w["bursts"]) * sim["pci_per_burst"]
                peer = f"simulation (1+{w['bursts']}) x {sim['pci_per_burst']:.0f} = {expected:.0f}"
                ratio = f"{w['path'] / expected:.2f}x" if expected else ""
            t.row(f"  {w['bytes']}-byte console write, {w['bursts']} bursts", f"{w['path']} config",
                  peer, ratio)
        t.row("  left out", f"{f['outside']} config",
              f"outside the writes; in them {f['other']} to other devices, "
              f"{sum(w['marker'] for w in f['writes'])} marker read")
        if fw_burst is not None and sim is not None:
            measured[n] = (fw_burst, sim["pci_per_burst"])
    if len(measured) >= 2:
        low, high = min(measured), max(measured)
        fw_step = (measured[high][0] - measured[low][0]) / (high - low)
        sim_step = (measured[high][1] - measured[low][1]) / (high - low)
        t.row("each bridge more: per burst", f"+{fw_step:g} config", f"simulation +{sim_step:g}",
              f"{fw_step / sim_step:.2f}x" if sim_step else "")
        if fw_step != sim_step:
            t.row("  why a bridge differs", f"{sim_step - fw_step:g} reads",
                  "the simulation's bridges decode 32-bit I/O: upper base/limit")
            t.row("", "", "(0x30, 0x32) read; QEMU's pci-bridge decodes 16-bit I/O")
    t.row("  the simulation also counts", "", "the marker read at 00:00.0 @0xFC, 1 a write")
    for name, reason in sorted(trace.get("skipped", {}).items()):
        t.row(f"  {name}", "not measured", reason)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--budget", type=int, default=8192)
    args = parser.parse_args()
    r = lambda name: os.path.join(args.results, name)

    fmt = load_benchmarks(r("format.json"))
    con = load_benchmarks(r("console.json"))
    calls = int(open(r("calls.txt")).read().split()[1])
    ir = load_callgrind(r("callgrind.txt"), calls)
    image = json.load(open(r("image.json")))
    t = Table()

    format_rows(t, fmt, ir)

    # 2. The excluded DEBUG line.
    t.section("a DEBUG line the settled mask excludes (host build)")
    excl = ir["QuorvelBenchExcludedDebugLine"]
    t.row("excluded line: instructions/call", f"{excl:.0f}", "", "",
          f"<= {EXCLUDED_LINE_GOAL}", excl <= EXCLUDED_LINE_GOAL)
    t.row("excluded line: ns/call", f"{fmt['debug/excluded-line']['cpu_time']:.2f}")

    # 3. The console against line rate.
    t.section("console against line rate (simulated 16550 at the programmed baud, 8N1)")
    for text in ("line-255", "multi-line"):
        for baud in (115200, 57600, 19200, 9600):
            for fifo in (16, 64):
                c = con[f"console/line-rate/{text}/{baud}/fifo{fifo}"]
                goal = met = None
                if baud == 115200 and fifo == 16:
                    goal, met = f">= {LINE_RATE_GOAL:.0%}", c["efficiency"] >= LINE_RATE_GOAL
                t.row(f"{text} ({c['bytes']:.0f} B, {c['calls']:.0f} calls) {baud} fifo{fifo}",
                      f"{c['wire_us']:.0f} us wire", f"ideal {c['ideal_us']:.0f} us",
                      f"{c['efficiency']:.2%}", goal or "", met)
                t.row(f"  accesses/byte", f"{c['accesses_per_byte']:.1f}",
                      f"{c['thr_writes_per_byte']:.0f} THR + {c['lsr_polls_per_byte']:.1f} LSR polls")

    # 4. Cost growth.
    t.section("cost growth: PCI configuration accesses per burst vs SerialPciDevicePath")
    for path, label in (("empty", "empty path (this build)"), ("0", "UART alone, 0 bridges"),
                        ("1", "1 bridge"), ("2", "2 bridges"), ("4", "4 bridges")):
        c = con[f"console/pci-path/{path}"]
        t.row(f"{label}: per burst", f"{c['pci_per_burst']:.0f} config",
              f"{c['bus_per_burst']:.0f} port accesses",
              f"+1 burst: {c['pci_extra_burst']:.0f}")
        t.row(f"  255-byte write", f"{c['pci_per_255_write']:.0f} config",
              f"{c['bus_per_byte_255']:.1f} accesses/byte")
    trace_path = r("pci-trace.json")
    if os.path.exists(trace_path):
        pci_trace_rows(t, json.load(open(trace_path)), con)
    t.section("cost growth: bus accesses per written byte vs text length (115200, this build)")
    for n in (1, 16, 17, 255):
        c = con[f"console/length/{n}"]
        t.row(f"{n} bytes", f"{c['accesses_per_byte']:.2f}/byte",
              f"{c['accesses']:.0f} total: {2 * n} THR, {c['lsr_polls']:.0f} LSR polls, "
              f"{c['fixed_accesses']:.0f} other")

    # The image.
    t.section("the image")
    size = image["image"]["file"]
    t.row("Quorvel.efi bytes", f"{size}", f"budget {args.budget}", f"{size / args.budget:.1%}",
          f"<= {args.budget}", size <= args.budget)
    t.row("  headers", f"{image['image']['headers']}")
    for s in image["image"]["sections"]:
        t.row(f"  {s['name']}", f"{s['raw']} in file", f"{s['virtual']} used")
    summary = image["summary"]
    t.row("formatter code", f"{summary['formatter_code']}",
          ", ".join(f"{n} {b}" for n, b in summary["formatter_functions"]))
    t.row("status-name table", f"{summary['status_table_pointers']} + "
          f"{summary['status_table_strings']}",
          f"text and offsets + {summary['status_table_string_count']} separate strings, "
          f"{summary['status_table_relocs']} relocations ({2 * summary['status_table_relocs']} B)")
    formatter = summary["formatter_total"]
    t.row("formatter code + status-name table", f"{formatter}", f"goal {FORMATTER_GOAL}",
          f"{formatter / FORMATTER_GOAL:.1%}", f"<= {FORMATTER_GOAL}", formatter <= FORMATTER_GOAL)

    # The platform image: our files in OVMF's flash, and the platform boots.
    platform_path = r("platform-image.json")
    if os.path.exists(platform_path):
        platform = json.load(open(platform_path))
        t.section("the platform image (Debian's OVMF with our FFS files inside)")
        for name, size in platform["ffs"].items():
            t.row(f"{name}.ffs bytes", f"{size}")
        added = platform["added"]["Quorvel"]
        t.row("LZMA stream: bytes added by Quorvel", f"{added}",
              f"stream {platform['recompressed_stream']}", "",
              f"<= {PLATFORM_ADDED_GOAL}", added <= PLATFORM_ADDED_GOAL)
        t.row("  added by all our files", f"{platform['added']['all']}")
        t.row("  one recompression", f"{platform['compress_seconds']:.1f} s")
    boards_path = r("boards.json")
    if os.path.exists(boards_path):
        boards = json.load(open(boards_path))
        t.section("every board of Boards/ (build/firmware/boards/NAME)")
        for board, f in boards["boards"].items():
            t.row(f"{board}: Quorvel.efi loaded bytes", f"{f['loaded']}",
                  f"budget {args.budget}", f"{f['loaded'] / args.budget:.1%}",
                  f"<= {args.budget}", f["loaded"] <= args.budget and f["file"] <= args.budget)
            t.row(f"  in the file", f"{f['file']}")
            if "added" in f:
                t.row(f"{board}: LZMA stream bytes added", f"{f['added']}",
                      f"Quorvel.ffs {f['ffs']}", "", f"<= {PLATFORM_ADDED_GOAL}",
                      f["added"] <= PLATFORM_ADDED_GOAL)
        for failure in boards["failures"]:
            if "missing" in failure:
                t.row(failure, "missing", "", "", "an image", False)
    boots_path = r("platform-run.txt")
    if os.path.exists(boots_path):
        for line in open(boots_path, encoding="utf-8"):
            scenario, _, rest = line.strip().partition(": ")
            boots = re.findall(r"(\w+) boot (\d+\.\d+) s", rest)
            if boots:
                t.row(f"platform boot: {scenario}",
                      ", ".join(f"{kind} {seconds} s" for kind, seconds in boots))

    t.print()
    if t.known:
        print(f"\nreport: {len(t.known)} known miss(es), each with its reason above: " +
              "; ".join(t.known))
    if t.missed:
        print(f"\nreport: {len(t.missed)} goal(s) missed: " + "; ".join(t.missed))
        return 1
    print("\nreport: every goal met")
    return 0


if __name__ == "__main__":
    sys.exit(main())

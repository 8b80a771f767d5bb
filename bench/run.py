#!/usr/bin/env python3
"""Builds the benchmarks, runs them, and prints the table.

    python3 bench/run.py [--update-doc] [--quick] [--only PART,...]

1. Builds bench/ in build-bench/ (Release), with the helper beneath it.
2. Runs the matcher benchmark on this machine (Google Benchmark).
3. Boots the test machine (tests/vm/run_vm.py: Debian's kernel under QEMU,
   booted without its PS/2 keyboard) with the helper, the two bare reference
   programs and strace, and runs bench/vm_bench.cpp there.
4. Boots it once more in console mode (bench/console_bench.py) and times
   its key lines from here.
5. Prints every figure beside its same-run reference and the ratio, and the
   targets met or missed. With --update-doc the table and the machine go into
   docs/benchmarks.md, between its markers.

The benchmarks report; they never fail on time. The exit status is that of
the build and the machine (0 when every part ran).
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import shutil
import subprocess
import sys

from console_bench import console_rows, run_console

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
DOC = os.path.join(ROOT, "docs", "benchmarks.md")
STRACE = "/usr/bin/strace"
PARTS = ("latency", "strace", "serve", "idle", "burst", "matcher", "churn", "rescan", "exit",
         "buttons", "sandbox", "named", "console")
HOST_PARTS = ("matcher", "console")  # not run by the machine's program


def log(message):
    print(f"bench: {message}", flush=True)


def run(command, **kwargs):
    log(" ".join(command))
    return subprocess.run(command, check=True, **kwargs)


# --- building ---------------------------------------------------------------------

BUILT_FROM = ""


def source_state():
    """The revision of src/ as the build sees it."""
    revision = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h", "--", "src"],
                              capture_output=True, text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "src"],
                             capture_output=True, text=True).stdout.strip()
    return f"src/ at {revision}" + (", with uncommitted changes" if changed else "")


def build():
    global BUILT_FROM
    BUILT_FROM = source_state()
    # What the build needs, and strace for the system call counts.
    result = subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps"),
                             "libbenchmark-dev", "strace"])
    if result.returncode != 0:
        sys.exit("bench: packages are missing (see above)")
    run(["cmake", "-S", os.path.join(ROOT, "bench"), "-B", BUILD,
         "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2)], stdout=subprocess.DEVNULL)


def artefact(name):
    return os.path.join(BUILD, "orlune", name) if name == "orlune-linux-input" \
        else os.path.join(BUILD, name)


# --- the host part: the matcher -----------------------------------------------------

def run_matcher():
    out = os.path.join(BUILD, "matcher.json")
    run([artefact("orlune-bench-matcher"), "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.5",
         "--benchmark_color=false", f"--benchmark_out={out}",
         "--benchmark_out_format=json"], stderr=subprocess.DEVNULL)
    with open(out) as f:
        report = json.load(f)
    medians = {}
    for entry in report["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            medians[entry["run_name"]] = entry["items_per_second"]
    return medians


# Instructions per record, counted by callgrind inside each matcher only:
# stable where the times of a shared host are not.
# "named" is the helper's matcher with eight named shortcuts beside the
# unnamed one.
COUNTED = {"helper": "handle_key_event(input_event const&)",
           "named": "handle_key_event(input_event const&)",
           "bare": "(anonymous namespace)::bare_handle(input_event const&)"}


def run_callgrind():
    if not shutil.which("valgrind"):
        log("no valgrind: no instruction counts")
        return {}
    counts = {}
    for name in ("helper_typing", "bare_typing", "helper_shortcut", "bare_shortcut",
                 "named_typing", "named_shortcut"):
        out = os.path.join(BUILD, f"callgrind.{name}")
        report = os.path.join(BUILD, f"callgrind.{name}.json")
        run(["valgrind", "--tool=callgrind", f"--toggle-collect={COUNTED[name.split('_')[0]]}",
             f"--callgrind-out-file={out}", artefact("orlune-bench-matcher"),
             "--iterations=2000", f"--benchmark_filter=^{name}", f"--benchmark_out={report}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            instructions = int(re.search(r"^summary: (\d+)", f.read(), re.M).group(1))
        with open(report) as f:
            bench = json.load(f)["benchmarks"][0]
        counts[name] = instructions / (bench["iterations"] * bench["records_per_iteration"])
    return counts


# --- the machine ------------------------------------------------------------------------

def run_machine(options):
    files = [artefact("orlune-bench-reader"), artefact("orlune-bench-bare-helper"),
             artefact("refuse_mask.so"), artefact("no_sandbox.so")]
    env = ["ORLUNE_BENCH_READER=/opt/orlune/orlune-bench-reader",
           "ORLUNE_BENCH_REFUSE_MASK=/opt/orlune/refuse_mask.so",
           "ORLUNE_BENCH_BARE_HELPER=/opt/orlune/orlune-bench-bare-helper",
           "ORLUNE_BENCH_NO_SANDBOX_LIBRARY=/opt/orlune/no_sandbox.so",
           "ORLUNE_BENCH_ONLY=" + ",".join(options.only)]
    if os.path.exists(STRACE):
        files.append(STRACE)
        env.append("ORLUNE_BENCH_STRACE=/opt/orlune/strace")
    command = [sys.executable, os.path.join(ROOT, "tests", "vm", "run_vm.py"),
               "--cache", os.path.join(BUILD, "vm"),
               "--tests", artefact("orlune-bench-vm"),
               "--helper", options.helper or artefact("orlune-linux-input"),
               # No PS/2 keyboard: the benchmark's own keyboard is the only one.
               # A reliable TSC gives the clock reads of the vDSO, not of the HPET.
               "--append", "i8042.nokbd", "--append", "tsc=reliable",
               "--smp", str(options.smp), "--timeout", "3000"]
    for path in files:
        command += ["--file", path]
    for item in env:
        command += ["--env", item]
    command += ["--", *machine_settings(options)]
    log(" ".join(command))
    results = []
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    for line in process.stdout:
        line = line.rstrip("\n")
        match = re.search(r"BENCH (\w+)(.*)$", line)
        if match:
            values = dict(re.findall(r'(\w+)=("[^"]*"|\S+)', match.group(2)))
            # Figures such as the burst's pairs move with the host's load.
            values["host_load"] = f"{os.getloadavg()[0]:.1f}"
            results.append((match.group(1), values))
            continue
        if "bench:" in line or "run_vm:" in line or "vm:" in line:
            print(line, flush=True)
    status = process.wait()
    with open(os.path.join(BUILD, "results.txt"), "w") as f:
        f.writelines(f"{group} {values}\n" for group, values in results)
    failed = [v for group, v in results if group == "failed"]
    if failed or status != 0:
        sys.exit(f"bench: the machine's part failed (status {status}): {failed}")
    return results


def machine_settings(options):
    if options.machine_args:
        return options.machine_args.split()
    if options.quick:
        return ["--latency-cycles", "400", "--latency-blocks", "2", "--paste-rounds", "3",
                "--pastes-per-round", "10", "--idle-seconds", "10",
                "--burst-key-events", "20000", "--burst-rounds", "1", "--strace-cycles", "50",
                "--churn-blocks", "2", "--churn-pastes", "10", "--rescan-samples", "10",
                "--exit-rounds", "3", "--buttons-seconds", "10", "--buttons-presses", "200",
                "--sandbox-rounds", "3", "--sandbox-pastes", "10",
                "--named-presses", "400", "--named-typing-events", "2000", "--named-blocks", "2"]
    return []


# --- the table ---------------------------------------------------------------------------

def number(value):
    return float(value)


def by_road(results, group):
    roads = {}
    for name, values in results:
        if name == group and "road" in values:
            roads.setdefault(values["road"], []).append(values)
    return roads


def both_roads(results, group):
    """The first figures of the group from the helper and the bare program, or None."""
    roads = by_road(results, group)
    if "helper" not in roads or "bare" not in roads:
        return None
    return roads["helper"][0], roads["bare"][0]


def fmt(value, digits=3):
    if value is None:
        return "—"
    if isinstance(value, str):
        return value
    if value == 0:
        return "0"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}g}"


def ratio(a, b):
    return None if a is None or b in (None, 0) else a / b


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


class Table:
    def __init__(self):
        self.rows = []

    def add(self, row, figure, helper, reference, quotient=None, target="", met=None,
            digits=3):
        verdict = "" if met is None else ("met" if met else "**missed**")
        self.rows.append((row, figure, fmt(helper, digits), fmt(reference, digits),
                          "—" if quotient is None else f"{quotient:.3f}", target, verdict))

    def markdown(self):
        header = ("#", "Figure", "Helper", "Reference (same run)", "Ratio", "Target", "")
        lines = ["| " + " | ".join(header) + " |",
                 "|" + "|".join("---" for _ in header) + "|"]
        for row in self.rows:
            lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
        return "\n".join(lines)


def latency_rows(table, results):
    if not both_roads(results, "latency"):
        return
    h, b = both_roads(results, "latency")
    n = int(number(h["down_n"]))
    for key, name in (("down_p50", "p50"), ("down_p99", "p99"), ("down_max", "max")):
        q = ratio(number(h[key]), number(b[key]))
        target = "≤ 1.2×" if name != "max" else ""
        table.add(1, f"Shortcut latency, key write → DOWN read, {name} (µs; {n} presses)",
                  number(h[key]), number(b[key]), q, target,
                  None if not target else q <= 1.2)
    q = ratio(number(h["up_p50"]), number(b["up_p50"]))
    table.add(1, "Release latency, key write → UP read, p50 (µs)", number(h["up_p50"]),
              number(b["up_p50"]), q)
    q = ratio(number(h["cpu_us_per_key"]), number(b["cpu_us_per_key"]))
    table.add(1, "CPU time per key event, all threads (µs, emulated CPU)",
              number(h["cpu_us_per_key"]), number(b["cpu_us_per_key"]), q)


# The helper makes no more system calls per key event than the bare reader.
# Both sides share the same fractions (a poll timeout, a restarted call) of a
# call per event, which differ between two runs by a few thousandths; a
# whole extra call per event, or one per burst, is well beyond that.
SYSCALL_SLACK = 0.01


def no_more_calls(helper, reference):
    return helper <= reference + SYSCALL_SLACK


def syscall_rows(table, results):
    if both_roads(results, "latency"):
        h, b = both_roads(results, "latency")
        hs = number(h["syscr_per_key"]) + number(h["syscw_per_key"])
        bs = number(b["syscr_per_key"]) + number(b["syscw_per_key"])
        table.add(7, "read+write calls per key event, /proc/PID/io syscr+syscw "
                  f"(reads {fmt(number(h['syscr_per_key']))} vs {fmt(number(b['syscr_per_key']))}; "
                  f"/proc/PID/io sums the threads: {h['io_sums_threads']})",
                  hs, bs, ratio(hs, bs), "≤ reference", no_more_calls(hs, bs))
        table.add(7, "Voluntary context switches per key event", number(h["voluntary_per_key"]),
                  number(b["voluntary_per_key"]),
                  ratio(number(h["voluntary_per_key"]), number(b["voluntary_per_key"])))
    if both_roads(results, "syscalls"):
        h, b = both_roads(results, "syscalls")
        names = sorted((set(h) | set(b)) - {"road", "key_events", "total"})
        detail = ", ".join(f"{name} {fmt(number(h.get(name, 0)))}/{fmt(number(b.get(name, 0)))}"
                           for name in names)
        ht, bt = number(h["total"]), number(b["total"])
        table.add(7, f"All system calls per key event, strace -c -f ({detail})", ht, bt,
                  ratio(ht, bt), "≤ reference", no_more_calls(ht, bt))


def serve_rows(table, results):
    if not both_roads(results, "serve"):
        return
    h, b = both_roads(results, "serve")
    n = int(number(h["paste_none_ms_n"]))
    for kind, name in (("none", "nothing held"), ("two", "two modifiers held")):
        for stat in ("p50", "p99"):
            key = f"paste_{kind}_ms_{stat}"
            q = ratio(number(h[key]), number(b[f"paste_none_ms_{stat}"]))
            target = "≤ 1.05×" if stat == "p50" else ""
            table.add(2, f"PASTE → OK PASTE, {name}, {stat} (ms; {n} each)", number(h[key]),
                      number(b[f"paste_none_ms_{stat}"]), q, target,
                      q <= 1.05 if target else None)
    if "paste_chord_ms_p50" in h:
        n = int(number(h["paste_chord_ms_n"]))
        for stat in ("p50", "p99"):
            chord, plain = number(h[f"paste_chord_ms_{stat}"]), number(h[f"paste_plain_ms_{stat}"])
            q = ratio(chord, plain)
            target = "≤ 1.02×" if stat == "p50" else ""
            table.add(2, f"PASTE 47 1 0 1 0 (Ctrl+Shift+V) → OK PASTE, nothing held, {stat} (ms; "
                      f"{n} each; reference: plain PASTE of the same helper, in turns)",
                      chord, plain, q, target, q <= 1.02 if target else None)
    n = int(number(h["startup_ms_n"]))
    for stat in ("p50", "max"):
        key = f"startup_ms_{stat}"
        q = ratio(number(h[key]), number(b[key]))
        target = "≤ 1.05×" if stat == "p50" else ""
        table.add(3, f"Start-up, spawn → READY 2, {stat} (ms; {n} starts)", number(h[key]),
                  number(b[key]), q, target, q <= 1.05 if target else None)


def idle_rows(table, results, sizes):
    hwm = {}
    for group in ("latency", "serve", "idle"):
        for road, runs in by_road(results, group).items():
            hwm[road] = max([hwm.get(road, 0)] + [number(v["hwm_kib"]) for v in runs])
    if both_roads(results, "idle"):
        h, b = both_roads(results, "idle")
        seconds = number(h["seconds"])
        cpu_h, cpu_b = number(h["cpu_us"]), number(b["cpu_us"])
        share = 100 * cpu_h / (seconds * 1e6)
        table.add(4, f"Idle CPU time over {seconds:.0f} s, all threads (µs; the helper: "
                  f"{share:.3f} % of one emulated CPU; reference: the bare reader with the "
                  "same 1000 ms timeout)", cpu_h, cpu_b, ratio(cpu_h, cpu_b),
                  "no measurable CPU: < 0.1 % of one CPU", share < 0.1)
        wakeups = number(h["wakeups"])
        table.add(4, f"Idle wake-ups over {seconds:.0f} s (scheduler's nr_wakeups)", wakeups,
                  number(b["wakeups"]), ratio(wakeups, number(b["wakeups"])),
                  f"≤ {seconds:.0f} (1/s)", wakeups <= seconds)
        table.add(4, f"Idle voluntary context switches over {seconds:.0f} s",
                  number(h["voluntary"]), number(b["voluntary"]),
                  ratio(number(h["voluntary"]), number(b["voluntary"])))
    if "helper" in hwm:
        table.add(4, "Peak RSS, VmHWM, highest of every run (KiB)", hwm["helper"],
                  hwm.get("bare"), ratio(hwm["helper"], hwm.get("bare")), "< 2048 KiB",
                  hwm["helper"] < 2048)
    table.add(4, "Binary size, Release (bytes; reference: the bare reader)",
              sizes["orlune-linux-input"], sizes["orlune-bench-reader"],
              ratio(sizes["orlune-linux-input"], sizes["orlune-bench-reader"]))


def burst_rows(table, results):
    roads = by_road(results, "burst")
    if "helper" not in roads:
        return
    batches = sorted({number(v["batch"]) for v in roads["helper"]})
    for batch in batches:
        h = [v for v in roads["helper"] if number(v["batch"]) == batch]
        b = [v for v in roads["bare"] if number(v["batch"]) == batch]
        typed = sum(number(v["typed_pairs"]) for v in h)
        hp, bp = sum(number(v["pairs"]) for v in h), sum(number(v["pairs"]) for v in b)
        drops = sum(number(v["syn_dropped_lines"]) for v in b)
        events = int(number(h[0]["key_events"]))
        per = "one key event" if batch == 1 else f"{batch:.0f} key events"
        lost = typed - hp
        loads = sorted(number(v["host_load"]) for v in h + b)
        table.add(5, f"Burst of {events:,} key events, {per} per write, {len(h)} rounds: "
                  f"DOWN/UP pairs arrived of {typed:,.0f} typed (helper {100 * hp / typed:.1f} %, "
                  f"reference {100 * bp / typed:.1f} %, at a host load average of "
                  f"{loads[0]:.1f}–{loads[-1]:.1f} as the rounds ended; SYN_DROPPED: reference "
                  f"counted {drops:.0f}; helper "
                  + ("lost pairs, so its queue overflowed too" if lost > 0 else "none lost")
                  + ")", hp, bp, ratio(hp, bp), "≥ 0.99× reference", ratio(hp, bp) >= 0.99)
        hl = sorted(number(v["last_up_ms"]) for v in h)[len(h) // 2]
        bl = sorted(number(v["last_up_ms"]) for v in b)[len(b) // 2]
        wl = sorted(number(v["written_ms"]) for v in h)[len(h) // 2]
        table.add(5, f"Burst, {per} per write: start → last UP read, median (ms; "
                  f"writing took {wl:,.0f})", hl, bl, ratio(hl, bl))


def by_watched(results, group):
    """Per number of keyboards watched: the group's figures of both roads."""
    roads = by_road(results, group)
    pairs = {}
    for road in ("helper", "bare"):
        for values in roads.get(road, []):
            pairs.setdefault(int(number(values["watched"])), {})[road] = values
    return pairs


def p50_and_max_rows(table, row, h, b, prefix, limit, label, stats=("p50", "max")):
    # The median and the maximum (or the `stats` asked for) of `prefix`,
    # helper against reference; the median is held to `limit` times the
    # reference.
    for stat in stats:
        key = f"{prefix}_{stat}"
        q = ratio(number(h[key]), number(b[key]))
        target = f"≤ {limit}×" if stat == "p50" else ""
        table.add(row, label(stat), number(h[key]), number(b[key]), q, target,
                  q <= limit if target else None)


def churn_rows(table, results):
    # The "bare" road of this group is the same helper with nothing changing.
    for watched, pair in sorted(by_watched(results, "churn").items()):
        if "helper" not in pair or "bare" not in pair:
            continue
        h, b = pair["helper"], pair["bare"]
        what = "a keyboard" if watched == 1 else "a mouse"
        n = int(number(h["paste_ms_n"]))
        p50_and_max_rows(
            table, 8, h, b, "paste_ms", 1.1,
            lambda stat: f"PASTE → OK PASTE while {what} comes and goes, {watched} "
            f"keyboard{'s' if watched > 1 else ''} watched, {stat} (ms; {n} pastes, "
            f"{number(h['changes']):.0f} changes; reference: the same helper idle)")


def rescan_rows(table, results):
    pairs = by_watched(results, "rescan")
    one, many = pairs.get(1, {}).get("bare"), None
    for watched, pair in pairs.items():
        if watched != 1 and "helper" in pair:
            many = (watched, pair["helper"])
    if not one or not many:
        return
    watched, h = many
    n = int(number(h["held_us_n"]))
    holds = int(number(h["holds"]))
    for key, name in (("held_us_p50", "p50"), ("held_us_max", "max")):
        table.add(8, f"One rescan after a mouse comes or goes: state_lock held, {name} (µs; "
                  f"{n} rescans, taking it {holds} time{'s' if holds != 1 else ''} each; helper: "
                  f"{watched} keyboards watched, reference: 1)", number(h[key]),
                  number(one[key]), ratio(number(h[key]), number(one[key])))


def buttons_rows(table, results):
    wake = {v["state"]: v for group, v in results if group == "buttons_wakeups"}
    if "idle" in wake and "moving" in wake:
        idle, moving = number(wake["idle"]["wakeups"]), number(wake["moving"]["wakeups"])
        seconds = number(wake["moving"]["seconds"])
        reports = number(wake["moving"]["reports"])
        table.add(11, f"Wake-ups over {seconds:.0f} s, BTN_SIDE the shortcut, the mouse moving at "
                  f"1000 reports/s ({reports:,.0f} reports; reference: the same helper idle for "
                  f"the same time; voluntary switches "
                  f"{number(wake['moving']['voluntary']):.0f} against "
                  f"{number(wake['idle']['voluntary']):.0f})", moving, idle,
                  ratio(moving, idle), "≤ idle + 2", moving <= idle + 2)
    for group, helper_road, reference_road, label, limit in (
            ("buttons_latency", "button", "key",
             "BTN_SIDE → DOWN against the key A → DOWN, the same helper", 1.05),
            ("masks_latency", "masks", "none",
             "Key → DOWN with the event masks against the same helper with the kernel "
             "refusing them", 1.0)):
        roads = {v["road"]: v for g, v in results if g == group}
        if helper_road not in roads or reference_road not in roads:
            continue
        h, b = roads[helper_road], roads[reference_road]
        n = int(number(h["down_n"]))
        for stat in ("p50", "p99"):
            key = f"down_{stat}"
            q = ratio(number(h[key]), number(b[key]))
            target = f"≤ {limit:.2f}×" if stat == "p50" else ""
            table.add(11, f"{label}, {stat} (µs; {n} presses)", number(h[key]), number(b[key]),
                      q, target, q <= limit if target else None)


def exit_rows(table, results):
    if not both_roads(results, "exit"):
        return
    h, b = both_roads(results, "exit")
    n = int(number(h["exit_ms_n"]))
    p50_and_max_rows(
        table, 9, h, b, "exit_ms", 1.2,
        lambda stat: f"EXIT → process exit, {stat} (ms; {n} each; reference: the bare helper "
        "holding a uinput keyboard and two descriptors on the keyboard)")


def sandbox_rows(table, results):
    # The same helper on both roads; the reference is the road where the
    # preload makes its no_new_privs request fail, so it serves unconfined.
    roads = by_road(results, "sandbox")
    if "sandboxed" not in roads or "unconfined" not in roads:
        return
    h, b = roads["sandboxed"][0], roads["unconfined"][0]
    n = int(number(h["startup_ms_n"]))
    p50_and_max_rows(
        table, 10, h, b, "startup_ms", 1.02,
        lambda stat: f"Start-up, spawn → READY 2, sandboxed, {stat} (ms; {n} starts; "
        "reference: the same helper unconfined)")
    n = int(number(h["paste_ms_n"]))
    p50_and_max_rows(
        table, 10, h, b, "paste_ms", 1.02,
        lambda stat: f"PASTE → OK PASTE, sandboxed, {stat} (ms; {n} pastes; "
        "reference: the same helper unconfined)")


def named_rows(table, results):
    # The same helper binary on both roads, side by side: with the eight named
    # shortcuts beside the unnamed one, and with the unnamed one alone.
    roads = by_road(results, "named_latency")
    if "named" in roads and "alone" in roads:
        h, b = roads["named"][0], roads["alone"][0]
        n = int(number(h["down_n"]))
        p50_and_max_rows(
            table, 13, h, b, "down", 1.05,
            lambda stat: f"Key → DOWN of the unnamed shortcut with 8 named ones configured, "
            f"{stat} (µs; {n} presses; reference: the same helper with the unnamed one alone, "
            "listening side by side)", stats=("p50", "p99", "max"))
    roads = by_road(results, "named_typing")
    if "named" in roads and "alone" in roads:
        h, b = roads["named"][0], roads["alone"][0]
        cpu_h, cpu_b = number(h["cpu_us_per_key"]), number(b["cpu_us_per_key"])
        q = ratio(cpu_h, cpu_b)
        table.add(13, "CPU time per key event of ordinary typing, all threads, with 8 named ones "
                  "configured, summed over the blocks (µs, emulated CPU; "
                  f"{number(h['key_events']):,.0f} key events; voluntary switches per key event "
                  f"{fmt(number(h['voluntary_per_key']))} against "
                  f"{fmt(number(b['voluntary_per_key']))}; reference: the same helper with the "
                  "unnamed one alone, side by side)", cpu_h, cpu_b, q)
        # The helper that opened the keyboard first can take far more CPU time
        # than the other on a busy host, block after block, and the blocks
        # take turns; over the sums a busy block's order outweighs a quiet
        # one's. The geometric mean of each block's figure weighs the blocks
        # alike, so that each pair of blocks cancels the order.
        blocks_h = [number(x) for x in h["blocks_cpu_us_per_key"].split(",")]
        blocks_b = [number(x) for x in b["blocks_cpu_us_per_key"].split(",")]
        g_h, g_b = geometric_mean(blocks_h), geometric_mean(blocks_b)
        q = ratio(g_h, g_b)
        table.add(13, "CPU time per key event of ordinary typing with 8 named ones configured, "
                  f"geometric mean of the {len(blocks_h)} blocks' own (µs, emulated CPU; each "
                  "block's ratio from "
                  f"{min(x / y for x, y in zip(blocks_h, blocks_b)):.2f} to "
                  f"{max(x / y for x, y in zip(blocks_h, blocks_b)):.2f}; reference: the same "
                  "helper with the unnamed one alone, side by side)", g_h, g_b, q, "≤ 1.05×",
                  q <= 1.05)


def named_matcher_rows(table, medians, counts):
    # Row 6 with nine shortcuts: the helper's matcher with the eight named
    # ones configured, against itself with the unnamed one alone.
    for stream, name in (("typing", "ordinary typing, nothing emitted"),
                         ("shortcut", "Ctrl held, Space down/up, a line per key event")):
        h, b = medians.get(f"named_{stream}"), medians.get(f"helper_{stream}")
        if h and b:
            table.add(6, f"Matcher in-process with 9 shortcuts, {name} (million records/s, host; "
                      "reference: the unnamed one alone)", h / 1e6, b / 1e6, ratio(h, b))
        h, b = counts.get(f"named_{stream}"), counts.get(f"helper_{stream}")
        if h and b:
            table.add(6, f"Matcher in-process with 9 shortcuts, {name} (instructions per record, "
                      "callgrind; reference: the unnamed one alone)", h, b, ratio(h, b))


def matcher_rows(table, medians, counts):
    for stream, name in (("typing", "ordinary typing, nothing emitted"),
                         ("shortcut", "Ctrl held, Space down/up, a line per key event")):
        h, b = medians.get(f"helper_{stream}"), medians.get(f"bare_{stream}")
        if h and b:
            table.add(6, f"Matcher in-process, {name} (million records/s, host)",
                      h / 1e6, b / 1e6, ratio(h, b))
        h, b = counts.get(f"helper_{stream}"), counts.get(f"bare_{stream}")
        if h and b:
            table.add(6, f"Matcher in-process, {name} (instructions per record, callgrind)",
                      h, b, ratio(h, b))


def machine_info(results, options):
    guest = next((v for g, v in results if g == "machine"), {})
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f
                      if line.startswith("model name")), "unknown")
    qemu = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True,
                          text=True).stdout.splitlines()
    return [
        ("Date", datetime.datetime.now().strftime("%Y-%m-%d %H:%M")),
        ("Helper", options.helper or BUILT_FROM),
        ("Host", f"{os.cpu_count()} CPUs (nproc), {model}, Linux {platform.release()}, "
                 f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} at the end"),
        ("QEMU", (qemu[0] if qemu else "unknown") + ", TCG"),
        ("Guest", f"Linux {guest.get('kernel', '?')}, {guest.get('cpus', '?')} vCPUs, "
                  f"clocksource {guest.get('clocksource', '?')}"),
    ]


def sizes(helper):
    return {"orlune-linux-input": os.path.getsize(helper or artefact("orlune-linux-input")),
            "orlune-bench-reader": os.path.getsize(artefact("orlune-bench-reader"))}


def update_doc(table, machine, command):
    with open(DOC) as f:
        text = f.read()
    block = ("<!-- bench: begin (written by bench/run.py --update-doc) -->\n"
             + "\n".join(f"- {k}: {v}" for k, v in machine)
             + f"\n- Command: `{command}`\n\n" + table.markdown()
             + "\n<!-- bench: end -->")
    text = re.sub(r"<!-- bench: begin.*?<!-- bench: end -->", lambda _: block, text,
                  flags=re.S)
    with open(DOC, "w") as f:
        f.write(text)
    log(f"table written to {os.path.relpath(DOC, ROOT)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--update-doc", action="store_true",
                        help="write the table and the machine into docs/benchmarks.md")
    parser.add_argument("--quick", action="store_true", help="fewer samples, for a try")
    parser.add_argument("--only", default=",".join(PARTS),
                        help=f"comma-separated parts of {','.join(PARTS)}")
    parser.add_argument("--helper", help="another helper binary to measure")
    parser.add_argument("--smp", type=int, default=4, help="the machine's processors")
    parser.add_argument("--machine-args", help="settings for bench/vm_bench.cpp instead of the "
                        "defaults, e.g. '--burst-key-events 20000 --burst-rounds 1'")
    options = parser.parse_args()
    options.only = [p for p in options.only.split(",") if p]

    build()
    medians = run_matcher() if "matcher" in options.only else {}
    counts = run_callgrind() if "matcher" in options.only else {}
    machine_parts = [p for p in options.only if p not in HOST_PARTS]
    results = run_machine(options) if machine_parts else []
    if "console" in options.only:
        results += run_console(ROOT, os.path.join(BUILD, "vm"),
                               options.helper or artefact("orlune-linux-input"),
                               artefact("orlune-bench-console"), log, options.quick)

    table = Table()
    latency_rows(table, results)
    serve_rows(table, results)
    idle_rows(table, results, sizes(options.helper))
    burst_rows(table, results)
    matcher_rows(table, medians, counts)
    syscall_rows(table, results)
    churn_rows(table, results)
    rescan_rows(table, results)
    exit_rows(table, results)
    buttons_rows(table, results)
    sandbox_rows(table, results)
    named_rows(table, results)
    named_matcher_rows(table, medians, counts)
    console_rows(table, results)
    table.rows.sort(key=lambda row: row[0])
    machine = machine_info(results, options)
    print()
    for key, value in machine:
        print(f"{key}: {value}")
    print()
    print(table.markdown())
    if options.update_doc:
        update_doc(table, machine, "python3 bench/run.py --update-doc")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The console road: key lines of the test machine's console mode, timed from the host.

The test machine runs in console mode (tests/vm/run_vm.py --console, the
relay of tests/vm/console.cpp, as `scripts/build-and-run --vm` starts it),
with its PS/2 keyboard and the relay's mouse. Each sample writes a key line
and "PING" together and times the runner's standard output until "OK PONG":
the relay takes PING only once the key line is done (the keys down, held,
up, and the helper's monitor thread caught up), so that time less the hold
is the key line's own cost plus PING's. Two lines are timed, each with its
shortcut: ":ctrl-spc HOLD" (Ctrl+Space, keys of the keyboard alone) and
":ctrl-side HOLD" (Ctrl and the mouse's side button, where the button goes
down only once the helper has taken Ctrl in). The reference is a PING
alone, written and answered over the same road between the samples. The
relay also notes the hold as the machine's kernel timed it, from the last
press to the first release.
"""

import os
import re
import statistics
import subprocess
import sys
import time

HOLD_MS = 100
SAMPLES = 20
# (the shortcut, the key line's names)
LINES = [("SHORTCUT 57 1 0 0 0", "ctrl-spc"), ("SHORTCUT 275 1 0 0 0", "ctrl-side")]


def traced(keys):
    return re.compile(r"console: held :%s \d+ ([0-9.]+) ms" % keys)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Console:
    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)

    def write(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()
        return time.monotonic()

    def until(self, wanted):
        for raw in iter(self.process.stdout.readline, b""):
            if raw.decode(errors="replace").rstrip("\n") == wanted:
                return time.monotonic()
        raise RuntimeError(f"the console ended before {wanted!r}")

    def close(self):
        self.process.stdin.close()
        stderr = self.process.stderr.read().decode(errors="replace")
        return self.process.wait(), stderr


def run_console(root, cache, helper, relay, log, quick=False):
    """Boots the machine in console mode and returns the figures as
    (group, values) pairs like the machine's part."""
    samples = 5 if quick else SAMPLES
    command = [sys.executable, os.path.join(root, "tests", "vm", "run_vm.py"), "--cache", cache,
               "--console", relay, "--helper", helper, "--append", "tsc=reliable",
               "--env", "ORLUNE_VM_CONSOLE_TRACE=1", "--timeout", "900"]
    log(" ".join(command))
    # Its standard error is read at the end: the console's lines are few.
    console = Console(command)
    values = {"n": samples}
    try:
        console.until("READY 2")
        for shortcut, keys in LINES:
            console.write(shortcut + "\n")
            console.until("OK SHORTCUT capture=1")
            lines, pings = [], []
            for _ in range(samples):
                start = console.write(f":{keys} {HOLD_MS}\nPING\n")
                console.until("EVENT SHORTCUT UP")
                lines.append((console.until("OK PONG") - start) * 1e3 - HOLD_MS)
                start = console.write("PING\n")
                pings.append((console.until("OK PONG") - start) * 1e3)
            values[keys] = {"line_p50": percentile(lines, 0.5), "line_max": max(lines),
                            "ping_p50": percentile(pings, 0.5), "ping_max": max(pings)}
    finally:
        status, stderr = console.close()
    if status != 0:
        sys.exit(f"bench: the console's machine failed (status {status}):\n{stderr[-2000:]}")
    for _, keys in LINES:
        holds = [float(m.group(1)) for m in traced(keys).finditer(stderr)]
        values[keys].update(hold_p50=statistics.median(holds) if holds else None,
                            hold_min=min(holds) if holds else None)
    values["host_load"] = f"{os.getloadavg()[0]:.1f}"
    return [("console", values)]


def console_rows(table, results):
    figures = next((v for group, v in results if group == "console"), None)
    if not figures:
        return
    n = figures["n"]
    for _, keys in LINES:
        line_figures = figures[keys]
        for stat in ("p50", "max"):
            line, ping = line_figures[f"line_{stat}"], line_figures[f"ping_{stat}"]
            beyond = line - ping
            table.add(12, f"Console key line :{keys} {HOLD_MS} → done, beyond its hold, {stat} "
                      f"(ms; {n} lines, each with a PING after it; reference: a PING alone over "
                      f"the same road; the key line's own time beyond the hold: {beyond:.0f} ms)",
                      line, ping, line / ping if ping else None,
                      "< 200 ms beyond the hold" if stat == "p50" else "",
                      beyond < 200 if stat == "p50" else None)
        if line_figures["hold_p50"] is not None:
            table.add(12, f"Console key line :{keys} {HOLD_MS}: the hold the machine's kernel "
                      f"saw, last press → first release, p50 (ms; the shortest "
                      f"{line_figures['hold_min']:.1f}; reference: the hold asked)",
                      line_figures["hold_p50"], float(HOLD_MS), line_figures["hold_p50"] / HOLD_MS,
                      "≥ the hold asked", line_figures["hold_min"] >= HOLD_MS)

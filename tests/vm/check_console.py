#!/usr/bin/env python3
"""Console mode as a person or a script uses it: check_console.py CASE RUN_VM [RUNNER OPTIONS...]

Runs `RUN_VM --console ...` (the machine with the helper attached to the
runner's standard input and output) on one case:

- session: a command, the shortcut Ctrl+Space, the keys pressed on the PS/2
  keyboard, a paste, and the end of input. The relay takes each line only
  once the last one had its effect, so the helper's output is exactly the
  lines below, in this order, and the run ends with the helper's status 0.
- hold: a key line's hold. Ctrl+Space held 1000 ms gives DOWN, and UP at
  least 80 % of the hold later as the lines reach us (load only lengthens
  the gap), and the kernel saw the keys held at least that long; Space put
  down before Ctrl is not the shortcut.
- bad_lines: each kind of bad key line ends console mode with status 2 and a
  line naming it on standard error; nothing of it is pressed (the bare Space
  shortcut stays silent) and the lines after it are not run.
- hangup: SIGHUP of the runner, in console mode and in shell mode, once the
  machine runs: the runner ends with 129 and leaves no directory behind.

A runner that cannot start the machine here exits 77, which is passed on (a
skip).
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
BAD_LINE = 2


class Skip(Exception):
    """The machine cannot run here."""


def run_session(runner, session, env_extra=()):
    """Runs a whole session piped in; returns (status, stdout lines, stderr)."""
    command = [sys.executable, *runner, *[f"--env={item}" for item in env_extra]]
    result = subprocess.run(command, input=session, text=True, capture_output=True)
    if result.returncode == SKIP:
        raise Skip(result.stderr)
    return result.returncode, result.stdout.splitlines(), result.stderr


def failure(what, status, lines, stderr, expected=None):
    text = [f"FAIL: {what}", f"status {status}, standard output:"]
    text += [f"  {line}" for line in lines]
    if expected is not None:
        text += ["expected:"] + [f"  {line}" for line in expected]
    text += ["--- standard error (the runner and the machine's console)", stderr]
    return "\n".join(text)


def case_session(runner):
    session = "PING\nSHORTCUT 57 1 0 0 0\n:spc\n:ctrl-spc\n:ctrl-alt-spc\nPASTE\n"
    # Space alone and Ctrl+Alt+Space are not the shortcut: nothing for them.
    expected = ["READY 2", "OK PONG", "OK SHORTCUT capture=1", "EVENT SHORTCUT DOWN",
                "EVENT SHORTCUT UP", "OK PASTE"]
    status, lines, stderr = run_session(runner, session)
    if status != 0 or lines != expected:
        return failure("the session's output", status, lines, stderr, expected)
    print("session OK:", " | ".join(lines))
    return None


HOLD_MS = 1000
TRACED = re.compile(r"console: held :ctrl-spc %d ([0-9.]+) ms" % HOLD_MS)


def case_hold(runner):
    command = [sys.executable, *runner, "--env=ORLUNE_VM_CONSOLE_TRACE=1"]
    expected = ["READY 2", "OK SHORTCUT capture=1", "EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP",
                "OK PONG"]
    # Each line is written once the one before it came back, and each line
    # that comes back is timed; anything unexpected ends the input.
    script = {"READY 2": "SHORTCUT 57 1 0 0 0", "OK SHORTCUT capture=1": f":ctrl-spc {HOLD_MS}",
              "EVENT SHORTCUT UP": ":spc-ctrl 200\nPING"}
    arrivals = []
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=errors)
        for raw in iter(process.stdout.readline, b""):
            line = raw.decode(errors="replace").rstrip("\n")
            arrivals.append((time.monotonic(), line))
            if process.stdin.closed:
                continue
            position = len(arrivals) - 1
            if position >= len(expected) or line != expected[position] or line == "OK PONG":
                process.stdin.close()
            elif line in script:
                process.stdin.write(script[line].encode() + b"\n")
                process.stdin.flush()
        status = process.wait()
        errors.seek(0)
        stderr = errors.read().decode(errors="replace")
    if status == SKIP:
        raise Skip(stderr)
    lines = [line for _, line in arrivals]
    if status != 0 or lines != expected:
        return failure("the lines of a held shortcut", status, lines, stderr, expected)
    gap_ms = (arrivals[3][0] - arrivals[2][0]) * 1000
    if gap_ms < 0.8 * HOLD_MS:
        return failure(f"DOWN and UP came {gap_ms:.0f} ms apart, held {HOLD_MS} ms",
                       status, lines, stderr)
    traced = TRACED.search(stderr)
    if not traced or float(traced.group(1)) < HOLD_MS:
        return failure(f"the kernel did not see the keys held {HOLD_MS} ms", status, lines, stderr)
    print(f"hold OK: DOWN and UP {gap_ms:.0f} ms apart here, the keys held"
          f" {traced.group(1)} ms in the machine, asked {HOLD_MS}")
    return None


# A line of each kind: an unknown key name (the known one before it is not
# pressed either), nothing after ':', a hold that is no number, a negative one.
BAD_LINES = [":spc-foo", ":", ":spc abc", ":spc -5"]


def case_bad_lines(runner):
    expected = ["READY 2", "OK SHORTCUT capture=1"]
    for bad in BAD_LINES:
        session = f"SHORTCUT 57 0 0 0 0\n{bad}\nPING\n"
        status, lines, stderr = run_session(runner, session)
        named = [line for line in stderr.splitlines()
                 if "bad key line" in line and repr(bad) in line]
        if status != BAD_LINE or lines != expected or len(named) != 1:
            return failure(f"the bad key line {bad!r}: status {BAD_LINE}, one line on standard "
                           "error naming it, nothing pressed and nothing after it run",
                           status, lines, stderr, expected)
        print(f"bad key line {bad!r} OK: {named[0]}")
    return None


def read_until(stream, wanted, timeout):
    """Reads lines of `stream` until one contains `wanted`; False at its end
    or after `timeout` seconds (the machine's start-up, not a test's wait)."""
    deadline = time.monotonic() + timeout
    pending = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        data = os.read(stream.fileno(), 4096)
        if not data:
            return False
        pending += data
        if wanted.encode() in pending:
            return True
        pending = pending[-len(wanted):]
    return False


def case_hangup(runner):
    for mode, started in (("console", "READY 2"), ("shell", "vm: shell;")):
        scratch = tempfile.mkdtemp(prefix="hangup-", dir="/tmp")
        try:
            command = [sys.executable, *runner]
            if mode == "shell":
                at = command.index("--console")
                command[at:at + 2] = ["--shell", "--tests", command[at + 1]]
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, env=dict(os.environ,
                                                                           TMPDIR=scratch))
            if not read_until(process.stdout, started, 600):
                process.kill()
                status = process.wait()
                if status == SKIP:
                    raise Skip(f"{mode} mode could not start the machine")
                return f"FAIL: {mode} mode did not show {started!r} (status {status})"
            process.send_signal(signal.SIGHUP)
            status = process.wait()
            left = os.listdir(scratch)
            if status != 128 + signal.SIGHUP or left:
                return (f"FAIL: SIGHUP in {mode} mode: status {status} (expected "
                        f"{128 + signal.SIGHUP}), left in the temporary directory: {left}")
            print(f"hangup in {mode} mode OK: status {status}, nothing left")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return None


CASES = {"session": case_session, "hold": case_hold, "bad_lines": case_bad_lines,
         "hangup": case_hangup}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in CASES:
        sys.exit(f"usage: check_console.py {{{','.join(CASES)}}} RUN_VM [RUNNER OPTIONS...]")
    try:
        problem = CASES[sys.argv[1]](sys.argv[2:])
    except Skip as e:
        print(e, end="")
        return SKIP
    if problem:
        print(problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

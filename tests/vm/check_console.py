#!/usr/bin/env python3
"""Console mode as a person or a script uses it: check_console.py CASE RUN_VM [RUNNER OPTIONS...]

Runs `RUN_VM --console ...` (the machine with the helper attached to the
runner's standard input and output) on one case:

- session: a command, the shortcut Ctrl+Space, the keys pressed on the PS/2
  keyboard, the three paste chords with what each typed, lines the helper
  takes in two pieces (the second a PASTE), the keyboard unplugged and
  plugged in again, then a shortcut on the mouse's side button, its motion,
  wheel and other buttons, the mouse unplugged and plugged in again, and a
  named shortcut on Escape beside it, then switched off. The relay takes
  each line only once the last one had its effect, so the output is exactly
  the lines below, in this order, and the run ends with the helper's
  status 0.
- hold: a key line's hold, of a key and of a button. Ctrl+Space and
  Ctrl+side, each held 1000 ms, give DOWN, and UP at least 80 % of the hold
  later as the lines reach us (load only lengthens the gap), and the kernel
  saw the keys held at least that long; Space, or the button, put down
  before Ctrl is not the shortcut.
- no_keyboard: a machine booted without a keyboard of its own
  (i8042.nokbd): capture=0 for no shortcut and for Ctrl+Space, whatever the
  relay uses to follow the helper; capture=1 for the mouse's side button,
  lost and regained as the mouse is unplugged and plugged in.
- bad_lines: each kind of bad key line ends console mode with status 2 and a
  line naming it on standard error; nothing of it is pressed (the bare Space
  shortcut stays silent) and the lines after it are not run. The runner's
  verdict on every kind of line, good and bad, is checked as well.
- hangup: SIGHUP of the runner, in console mode and in shell mode, once the
  machine runs, and Ctrl-C (SIGINT to its process group, as a terminal sends
  it) in console mode: the runner ends with 129 or 130 and leaves no
  directory behind; in console mode its last line on standard error, after
  qemu's own, says so.
- self_test: scripts/build-and-run --self-test and --version run the helper
  where there is no uinput, and --vm --self-test runs the self-test in the
  machine (the script's build left out: its cmake is a stub, its build tree
  the one under test).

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


# The helper's pause between a chord's two reports: the least a typed line
# can say the last key was held.
PASTE_HOLD_MS = 12
HELD = "{held}"


def same_lines(lines, expected):
    """`lines` are `expected`, where HELD in an expected line stands for a
    number of milliseconds of at least PASTE_HOLD_MS."""
    if len(lines) != len(expected):
        return False
    for line, wanted in zip(lines, expected):
        pattern = re.escape(wanted).replace(re.escape(HELD), r"(\d+)")
        match = re.fullmatch(pattern, line)
        if not match or any(int(held) < PASTE_HOLD_MS for held in match.groups()):
            return False
    return True


def case_session(runner):
    # Space alone and Ctrl+Alt+Space are not the shortcut: nothing for them.
    # Nor are the mouse's motion, its wheel and its other buttons, which the
    # helper does not even read while the shortcut is the side button.
    session = ["PING", "SHORTCUT 57 1 0 0 0", ":spc", ":ctrl-spc", ":ctrl-alt-spc",
               "PASTE", "PASTE 47 1 0 1 0", "PASTE 110 0 0 1 0", "PASTE 0 0 0 0 0",
               "P" * 126 + "\r", "P" * 127 + "PASTE", ":unplug keyboard", ":plug keyboard",
               ":ctrl-spc", "SHORTCUT 275 0 0 0 0", ":side", ":move 10 -5", ":wheel 1", ":wheel -2",
               ":left-right-middle-extra", ":unplug mouse", ":plug mouse", ":side 300",
               "SHORTCUT cancel 1 0 0 0 0", ":esc", "SHORTCUT cancel OFF", ":esc"]
    expected = ["READY 2", "OK PONG", "OK SHORTCUT capture=1", "EVENT SHORTCUT DOWN",
                "EVENT SHORTCUT UP",
                "OK PASTE", f"(typed LEFTCTRL+V, held {HELD} ms)",
                "OK PASTE", f"(typed LEFTCTRL+LEFTSHIFT+V, held {HELD} ms)",
                "OK PASTE", f"(typed LEFTSHIFT+INSERT, held {HELD} ms)",
                "ERR invalid paste keys",
                # 126 characters and the carriage return, then the newline alone.
                "ERR unsupported command", "ERR unsupported command",
                # 127 characters, then PASTE as a command of its own.
                "ERR unsupported command", "OK PASTE", f"(typed LEFTCTRL+V, held {HELD} ms)",
                "EVENT CAPTURE UNAVAILABLE", "EVENT CAPTURE READY",
                "EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP",
                "OK SHORTCUT capture=1", "EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP",
                "EVENT CAPTURE UNAVAILABLE", "EVENT CAPTURE READY",
                "EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP",
                "OK SHORTCUT cancel capture=1", "EVENT SHORTCUT DOWN cancel",
                "EVENT SHORTCUT UP cancel", "OK SHORTCUT cancel OFF"]
    status, lines, stderr = run_session(runner, "".join(line + "\n" for line in session))
    if status != 0 or not same_lines(lines, expected):
        return failure("the session's output", status, lines, stderr, expected)
    print("session OK:", " | ".join(lines))
    return None


HOLD_MS = 1000
# (the shortcut, the key line that holds it, the same names in the wrong order)
HELD_SHORTCUTS = [("SHORTCUT 57 1 0 0 0", "ctrl-spc", "spc-ctrl"),
                  ("SHORTCUT 275 1 0 0 0", "ctrl-side", "side-ctrl")]


def case_hold(runner):
    command = [sys.executable, *runner, "--env=ORLUNE_VM_CONSOLE_TRACE=1"]
    # The lines expected, each with what is written once it came back. A
    # key line and the command after it go together: the relay takes the
    # command only once the line is done, so its reply ends what the line
    # gave, and a line that gave nothing fails at once.
    steps = [("READY 2", HELD_SHORTCUTS[0][0])]
    for n, (_, keys, wrong) in enumerate(HELD_SHORTCUTS):
        following = HELD_SHORTCUTS[n + 1][0] if n + 1 < len(HELD_SHORTCUTS) else "PING"
        steps += [("OK SHORTCUT capture=1", f":{keys} {HOLD_MS}\nPING"),
                  ("EVENT SHORTCUT DOWN", None), ("EVENT SHORTCUT UP", None),
                  ("OK PONG", f":{wrong} 200\n{following}")]
    steps.append(("OK PONG", None))
    expected = [line for line, _ in steps]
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
            if position >= len(expected) - 1 or line != expected[position]:
                process.stdin.close()
            elif steps[position][1]:
                process.stdin.write(steps[position][1].encode() + b"\n")
                process.stdin.flush()
        status = process.wait()
        errors.seek(0)
        stderr = errors.read().decode(errors="replace")
    if status == SKIP:
        raise Skip(stderr)
    lines = [line for _, line in arrivals]
    if status != 0 or lines != expected:
        return failure("the lines of the held shortcuts", status, lines, stderr, expected)
    report = []
    for n, (_, keys, _) in enumerate(HELD_SHORTCUTS):
        down, up = arrivals[2 + 4 * n][0], arrivals[3 + 4 * n][0]
        gap_ms = (up - down) * 1000
        if gap_ms < 0.8 * HOLD_MS:
            return failure(f":{keys}: DOWN and UP came {gap_ms:.0f} ms apart, held {HOLD_MS} ms",
                           status, lines, stderr)
        traced = re.search(r"console: held :%s %d ([0-9.]+) ms" % (keys, HOLD_MS), stderr)
        if not traced or float(traced.group(1)) < HOLD_MS:
            return failure(f"the kernel did not see :{keys} held {HOLD_MS} ms",
                           status, lines, stderr)
        report.append(f":{keys}: DOWN and UP {gap_ms:.0f} ms apart here, held"
                      f" {traced.group(1)} ms in the machine")
    print(f"hold OK, asked {HOLD_MS} ms: " + "; ".join(report))
    return None


def case_no_keyboard(runner):
    # The relay neither presses nor names a keyboard that is not there.
    session = ["SHORTCUT OFF", "SHORTCUT 57 1 0 0 0", ":ctrl-spc", ":plug keyboard",
               "SHORTCUT 275 0 0 0 0", ":side", ":unplug mouse", ":side", ":plug mouse",
               ":side", "PING"]
    expected = ["READY 2", "OK SHORTCUT capture=0", "OK SHORTCUT capture=0",
                "OK SHORTCUT capture=1", "EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP",
                "EVENT CAPTURE UNAVAILABLE", "EVENT CAPTURE READY",
                "EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP", "OK PONG"]
    status, lines, stderr = run_session([*runner, "--append=i8042.nokbd"],
                                        "".join(line + "\n" for line in session))
    if status != 0 or lines != expected:
        return failure("a machine without a keyboard of its own", status, lines, stderr,
                       expected)
    print("no keyboard OK:", " | ".join(lines))
    return None


# A line of each kind the README lists: an unknown key name (the known one
# before it is not pressed either), nothing after ':', a hold that is no
# number, a negative one, one beyond a day, more than keys and a hold.
BAD_LINES = [":spc-foo", ":", ":spc abc", ":spc -5", ":spc 86400001", ":spc 100 5"]
# The runner's verdict on each form of line, as (line, the kind of problem
# or None): the machine's part of a bad line is the same for every kind.
VERDICTS = [
    (":spc", None), (":ctrl-spc 500", None), (":ctrl-side", None), (":left-right 0", None),
    (":middle-extra 1.5", None), (":spc 86400000", None), (":move 10 -5", None),
    (":move 0 0", None), (":wheel -1", None), (":plug keyboard", None), (":unplug mouse", None),
    (":", "empty"), (":   ", "empty"), (":spc 1 2", "fields"), (":side 1 2", "fields"),
    (":foo", "name"), (":spc-", "name"), (":-spc", "name"), (":ctrl--spc", "name"),
    (":button", "name"), (":spc 1e3", "hold"), (":spc -5", "hold"), (":spc 86400000.5", "hold"),
    (":move 1", "move"), (":move 1 2 3", "move"), (":move a 1", "move"),
    (":move 2147483648 0", "move"), (":wheel", "wheel"), (":wheel 1.5", "wheel"),
    (":wheel 1 2", "wheel"), (":plug", "plug"), (":unplug printer", "plug"),
    (":plug mouse keyboard", "plug"),
]


def runner_verdicts(run_vm_path):
    """The lines of VERDICTS the runner judges otherwise, with its verdict."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(run_vm_path)))
    import run_vm  # pylint: disable=import-outside-toplevel
    names = {"spc", "ctrl", "alt", "shift", "left", "right", "a"}
    wrong = []
    for line, kind in VERDICTS:
        fault = run_vm.key_line_fault(line[1:], names)
        if (fault and fault[0]) != kind:
            wrong.append(f"{line!r}: {fault and fault[0]}, expected {kind}")
    return wrong


def case_bad_lines(runner):
    wrong = runner_verdicts(runner[0])
    if wrong:
        return "FAIL: the runner's verdicts on console lines:\n  " + "\n  ".join(wrong)
    print(f"the runner's verdicts on {len(VERDICTS)} lines OK")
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


# (mode, the signal, sent to the runner alone or to its process group as a
# terminal's Ctrl-C is)
ENDINGS = [("console", signal.SIGHUP, False), ("shell", signal.SIGHUP, False),
           ("console", signal.SIGINT, True)]


def case_hangup(runner):
    for mode, number, to_group in ENDINGS:
        name = signal.Signals(number).name
        scratch = tempfile.mkdtemp(prefix="hangup-", dir="/tmp")
        try:
            command = [sys.executable, *runner]
            started = "READY 2"
            if mode == "shell":
                at = command.index("--console")
                command[at:at + 2] = ["--shell", "--tests", command[at + 1]]
                started = "vm: shell;"
            with tempfile.TemporaryFile() as errors:
                process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=errors, start_new_session=to_group,
                                           env=dict(os.environ, TMPDIR=scratch))
                if not read_until(process.stdout, started, 600):
                    process.kill()
                    status = process.wait()
                    if status == SKIP:
                        raise Skip(f"{mode} mode could not start the machine")
                    return f"FAIL: {mode} mode did not show {started!r} (status {status})"
                if to_group:
                    os.killpg(process.pid, number)
                else:
                    process.send_signal(number)
                status = process.wait()
                errors.seek(0)
                last = (errors.read().decode(errors="replace").splitlines() or [""])[-1]
            left = os.listdir(scratch)
            # In shell mode the machine's console is the terminal itself, and
            # the runner's lines go to standard output.
            closing = f"run_vm: ended by {name}: the machine is stopped; exit status {128 + number}"
            if status != 128 + number or left or (mode == "console" and last != closing):
                return (f"FAIL: {name} in {mode} mode: status {status} (expected "
                        f"{128 + number}), left in the temporary directory: {left}, the last "
                        f"line on standard error {last!r} (expected {closing!r})")
            print(f"{name} in {mode} mode OK: status {status}, nothing left, {last!r} last")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return None


def runner_option(runner, name):
    return runner[runner.index(name) + 1]


def stubbed_checkout(runner, scratch):
    """A checkout in `scratch` whose scripts/build-and-run builds nothing (its
    install-deps and the cmake on its PATH are stubs) and whose build tree
    holds the helper and the relay under test; returns its environment."""
    here = os.path.dirname(os.path.abspath(runner[0]))
    root = os.path.join(scratch, "checkout")
    os.makedirs(os.path.join(root, "scripts"))
    os.makedirs(os.path.join(root, "build", "tests", "vm"))
    os.makedirs(os.path.join(root, "tests"))
    shutil.copy(os.path.join(here, "..", "..", "scripts", "build-and-run"),
                os.path.join(root, "scripts"))
    os.symlink(here, os.path.join(root, "tests", "vm"))
    os.symlink(os.path.abspath(runner_option(runner, "--helper")),
               os.path.join(root, "build", "orlune-linux-input"))
    os.symlink(os.path.abspath(runner_option(runner, "--console")),
               os.path.join(root, "build", "tests", "vm", "orlune_vm_console"))
    with open(os.path.join(root, "build", "CMakeCache.txt"), "w") as cache:
        cache.write(f"ORLUNE_VM_CACHE:PATH={os.path.abspath(runner_option(runner, '--cache'))}\n")
    stubs = os.path.join(scratch, "stubs")
    os.makedirs(stubs)
    for stub in (os.path.join(root, "scripts", "install-deps"), os.path.join(stubs, "cmake")):
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(stub, 0o755)
    return root, dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"])


SELF_TEST = ["EVENT SHORTCUT DOWN", "EVENT SHORTCUT UP", "SELFTEST OK"]


def case_self_test(runner):
    scratch = tempfile.mkdtemp(prefix="build-and-run-", dir="/tmp")
    try:
        root, env = stubbed_checkout(runner, scratch)
        script = os.path.join(root, "scripts", "build-and-run")
        runs = [(["--self-test"], SELF_TEST), (["--version"], ["orlune-linux-input 2"]),
                (["--vm", "--self-test"], SELF_TEST)]
        for arguments, expected in runs:
            result = subprocess.run(["bash", script, *arguments], env=env, text=True,
                                    stdin=subprocess.DEVNULL, capture_output=True)
            if result.returncode == SKIP:
                raise Skip(result.stderr)
            lines = result.stdout.splitlines()
            if result.returncode != 0 or lines != expected:
                return failure(f"build-and-run {' '.join(arguments)}", result.returncode, lines,
                               result.stderr, expected)
            print(f"build-and-run {' '.join(arguments)} OK: {' | '.join(lines)}")
        if not os.path.exists("/dev/uinput"):
            result = subprocess.run(["bash", script], env=env, text=True,
                                    stdin=subprocess.DEVNULL, capture_output=True)
            if result.returncode != 2 or "uinput" not in result.stderr or result.stdout:
                return failure("build-and-run without uinput: status 2 and one line",
                               result.returncode, result.stdout.splitlines(), result.stderr)
            print(f"build-and-run without uinput OK: {result.stderr.strip()}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return None


CASES = {"session": case_session, "hold": case_hold, "no_keyboard": case_no_keyboard,
         "bad_lines": case_bad_lines, "hangup": case_hangup, "self_test": case_self_test}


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

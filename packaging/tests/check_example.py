#!/usr/bin/env python3
"""The integration example: check_example.py EXAMPLE HELPER

1. Against the real helper: either a clean run (READY 2, the shortcut
   configured, EXIT, status 0), or, where the helper cannot make its virtual
   keyboard (no /dev/uinput, as on machines whose kernel lacks it, or no
   access to it), exactly the helper's own message on standard error and
   status 2. The example is not told to paste here: on a desktop that would
   paste into whatever window has the focus.
2. Against a stand-in helper that sends an event before every reply: the
   example must still pair each command with its reply, print the events as
   events, paste on "paste" (with a chord when one is typed after it, or
   given with --chord once the helper has shown it takes chords) and end
   with EXIT and the helper's status.
3. Against a stand-in that takes named shortcuts and plays a recording:
   Ctrl+Space pressed after a paste, Escape once the cancel key is
   configured. The example must configure "cancel" on Escape as the
   recording starts and switch it off as Escape cancels it; a stand-in that
   refuses names gets none of it.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading

# The stand-in's replies; with a third argument it takes named shortcuts,
# and after the reply to a command of the table AFTER it sends that event.
STAND_IN = """\
import sys
log = open(sys.argv[1], "w")
names = len(sys.argv) > 2
print("READY 2", flush=True)
replies = {"PASTE": "OK PASTE", "PASTE 47 1 0 1 0": "OK PASTE", "PASTE 110 0 0 1 0": "OK PASTE",
           "PASTE 0 0 0 0 0": "ERR invalid paste keys", "EXIT": "OK EXIT",
           "SHORTCUT 57 1 0 0 0": "OK SHORTCUT capture=1",
           "SHORTCUT probe OFF": "OK SHORTCUT probe OFF" if names else
                                 "ERR invalid shortcut configuration",
           "SHORTCUT cancel 1 0 0 0 0": "OK SHORTCUT cancel capture=1",
           "SHORTCUT cancel OFF": "OK SHORTCUT cancel OFF"}
after = {"PASTE": "EVENT SHORTCUT DOWN", "SHORTCUT cancel 1 0 0 0 0": "EVENT SHORTCUT DOWN cancel"}
for line in sys.stdin:
    command = line.rstrip("\\n")
    log.write(command + "\\n")
    log.flush()
    if names:
        print(replies.get(command, "ERR unsupported command"), flush=True)
        if command in after:
            print(after[command], flush=True)
    else:
        print("EVENT CAPTURE READY", flush=True)
        print(replies.get(command, "ERR unsupported command"), flush=True)
    if command == "EXIT":
        sys.exit(0)
"""


def run(example, helper, commands, options=()):
    return subprocess.run([sys.executable, example, *options, helper], input=commands, text=True,
                          capture_output=True, timeout=30)


def show(result):
    return f"status {result.returncode}\n--- stdout\n{result.stdout}--- stderr\n{result.stderr}"


def check_real_helper(example, helper):
    result = run(example, helper, "quit\n")
    if result.returncode == 2:
        if not re.fullmatch(r"cannot open /dev/uinput: [^\n]+\n", result.stderr):
            return f"status 2 without exactly the helper's message:\n{show(result)}"
        print(f"the helper cannot make its virtual keyboard here: {result.stderr.strip()}")
        return None
    lines = result.stdout.splitlines()
    clean = (result.returncode == 0 and "helper ready" in lines
             and any(re.fullmatch(r"SHORTCUT 57 1 0 0 0 -> OK SHORTCUT capture=[01]", l) for l in lines)
             and "EXIT -> OK EXIT" in lines and not result.stderr)
    if not clean:
        return f"neither a clean run nor the helper's start-up failure:\n{show(result)}"
    print("clean run against the helper")
    return None


def stand_in_helper(directory, names):
    """A stand-in helper in `directory` and the file it logs its commands to."""
    helper, stand_in, received = (os.path.join(directory, name)
                                  for name in ("helper", "stand_in.py", "received"))
    with open(stand_in, "w") as script:
        script.write(STAND_IN)
    with open(helper, "w") as script:
        names_argument = " names" if names else ""
        script.write(f'#!/bin/sh\nexec "{sys.executable}" "{stand_in}" "{received}"{names_argument}\n')
    os.chmod(helper, 0o755)
    return helper, received


def check_stand_in(example, options, typed, sent):
    """The example against the stand-in without names, given `options` and
    `typed` on its input: the PASTE lines it must send, in order, are `sent`."""
    with tempfile.TemporaryDirectory() as directory:
        helper, received = stand_in_helper(directory, names=False)
        result = run(example, helper, typed + "quit\n", options)
        with open(received) as log:
            commands = log.read().splitlines()
    lines = result.stdout.splitlines()
    replies = {"PASTE 0 0 0 0 0": "ERR invalid paste keys", "SHORTCUT 57 1 0 0 0": "OK SHORTCUT capture=1",
               "SHORTCUT probe OFF": "ERR invalid shortcut configuration"}
    expected_commands = ["SHORTCUT 57 1 0 0 0", "SHORTCUT probe OFF"] + sent + ["EXIT"]
    expected = [f"{c} -> {replies.get(c, 'OK ' + c.split()[0])}" for c in expected_commands]
    problems = []
    if result.returncode != 0:
        problems.append(f"status {result.returncode}")
    if [l for l in lines if " -> " in l or l.startswith("helper exited")] != expected + [
            "helper exited with status 0"]:
        problems.append("commands not paired with their replies")
    if lines.count("event: EVENT CAPTURE READY") != len(expected_commands):
        problems.append("events not printed as events")
    if "this helper takes no named shortcuts: no cancel key" not in lines:
        problems.append("no word that there is no cancel key")
    if commands != expected_commands:
        problems.append(f"the helper received {commands}")
    if problems:
        return f"against the stand-in with {options}: " + ", ".join(problems) + "\n" + show(result)
    print(f"events and replies told apart, with {list(options) or 'no options'}")
    return None


def check_cancel_key(example):
    """The example against the stand-in with names, typed to as a person
    would: each line once the one before has had its effect. A paste, then
    Ctrl+Space starts a recording (the stand-in's DOWN after the PASTE
    reply), and Escape cancels it (its DOWN cancel once "cancel" is
    configured)."""
    with tempfile.TemporaryDirectory() as directory:
        helper, received = stand_in_helper(directory, names=True)
        process = subprocess.Popen([sys.executable, example, helper], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        watchdog = threading.Timer(30, process.kill)
        watchdog.start()
        seen = []

        def type_after(line, awaited):
            for output in process.stdout:
                seen.append(output.rstrip("\n"))
                if seen[-1] == awaited:
                    process.stdin.write(line)
                    process.stdin.flush()
                    return True
            return False

        typed = (type_after("paste\n", 'press Ctrl+Space; type "paste" or "quit"')
                 and type_after("quit\n", "SHORTCUT cancel OFF -> OK SHORTCUT cancel OFF"))
        output, errors = process.communicate()
        watchdog.cancel()
        seen += output.splitlines()
        with open(received) as log:
            commands = log.read().splitlines()
    expected_commands = ["SHORTCUT 57 1 0 0 0", "SHORTCUT probe OFF", "PASTE",
                         "SHORTCUT cancel 1 0 0 0 0", "SHORTCUT cancel OFF", "EXIT"]
    problems = []
    if not typed or process.returncode != 0:
        problems.append(f"status {process.returncode}, the lines awaited {'' if typed else 'not '}seen")
    if commands != expected_commands:
        problems.append(f"the helper received {commands}")
    for line in ("event: EVENT SHORTCUT DOWN", "recording...", "event: EVENT SHORTCUT DOWN cancel",
                 "recording cancelled"):
        if line not in seen:
            problems.append(f"no line {line!r}")
    if problems:
        return ("with the cancel key: " + ", ".join(problems) + "\n--- stdout\n" +
                "\n".join(seen) + "\n--- stderr\n" + errors)
    print("the cancel key configured as a recording starts, switched off as it is cancelled")
    return None


def main():
    example, helper = sys.argv[1:3]
    checks = (
        check_real_helper(example, helper),
        check_stand_in(example, (), "paste\npaste 47 1 0 1 0\n", ["PASTE", "PASTE 47 1 0 1 0"]),
        check_stand_in(example, ("--chord", "110 0 0 1 0"), "paste\npaste 47 1 0 1 0\n",
                       ["PASTE 0 0 0 0 0", "PASTE 110 0 0 1 0", "PASTE 47 1 0 1 0"]),
        check_cancel_key(example),
    )
    failures = [f for f in checks if f]
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

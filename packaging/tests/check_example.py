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
"""

import os
import re
import subprocess
import sys
import tempfile

STAND_IN = """\
import sys
log = open(sys.argv[1], "w")
print("READY 2", flush=True)
replies = {"PASTE": "OK PASTE", "PASTE 47 1 0 1 0": "OK PASTE", "PASTE 110 0 0 1 0": "OK PASTE",
           "PASTE 0 0 0 0 0": "ERR invalid paste keys", "EXIT": "OK EXIT",
           "SHORTCUT 57 1 0 0 0": "OK SHORTCUT capture=1"}
for line in sys.stdin:
    command = line.rstrip("\\n")
    log.write(command + "\\n")
    log.flush()
    print("EVENT SHORTCUT DOWN", flush=True)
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


def check_stand_in(example, options, typed, sent):
    """The example against the stand-in, given `options` and `typed` on its
    input: the PASTE lines it must send, in order, are `sent`."""
    with tempfile.TemporaryDirectory() as directory:
        helper, stand_in, received = (os.path.join(directory, name)
                                      for name in ("helper", "stand_in.py", "received"))
        with open(stand_in, "w") as script:
            script.write(STAND_IN)
        with open(helper, "w") as script:
            script.write(f'#!/bin/sh\nexec "{sys.executable}" "{stand_in}" "{received}"\n')
        os.chmod(helper, 0o755)
        result = run(example, helper, typed + "quit\n", options)
        with open(received) as log:
            commands = log.read().splitlines()
    lines = result.stdout.splitlines()
    replies = {"PASTE 0 0 0 0 0": "ERR invalid paste keys", "SHORTCUT 57 1 0 0 0": "OK SHORTCUT capture=1"}
    expected_commands = ["SHORTCUT 57 1 0 0 0"] + sent + ["EXIT"]
    expected = [f"{c} -> {replies.get(c, 'OK ' + c.split()[0])}" for c in expected_commands]
    problems = []
    if result.returncode != 0:
        problems.append(f"status {result.returncode}")
    if [l for l in lines if " -> " in l or l.startswith("helper exited")] != expected + [
            "helper exited with status 0"]:
        problems.append("commands not paired with their replies")
    if lines.count("event: EVENT SHORTCUT DOWN") != len(expected_commands):
        problems.append("events not printed as events")
    if commands != expected_commands:
        problems.append(f"the helper received {commands}")
    if problems:
        return f"against the stand-in with {options}: " + ", ".join(problems) + "\n" + show(result)
    print(f"events and replies told apart, with {list(options) or 'no options'}")
    return None


def main():
    example, helper = sys.argv[1:3]
    checks = (
        check_real_helper(example, helper),
        check_stand_in(example, (), "paste\npaste 47 1 0 1 0\n", ["PASTE", "PASTE 47 1 0 1 0"]),
        check_stand_in(example, ("--chord", "110 0 0 1 0"), "paste\npaste 47 1 0 1 0\n",
                       ["PASTE 0 0 0 0 0", "PASTE 110 0 0 1 0", "PASTE 47 1 0 1 0"]),
    )
    failures = [f for f in checks if f]
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

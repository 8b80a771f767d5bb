#!/usr/bin/env python3
"""Console mode with a script piped in: check_console.py RUN_VM [RUNNER OPTIONS...]

Runs `RUN_VM --console ...` (the machine with the helper attached to the
runner's standard input and output) on a short session: a command, the
shortcut Ctrl+Space, the keys pressed on the PS/2 keyboard, a paste, and the
end of input. The relay takes each line only once the last one had its
effect, so the helper's output is exactly the lines below, in this order,
and the run ends with the helper's status 0. A runner that cannot start the
machine here exits 77, which is passed on (a skip).
"""

import subprocess
import sys

SESSION = """\
PING
SHORTCUT 57 1 0 0 0
:spc
:ctrl-spc
:ctrl-alt-spc
PASTE
"""
# Space alone and Ctrl+Alt+Space are not the shortcut: nothing for them.
EXPECTED = [
    "READY 2",
    "OK PONG",
    "OK SHORTCUT capture=1",
    "EVENT SHORTCUT DOWN",
    "EVENT SHORTCUT UP",
    "OK PASTE",
]
SKIP = 77


def main():
    command = [sys.executable, *sys.argv[1:]]
    result = subprocess.run(command, input=SESSION, text=True, capture_output=True)
    if result.returncode == SKIP:
        print(result.stderr, end="")
        return SKIP
    lines = result.stdout.splitlines()
    if result.returncode == 0 and lines == EXPECTED:
        print("console mode OK:", " | ".join(lines))
        return 0
    print(f"FAIL: status {result.returncode} (expected 0), standard output:")
    print("".join(f"  {line}\n" for line in lines), end="")
    print("expected:")
    print("".join(f"  {line}\n" for line in EXPECTED), end="")
    print("--- standard error (the runner and the machine's console)")
    print(result.stderr, end="")
    return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A minimal parent of orlune-linux-input, as the dictation application is.

    examples/dictation_parent.py [--chord "KEY CTRL ALT SHIFT META"] [HELPER]

Starts the helper (by default where the Debian package installs it), waits
for "READY 2", configures Ctrl+Space as the shortcut and prints every event.
Type "paste" and Enter to have the helper paste: Ctrl+V, or the chord given
with --chord (--chord "47 1 0 1 0" is Ctrl+Shift+V, for a terminal;
"110 0 0 1 0" Shift+Insert; see the README for the key of V in other
layouts). "paste KEY CTRL ALT SHIFT META" pastes with that chord once.
"quit" or the end of input ends the helper with EXIT. Exits with the
helper's exit status.

If the helper cannot start, it says why in one line on its standard error
(for example "cannot open /dev/uinput: Permission denied") and exits with a
status of its own (2 in that case); this parent passes both on.
"""

import argparse
import queue
import subprocess
import sys
import threading

DEFAULT_HELPER = "/usr/libexec/orlune/orlune-linux-input"
CTRL_SPACE = "SHORTCUT 57 1 0 0 0"  # key 57 (Space) with Ctrl and nothing else
# Key code 0 is never a key: a helper that takes chords refuses it, one that
# knows only plain PASTE does not know the command. Nothing is typed either way.
CHORD_PROBE = "PASTE 0 0 0 0 0"


class Helper:
    def __init__(self, path):
        # The helper asks the kernel for SIGTERM when the thread that forked
        # it ends, not the whole process: start it from a thread that lives
        # as long as the helper should (here the main thread).
        self.process = subprocess.Popen(
            [path],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,  # only start-up failures are written there
            text=True,
            encoding="ascii",
        )
        self.replies = queue.Queue()
        threading.Thread(target=self._read_lines, daemon=True).start()

    def _read_lines(self):
        # Events can come at any time, even between a command and its reply;
        # the first word tells them apart.
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.split(" ", 1)[0] == "EVENT":
                print(f"event: {line}", flush=True)
            else:  # READY, OK or ERR
                self.replies.put(line)
        self.replies.put(None)  # the helper closed its output: it has ended

    def next_reply(self):
        return self.replies.get()

    def command(self, text):
        """Sends one command and returns its reply, or None if the helper ended."""
        try:
            self.process.stdin.write(text + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            return None
        reply = self.next_reply()
        print(f"{text} -> {reply}", flush=True)
        return reply

    def wait(self):
        status = self.process.wait()
        sys.stderr.write(self.process.stderr.read())
        return status


def paste_command(words):
    """The PASTE line for the fields typed after "paste" (none: plain PASTE)."""
    return " ".join(["PASTE"] + words)


def main():
    parser = argparse.ArgumentParser(description="A minimal parent of orlune-linux-input.")
    parser.add_argument("--chord", default="", metavar="KEY CTRL ALT SHIFT META",
                        help='what "paste" types, e.g. "47 1 0 1 0" (Ctrl+Shift+V)')
    parser.add_argument("helper", nargs="?", default=DEFAULT_HELPER)
    options = parser.parse_args()
    path = options.helper
    try:
        helper = Helper(path)
    except OSError as error:
        print(f"cannot start {path}: {error.strerror}", file=sys.stderr)
        return 127
    banner = helper.next_reply()
    if banner != "READY 2":
        return helper.wait()  # passes on the helper's message and status
    print("helper ready", flush=True)

    reply = helper.command(CTRL_SPACE)
    if reply == "OK SHORTCUT capture=0":
        print("no keyboard can be read: is the user in the input group?", flush=True)
    paste = paste_command(options.chord.split())
    if paste != "PASTE" and helper.command(CHORD_PROBE) == "ERR unsupported command":
        print("this helper types only Ctrl+V: pasting with plain PASTE", flush=True)
        paste = "PASTE"
    print('press Ctrl+Space; type "paste" or "quit"', flush=True)
    try:
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["paste"]:
                if helper.command(paste_command(words[1:]) if words[1:] else paste) is None:
                    break
            if words == ["quit"]:
                break
    except KeyboardInterrupt:
        pass
    helper.command("EXIT")
    status = helper.wait()
    print(f"helper exited with status {status}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

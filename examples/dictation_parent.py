#!/usr/bin/env python3
"""A minimal parent of orlune-linux-input, as the dictation application is.

    examples/dictation_parent.py [HELPER]

Starts the helper (by default where the Debian package installs it), waits
for "READY 2", configures Ctrl+Space as the shortcut and prints every event.
Type "paste" and Enter to have the helper type Ctrl+V; "quit" or the end of
input ends the helper with EXIT. Exits with the helper's exit status.

If the helper cannot start, it says why in one line on its standard error
(for example "cannot open /dev/uinput: Permission denied") and exits with a
status of its own (2 in that case); this parent passes both on.
"""

import queue
import subprocess
import sys
import threading

DEFAULT_HELPER = "/usr/libexec/orlune/orlune-linux-input"
CTRL_SPACE = "SHORTCUT 57 1 0 0 0"  # key 57 (Space) with Ctrl and nothing else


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


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_HELPER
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
    print('press Ctrl+Space; type "paste" or "quit"', flush=True)
    try:
        for line in sys.stdin:
            if line.strip() == "paste" and helper.command("PASTE") is None:
                break
            if line.strip() == "quit":
                break
    except KeyboardInterrupt:
        pass
    helper.command("EXIT")
    status = helper.wait()
    print(f"helper exited with status {status}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

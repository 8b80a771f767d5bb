#!/usr/bin/env python3
"""A minimal parent of orlune-linux-input, as the dictation application is.

    examples/dictation_parent.py [--chord "KEY CTRL ALT SHIFT META"] [HELPER]

Starts the helper (by default where the Debian package installs it), waits
for "READY 2", configures Ctrl+Space as the shortcut and prints every event.
Ctrl+Space starts a recording and, a second time, ends it; while one runs,
Escape cancels it: the parent configures the named shortcut "cancel" on
Escape as the recording starts and switches it off as it ends, so Escape is
a shortcut only then (and, since the helper grabs nothing, still reaches the
focused application as well). A helper that takes no names gets no cancel
key. Type "paste" and Enter to have the helper paste: Ctrl+V, or the chord
given with --chord (--chord "47 1 0 1 0" is Ctrl+Shift+V, for a terminal;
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
CANCEL_ON = "SHORTCUT cancel 1 0 0 0 0"  # the shortcut "cancel": key 1 (Escape) alone
CANCEL_OFF = "SHORTCUT cancel OFF"
# Switching off a name nobody configured changes nothing: a helper that takes
# names says so, an older one refuses the line.
NAMES_PROBE = "SHORTCUT probe OFF"
# Key code 0 is never a key: a helper that takes chords refuses it, one that
# knows only plain PASTE does not know the command. Nothing is typed either way.
CHORD_PROBE = "PASTE 0 0 0 0 0"


# The main thread, the reader of the helper's lines and the follower of
# recordings all print: one line at a time.
print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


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
        self.events = queue.Queue()
        # One command at a time: each reply belongs to the command before it.
        self.one_command = threading.Lock()
        threading.Thread(target=self._read_lines, daemon=True).start()

    def _read_lines(self):
        # Events can come at any time, even between a command and its reply;
        # the first word tells them apart. This thread only sorts the lines,
        # so that a reply is never stuck behind the handling of an event.
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.split(" ", 1)[0] == "EVENT":
                say(f"event: {line}")
                self.events.put(line)
            else:  # READY, OK or ERR
                self.replies.put(line)
        self.replies.put(None)  # the helper closed its output: it has ended
        self.events.put(None)

    def next_reply(self):
        return self.replies.get()

    def command(self, text):
        """Sends one command and returns its reply, or None if the helper ended."""
        with self.one_command:
            try:
                self.process.stdin.write(text + "\n")
                self.process.stdin.flush()
            except BrokenPipeError:
                return None
            reply = self.next_reply()
        say(f"{text} -> {reply}")
        return reply

    def wait(self):
        status = self.process.wait()
        sys.stderr.write(self.process.stderr.read())
        return status


def follow_recordings(helper, with_cancel):
    """Ctrl+Space starts a recording and ends it; Escape, configured only
    while one runs, throws it away. Runs on a thread of its own, so that the
    main thread can go on reading what the user types."""
    recording = False
    while (event := helper.events.get()) is not None:
        if event == "EVENT SHORTCUT DOWN":
            recording = not recording
            say("recording..." if recording else "recording ended: type \"paste\"")
        elif event == "EVENT SHORTCUT DOWN cancel" and recording:
            recording = False
            say("recording cancelled")
        else:
            continue
        if with_cancel:
            helper.command(CANCEL_ON if recording else CANCEL_OFF)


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
    say("helper ready")

    reply = helper.command(CTRL_SPACE)
    if reply == "OK SHORTCUT capture=0":
        say("no keyboard can be read: is the user in the input group?")
    with_cancel = helper.command(NAMES_PROBE) == f"OK {NAMES_PROBE}"
    if not with_cancel:
        say("this helper takes no named shortcuts: no cancel key")
    paste = paste_command(options.chord.split())
    if paste != "PASTE" and helper.command(CHORD_PROBE) == "ERR unsupported command":
        say("this helper types only Ctrl+V: pasting with plain PASTE")
        paste = "PASTE"
    threading.Thread(target=follow_recordings, args=(helper, with_cancel), daemon=True).start()
    say('press Ctrl+Space; type "paste" or "quit"')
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
    say(f"helper exited with status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main())

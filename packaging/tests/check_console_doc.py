#!/usr/bin/env python3
"""The README's test-machine console beside the programs behind it:
check_console_doc.py README RUN_VM CONSOLE_H KEY_NAMES_PY INPUT_EVENT_CODES_H DOC_FACTS

The README's paragraphs on `scripts/build-and-run --vm` say what the console
takes and gives. What can be compared without a machine is compared with
the programs: the runner (RUN_VM, tests/vm/run_vm.py), which checks every
line beginning with ':', the relay's mouse (CONSOLE_H, tests/vm/console.h),
and the helper's constants (DOC_FACTS, doc_facts.cpp):

- the mouse's name and its buttons, the same in the relay and the runner,
  are those the README names, in the same order;
- every kind of bad line the runner refuses is in the README's list of bad
  lines, the hold's upper bound as the runner has it;
- the line after each OK PASTE: for each command of the README's table of
  chords, the keys the helper types for it (the modifiers of the chord in
  the order they go down, then the key, by the kernel's names as the relay
  gives them, through KEY_NAMES_PY from INPUT_EVENT_CODES_H) and its pause
  are what the README shows it typed;
- the runner's statuses and last line on Ctrl-C and a hang-up.

What the relay really prints is checked in the machine (check_console.py).
"""

import importlib.util
import re
import signal
import subprocess
import sys


def load(path, name):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def flat(text):
    return re.sub(r"\s+", " ", text)


def section(text, start, end):
    """The text from the line beginning with `start` to the one beginning with `end`."""
    begin = text.index("\n" + start) + 1
    return text[begin:text.index("\n" + end, begin)]


def in_words(items):
    quoted = [f"`{item}`" for item in items]
    return ", ".join(quoted[:-1]) + " and " + quoted[-1]


# How the README names each kind of bad line the runner refuses.
BAD_LINE_PHRASES = {
    "empty": "nothing after `:`",
    "fields": "more than keys and a hold",
    "name": "an unknown key name",
    "hold": "a hold that is not a number of milliseconds from 0 to a day",
    "move": "a `:move` without two whole numbers",
    "wheel": "a `:wheel` without one",
    "plug": "a `:plug` or `:unplug` of anything but {devices}",
}
A_DAY_MS = 24 * 3600 * 1000


def typed_lines(readme_text, facts, names):
    """The line the relay gives after each command of the chord table, as
    the README must show it: {command: line}."""
    modifiers = [(words[1], int(words[2])) for words in facts if words[0] == "modifier"]
    paste = {words[1]: int(words[2]) for words in facts if words[0] == "paste"}
    hold_ms = next(int(words[1]) for words in facts if words[0] == "hold_ms")
    table = section(readme_text, "### Which chord pastes where", "In a terminal")
    lines = {}
    for command in re.findall(r"\| `(PASTE[^`]*)` +\|$", table, re.M):
        fields = command.split()[1:]
        if fields:
            key, flags = int(fields[0]), [field == "1" for field in fields[1:]]
            codes = [code for (_, code), flagged in zip(modifiers, flags) if flagged] + [key]
        else:
            codes = [code for group, code in modifiers if group in paste] + [paste["key"]]
        keys = "+".join(names.get(code, str(code)) for code in codes)
        lines[command] = f"(typed {keys}, held {hold_ms} ms)"
    return lines


def problems_of(readme, run_vm, console_h, key_names, header, doc_facts):
    problems = []
    readme_text = open(readme, encoding="utf-8").read()
    console = flat(section(readme_text, "**A machine whose kernel has no uinput**", "## Tests"))

    relay = open(console_h, encoding="utf-8").read()
    mouse_name = re.search(r'mouse_name = "([^"]+)"', relay).group(1)
    relay_buttons = tuple(re.findall(r'\{"(\w+)", BTN_\w+\}', relay))
    if relay_buttons != run_vm.MOUSE_BUTTONS:
        problems.append(f"the relay's buttons {relay_buttons} are not the runner's "
                        f"{run_vm.MOUSE_BUTTONS}")
    if f'("{mouse_name}": buttons {in_words(run_vm.MOUSE_BUTTONS)}' not in console:
        problems.append(f"the README does not name the mouse \"{mouse_name}\" and its buttons "
                        f"{in_words(run_vm.MOUSE_BUTTONS)}")

    if set(BAD_LINE_PHRASES) != set(run_vm.BAD_LINE_KINDS):
        problems.append(f"the runner's kinds of bad lines {sorted(run_vm.BAD_LINE_KINDS)} are "
                        f"not those described here {sorted(BAD_LINE_PHRASES)}")
    devices = " or ".join(f"`{device}`" for device in run_vm.DEVICES)
    for kind, phrase in BAD_LINE_PHRASES.items():
        phrase = phrase.format(devices=devices)
        if phrase not in console:
            problems.append(f"the README's bad lines leave out {phrase!r} ({kind})")
    if run_vm.LONGEST_HOLD_MS != A_DAY_MS or "from 0 to a day" not in run_vm.BAD_LINE_KINDS["hold"]:
        problems.append(f"the runner's longest hold is {run_vm.LONGEST_HOLD_MS} ms, not a day")

    facts = [line.split() for line in subprocess.run(
        [doc_facts], check=True, capture_output=True, text=True).stdout.splitlines()]
    names = key_names.key_names(open(header, encoding="utf-8").read())
    lines = typed_lines(readme_text, facts, names)
    if len(lines) < 3:
        problems.append(f"the README's table of chords gives only {sorted(lines)}")
    for command, line in lines.items():
        if f"`{command}` gives `{line}`" not in console:
            problems.append(f"the README does not say that `{command}` gives `{line}`")

    interrupted = run_vm.ENDING_SIGNALS[signal.SIGINT]
    hung_up = run_vm.ENDING_SIGNALS[signal.SIGHUP]
    for phrase in (f"Ctrl-C ends it with status {interrupted} and a hang-up of the terminal "
                   f"with {hung_up}",
                   "`run_vm: " + run_vm.ENDED.format(signal="SIGINT", status=interrupted) + "`"):
        if phrase not in console:
            problems.append(f"the README does not say {phrase!r}")
    return problems, len(lines)


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__.split("\n\n")[0])
    readme, run_vm_path, console_h, key_names_path, header, doc_facts = sys.argv[1:]
    run_vm = load(run_vm_path, "run_vm")
    key_names = load(key_names_path, "key_names")
    problems, chords = problems_of(readme, run_vm, console_h, key_names, header, doc_facts)
    if problems:
        print("FAIL:" + "".join(f"\n  {problem}" for problem in problems))
        return 1
    print(f"the README's console OK: the mouse's {len(run_vm.MOUSE_BUTTONS)} buttons, "
          f"{len(BAD_LINE_PHRASES)} kinds of bad lines, what {chords} chords type, "
          "the ending signals")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the syntax of udev rule files.

Runs `udevadm verify` on the files where the installed udev has it (newer
udev releases), and always a parse check of its own that follows udev(7):
every rule is a comma-separated list of KEY[{attribute}] OPERATOR "value"
pairs, with the operators each key accepts, the attributes it needs, the
OPTIONS it knows, GOTO targets that exist in the same file, and at least one
action per rule.

    check_udev_rules.py [--forbid KEY,KEY...] FILE...
    check_udev_rules.py --self-check

--forbid rejects rules that assign the given keys (the shipped rule grants
access through its "uaccess" tag alone, never through MODE, OWNER or GROUP).
--self-check runs the parse check over known good and known broken rules.

Exit status: 0 when every file passes, 1 otherwise.
"""

import argparse
import re
import shutil
import subprocess
import sys

MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}
ALL = MATCH | ASSIGN

# key: (operators accepted, attribute: "required", "optional" or None)
KEYS = {
    "ACTION": (MATCH, None),
    "DEVPATH": (MATCH, None),
    "KERNEL": (MATCH, None),
    "KERNELS": (MATCH, None),
    "SUBSYSTEM": (MATCH, None),
    "SUBSYSTEMS": (MATCH, None),
    "DRIVER": (MATCH, None),
    "DRIVERS": (MATCH, None),
    "ATTRS": (MATCH, "required"),
    "TAGS": (MATCH, None),
    "TEST": (MATCH, "optional"),
    "PROGRAM": (MATCH | {"="}, None),
    "RESULT": (MATCH, None),
    "CONST": (MATCH, "required"),
    "NAME": (MATCH | {"=", ":="}, None),
    "SYMLINK": (ALL, None),
    "ATTR": (MATCH | {"=", ":="}, "required"),
    "SYSCTL": (MATCH | {"=", ":="}, "required"),
    "ENV": (MATCH | {"=", "+=", ":="}, "required"),
    "TAG": (ALL, None),
    "IMPORT": (MATCH | {"="}, "required"),
    "OWNER": ({"=", ":="}, None),
    "GROUP": ({"=", ":="}, None),
    "MODE": ({"=", ":="}, None),
    "SECLABEL": ({"=", "+=", ":="}, "required"),
    "RUN": ({"=", "+=", ":="}, "optional"),
    "OPTIONS": ({"=", "+=", ":="}, None),
    "LABEL": ({"="}, None),
    "GOTO": ({"="}, None),
}
ATTRIBUTE_VALUES = {
    "RUN": {"program", "builtin"},
    "IMPORT": {"program", "builtin", "file", "db", "cmdline", "parent"},
    "CONST": {"arch", "virt"},
}
OPTION_PATTERNS = [
    r"string_escape=(none|replace)",
    r"static_node=[^,\s]+",
    r"watch",
    r"nowatch",
    r"db_persist",
    r"link_priority=-?[0-9]+",
    r"log_level=([0-7]|reset|emerg|alert|crit|err|warning|notice|info|debug)",
]
# Keys that only steer the rule list; a rule of nothing but matches does
# nothing at all.
CONTROL_KEYS = {"LABEL", "GOTO"}

PAIR = re.compile(
    r"""\s*(?P<key>[A-Z_]+)(?:\{(?P<attr>[^{}]*)\})?\s*
        (?P<op>==|!=|\+=|-=|:=|=)\s*
        (?P<value>e?"(?:[^"\\]|\\.)*")\s*""",
    re.VERBOSE,
)


def logical_lines(text):
    """Yields (line number, rule text), joining lines that end in a backslash."""
    pending, start = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if not pending:
            start = number
            if line.lstrip().startswith("#"):
                continue
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        rule = (pending + line).strip()
        pending = ""
        if rule:
            yield start, rule
    if pending.strip():
        yield start, pending.strip() + "\\"


def parse_rule(rule):
    """Returns the rule's (key, attribute, operator, value) pairs; raises ValueError."""
    pairs, position = [], 0
    while True:
        match = PAIR.match(rule, position)
        if not match:
            raise ValueError(f"cannot parse a KEY OPERATOR \"value\" pair at: {rule[position:]!r}")
        value = match["value"]
        pairs.append((match["key"], match["attr"], match["op"], value[value.index('"') + 1 : -1]))
        position = match.end()
        if position == len(rule):
            return pairs
        if rule[position] != ",":
            raise ValueError(f"expected a comma at: {rule[position:]!r}")
        position += 1
        if not rule[position:].strip():
            raise ValueError("trailing comma")


def check_pair(key, attr, op, value):
    if key not in KEYS:
        raise ValueError(f"unknown key {key}")
    operators, attribute = KEYS[key]
    if op not in operators:
        raise ValueError(f"{key} does not take the operator {op}")
    if attr is None and attribute == "required":
        raise ValueError(f"{key} needs an attribute: {key}{{...}}")
    if attr is not None and attribute is None:
        raise ValueError(f"{key} takes no attribute")
    if attr is not None and key in ATTRIBUTE_VALUES and attr not in ATTRIBUTE_VALUES[key]:
        raise ValueError(f"{key}{{{attr}}}: unknown type {attr}")
    if key == "OPTIONS":
        for option in value.split(","):
            if not any(re.fullmatch(p, option.strip()) for p in OPTION_PATTERNS):
                raise ValueError(f"unknown option {option.strip()!r}")
    if key == "MODE" and not re.fullmatch(r"0?[0-7]{3}", value):
        raise ValueError(f"MODE {value!r} is not an octal mode")


def check_text(text, forbidden=()):
    """Returns a list of "line N: problem" strings for the rules in text."""
    problems, labels, gotos = [], set(), []
    for number, rule in logical_lines(text):
        try:
            pairs = parse_rule(rule)
            for pair in pairs:
                check_pair(*pair)
        except ValueError as error:
            problems.append(f"line {number}: {error}")
            continue
        for key, _, op, value in pairs:
            if key == "LABEL":
                labels.add(value)
            elif key == "GOTO":
                gotos.append((number, value))
            if key in forbidden and op in ASSIGN:
                problems.append(f"line {number}: assigns {key}, which this file must not")
        keys = {key for key, _, op, _ in pairs if op in ASSIGN or key in CONTROL_KEYS}
        if not keys:
            problems.append(f"line {number}: the rule only matches and does nothing")
    for number, label in gotos:
        if label not in labels:
            problems.append(f"line {number}: GOTO to the missing LABEL {label!r}")
    return problems


def udevadm_verify(paths):
    """Runs `udevadm verify` where it exists; returns False only when it rejects a file."""
    udevadm = shutil.which("udevadm")
    if not udevadm or subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode:
        print("udevadm verify is not available here; parse check only")
        return True
    result = subprocess.run([udevadm, "verify", *paths], capture_output=True, text=True)
    sys.stdout.write(result.stdout + result.stderr)
    return result.returncode == 0


GOOD = [
    'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"',
    'ACTION=="remove", GOTO="end"\nSUBSYSTEM=="input", \\\n  ENV{ID_INPUT_KEYBOARD}=="1", GROUP="input", MODE="0660"\nLABEL="end"',
    '# comment\n\nSUBSYSTEM=="sound", RUN{builtin}+="uaccess", IMPORT{program}=="x %k"',
]
BAD = [
    'KERNEL="uinput", TAG+="uaccess"',  # assignment to a match-only key
    'KERNEL=="uinput", TAG+=uaccess',  # unquoted value
    'KERNEL=="uinput" TAG+="uaccess"',  # missing comma
    'KERNEL=="uinput", TAG+="uaccess",',  # trailing comma
    'KERNEL=="uinput", TAGG+="uaccess"',  # unknown key
    'KERNEL=="uinput", TAG+="uaccess", OPTIONS+="static-node=uinput"',  # unknown option
    'KERNEL=="uinput", ENV="x"',  # missing attribute
    'KERNEL=="uinput", TAG+="uaccess',  # unterminated quote
    'KERNEL=="uinput", SUBSYSTEM=="misc"',  # no action
    'KERNEL=="uinput", GOTO="nowhere"',  # missing label
    'KERNEL=="uinput", MODE="0666x"',  # not a mode
    'KERNEL=="uinput", RUN{script}+="x"',  # unknown RUN type
]


def self_check():
    failures = [f"rejected a good rule: {text!r}: {p}" for text in GOOD for p in check_text(text)]
    failures += [f"accepted a broken rule: {text!r}" for text in BAD if not check_text(text)]
    if check_text('KERNEL=="uinput", MODE="0666"', forbidden={"MODE"}) == []:
        failures.append("accepted a forbidden MODE assignment")
    for failure in failures:
        print(failure)
    print(f"self-check: {len(GOOD)} good and {len(BAD) + 1} broken rules, {len(failures)} wrong")
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--forbid", default="", help="comma-separated keys the files must not assign")
    parser.add_argument("--self-check", action="store_true")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if args.self_check:
        return 0 if self_check() else 1
    if not args.files:
        parser.error("no rule file given")
    forbidden = {key for key in args.forbid.split(",") if key}
    ok = True
    for path in args.files:
        with open(path, encoding="utf-8") as rules:
            problems = check_text(rules.read(), forbidden)
        for problem in problems:
            print(f"{path}: {problem}")
        ok = ok and not problems
    ok = udevadm_verify(args.files) and ok
    print("udev rules: " + ("OK" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# The manual page and the README:
#   check_man_page.sh PAGE HELPER_BINARY README DOC_FACTS
#
# The page renders without a warning. Both documents quote every protocol
# line and standard-error message that the helper binary holds, so that they
# cannot fall behind the program, and they say the same about what can be
# compared: the commands and the replies each one gets, and the exit statuses
# (those the binary gives here among them). The figures of the command lines
# and the paste (the longest command, the paste's key codes and pause) are
# those DOC_FACTS prints from the constants the helper is built from, and
# both documents say that held modifiers are never pressed again.
set -euo pipefail
# shellcheck source=packaging/tests/common.sh
source "$(dirname "$0")/common.sh"

page=$1 helper=$2 readme=$3 doc_facts=$4
need groff groff-base
need strings binutils

warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v man >/dev/null 2>&1; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
        fail "man failed: $warnings"
    [ -z "$warnings" ] || fail "man warns: $warnings"
fi

problems=()
problem() { problems+=("$*"); }

# The page's source with font changes, macro names and quotes dropped, roff's
# minus signs and unbreakable spaces as plain characters, one source line per
# line; the README with the table cells' escaped bars unescaped.
page_text=$(sed -E -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\ / /g' \
    -e 's/^\.(B|I|BI|BR|IR|RB) //' -e 's/"//g' "$page")
readme_text=$(sed -e 's/\\|/|/g' "$readme")

# The lines of the binary: protocol lines and messages, with the version in
# place of %d and the text before a system error text (%s).
version=$("$helper" --version)
version=${version##* }
mapfile -t binary_lines < <(strings -n 6 "$helper" |
    grep -E '^(READY|OK|ERR|EVENT|SELFTEST|cannot|usage:|sandbox unavailable:) ' | sort -u |
    sed -e "s/%d/$version/" -e 's/%s.*//')
for line in "${binary_lines[@]}"; do
    grep -qF -- "$line" <<<"$page_text" || problem "the manual page does not quote \"$line\""
    grep -qF -- "$line" <<<"$readme_text" || problem "the README does not quote \"$line\""
done

# section TEXT START END: the lines from the one matching START to the next
# one matching END.
section() {
    awk -v start="$2" -v end="$3" '$0 ~ start { on = 1; next } on && $0 ~ end { exit } on' <<<"$1"
}
# The command a heading names: its leading words in capitals, and "<fields>"
# after them when fields in lower case follow ("PASTE" and "PASTE k c a s m"
# are two commands). NAME among them stands for a shortcut's name.
command_of() {
    local words
    words=$(tr -s ' ' <<<"$1" | grep -oE '^([A-Z]+( [A-Z]+)*)' | head -n 1) || return 0
    if tr -s ' ' <<<"$1" | grep -qE "^$words +[a-z]"; then
        words+=" <fields>"
    fi
    printf '%s\n' "$words"
}

# Commands and their replies. The page: each item of the Commands subsection,
# its tag on the line after .TP; the README: the rows of the command table.
declare -A page_item readme_row
item="" text=""
while IFS= read -r line; do
    if [ "$line" = .TP ] || [ "$line" = .PP ]; then
        [ -z "$item" ] || page_item[$item]=$text
        item="" text=""
        [ "$line" = .TP ] && item=next
    elif [ "$item" = next ]; then
        item=$(command_of "$line") text=$line
    else
        text+=" $line"
    fi
done < <(section "$page_text" '^[.]SS Commands' '^[.](SS|SH)')
[ -z "$item" ] || page_item[$item]=$text
while IFS= read -r row; do
    cell=${row#| }
    cell=${cell%% |*}
    name=$(command_of "${cell//\`/}")
    [ -z "$name" ] || readme_row[$name]=$row
done < <(section "$readme_text" '^[|] Command ' '^$' | grep -E '^\| `')
binary_strings=$(strings -n 4 "$helper")
[ ${#page_item[@]} -gt 0 ] || problem "no commands found in the manual page"
page_commands=$(printf '%s\n' "${!page_item[@]}" | sort)
readme_commands=$(printf '%s\n' "${!readme_row[@]}" | sort)
[ "$page_commands" = "$readme_commands" ] ||
    problem "the commands differ: manual page" $page_commands "; README" $readme_commands
for name in "${!page_item[@]}"; do
    known=${name% <fields>}
    known=${known// NAME/}
    grep -qF -- "$known" <<<"$binary_strings" || problem "the binary does not know $known"
    [ -n "${readme_row[$name]:-}" ] || continue
    for line in "${binary_lines[@]}"; do
        case "$line" in OK* | ERR*) ;; *) continue ;; esac
        in_page=no in_readme=no
        grep -qF -- "$line" <<<"${page_item[$name]}" && in_page=yes
        grep -qF -- "$line" <<<"${readme_row[$name]}" && in_readme=yes
        [ "$in_page" = "$in_readme" ] ||
            problem "\"$line\" as a reply to $name: manual page $in_page, README $in_readme"
    done
done

# Exit statuses: the page's EXIT STATUS list and the README's command-line
# table; what the binary gives here must be in both.
page_statuses=$(section "$page_text" '^[.]SH EXIT STATUS' '^[.]SH' |
    awk 'previous == ".TP" { print } { previous = $0 }' | grep -oE '^[0-9]+$' | sort -nu)
readme_statuses=$(section "$readme_text" '^[|] Arguments ' '^$' | grep -E '^\| ' |
    awk -F'|' '{ print $(NF - 1) }' | grep -oE '[0-9]+' | sort -nu)
[ -n "$page_statuses" ] || problem "no exit statuses found in the manual page"
[ "$page_statuses" = "$readme_statuses" ] ||
    problem "the exit statuses differ: manual page" $page_statuses "; README" $readme_statuses
documented() {
    grep -qx "$1" <<<"$page_statuses" && grep -qx "$1" <<<"$readme_statuses"
}
status=0
"$helper" --version >/dev/null || status=$?
documented "$status" || problem "--version exits $status, not documented in both"
status=0
"$helper" --self-test >/dev/null || status=$?
documented "$status" || problem "--self-test exits $status, not documented in both"
status=0
"$helper" --no-such-option 2>/dev/null || status=$?
documented "$status" || problem "a bad argument exits $status, not documented in both"
# Serve mode at the end of its input: 0, or 2 where the kernel has no uinput
# or the user may not write to it.
status=0
"$helper" </dev/null >/dev/null 2>&1 || status=$?
documented "$status" || problem "serve mode exits $status, not documented in both"

# The figures, from the helper's constants: the longest command and what a
# longer line becomes; the paste's modifiers and key (Left Ctrl and V), the
# left modifier keys in the order they go down, and the pause between the
# two reports. Every sentence about pressing modifiers again says that they
# never are.
facts=$("$doc_facts") || fail "$doc_facts failed"
fact() { awk -v name="$1" '$1 == name { $1 = ""; print substr($0, 2) }' <<<"$facts"; }
longest=$(fact longest_command)
[[ $longest =~ ^[0-9]+$ ]] || fail "no longest command in the facts: $facts"
line_facts=("at most $longest characters" "one of the $longest"
    "at most $((longest + 1)) bytes at a time" "a line of $((longest + 1)) characters gets two replies"
    "a line of $longest characters ended by")
modifier_order=$(fact modifier | awk '{ printf "%s%s (%s)", (NR > 1 ? ", " : ""), $1, $2 }')
paste_keys=$(fact paste | awk '$1 != "key" { printf "%s (%s) and ", $1, $2 }
    $1 == "key" { printf "V (%s)", $2 }')
paste_facts=("$paste_keys" "order $modifier_order" "$(fact hold_ms) ms" "never presses them again")
[ -n "$modifier_order" ] && [[ $paste_keys == *") and V ("* ]] || fail "no paste in the facts: $facts"
for document in page readme; do
    text=${document}_text
    flat=$(tr '\n' ' ' <<<"${!text}" | tr -s ' ')
    for phrase in "${line_facts[@]}"; do
        grep -qF -- "$phrase" <<<"$flat" ||
            problem "the $document does not say \"$phrase\" of the command lines"
    done
    for phrase in "${paste_facts[@]}"; do
        grep -qF -- "$phrase" <<<"$flat" || problem "the $document does not say \"$phrase\" of the paste"
    done
    while IFS= read -r sentence; do
        grep -qiE 'press(es|ed)? (them |it )?again' <<<"$sentence" || continue
        grep -qiE '\bnever\b|\bnot\b' <<<"$sentence" ||
            problem "the $document says modifiers are pressed again: \"$sentence\""
    done < <(sed -E 's/([.:;]) /\1\n/g' <<<"$flat")
done

[ ${#problems[@]} -eq 0 ] || fail "$(printf '\n  %s' "${problems[@]}")"
echo "manual page and README OK: ${#binary_lines[@]} lines of the binary quoted," \
    "commands $(tr '\n' ' ' <<<"$page_commands")and exit statuses" $page_statuses "alike," \
    "commands of at most $longest characters, the paste ${paste_keys}, $(fact hold_ms) ms"

#!/usr/bin/env bash
# The manual page: check_man_page.sh PAGE HELPER_BINARY
#
# It renders without a warning, and it quotes every protocol line and
# standard-error message that the helper binary holds, so that it cannot fall
# behind the program.
set -euo pipefail
# shellcheck source=packaging/tests/common.sh
source "$(dirname "$0")/common.sh"

page=$1 helper=$2
need groff groff-base
need strings binutils

warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v man >/dev/null 2>&1; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
        fail "man failed: $warnings"
    [ -z "$warnings" ] || fail "man warns: $warnings"
fi

# The page's text with font changes dropped and roff's minus signs as plain
# hyphens, one source line per line.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$page")
version=$("$helper" --version)
version=${version##* }
missing=()
while IFS= read -r line; do
    line=${line//%d/$version}
    line=${line%%%s*}  # a system error text follows
    grep -qF -- "$line" <<<"$text" || missing+=("$line")
done < <(strings -n 6 "$helper" | grep -E '^(READY|OK|ERR|EVENT|SELFTEST|cannot|usage:) ' | sort -u)
[ ${#missing[@]} -eq 0 ] || fail "the manual page does not quote: $(printf '"%s" ' "${missing[@]}")"
echo "manual page OK"

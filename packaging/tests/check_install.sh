#!/usr/bin/env bash
# The staged installation: check_install.sh BUILD_DIR WORK_DIR
#
# cmake --install with the prefix /usr into a staging directory lays out
# exactly the files that a Debian system expects, where it expects them (the
# helper under libexec, the rule where udev reads it), and the staged helper
# runs. From the environment: ORLUNE_HELPER_PATH and ORLUNE_RULES_DIR,
# relative to the root.
set -euo pipefail
# shellcheck source=packaging/tests/common.sh
source "$(dirname "$0")/common.sh"

build=$1 stage=$2/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr >"$2/install.log" 2>&1 ||
    { cat "$2/install.log"; fail "cmake --install failed"; }

actual=$(cd "$stage" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort)
compare_lists "the staging directory" "$(expected_files "$ORLUNE_HELPER_PATH" "$ORLUNE_RULES_DIR")" "$actual"
check_helper_runs "$stage/$ORLUNE_HELPER_PATH"

man_page=$stage/usr/share/man/man1/orlune-linux-input.1.gz
check_gzip "$man_page"
zcat "$man_page" | cmp - "$repo_root/docs/orlune-linux-input.1" || fail "the manual page differs from its source"
check_gzip "$stage/usr/share/doc/orlune-linux-input/changelog.gz"
grep -q '^License: Expat$' "$stage/usr/share/doc/orlune-linux-input/copyright" ||
    fail "the copyright file names no licence"
grep -qF ' THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR' \
    "$stage/usr/share/doc/orlune-linux-input/copyright" || fail "the copyright file lacks the licence text"
# The README's table of what goes where names the documents installed, and
# the licence as the copyright file gives it.
doc=usr/share/doc/orlune-linux-input
row=$(grep -F "| \`/$doc/\` |" "$repo_root/README.md") ||
    fail "the README's table of installed files has no row for /$doc/"
cell=${row#| }
cell=${cell%% | *}
named=$(grep -oE '`[^`]+`' <<<"$cell" | tr -d '`' | LC_ALL=C sort)
installed=$(cd "$stage/$doc" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$named" = "$installed" ] ||
    fail "the README names the documents" $named "; installed in /$doc:" $installed
licence=$(grep -oE '"License: [^"]+"' <<<"$cell" | tr -d '"') ||
    fail "the README's row of the documents names no licence"
grep -qxF "$licence" "$stage/$doc/copyright" || fail "the copyright file does not say \"$licence\""
echo "installation layout OK, the README's documents $(tr '\n' ' ' <<<"$named")and \"$licence\" as installed"

# shellcheck shell=bash
# Shared by the packaging tests (sourced, not run).
#
# A test that cannot run here exits 77, which CTest reports as skipped; under
# CI=true, where scripts/install-deps has installed every tool, it fails.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

skip() {
    if [ "${CI:-}" = true ]; then
        fail "cannot run under CI: $*"
    fi
    echo "SKIP: $*"
    exit 77
}

# need TOOL PACKAGE: makes sure TOOL is on the PATH. As root, a missing
# PACKAGE is installed (one installer at a time, since tests run in
# parallel); otherwise the test is skipped.
need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" -eq 0 ]; then
        flock /tmp/orlune-install-deps.lock bash "$repo_root/scripts/install-deps" "$2" >&2 || true
        hash -r
        command -v "$1" >/dev/null 2>&1 && return 0
    fi
    skip "$1 is missing (Debian package $2; install it with: sudo apt-get install $2)"
}

# expected_files HELPER_PATH RULES_DIR: the files an installation must hold,
# relative to its root, each with its mode, sorted.
expected_files() {
    local doc=usr/share/doc/orlune-linux-input
    printf '%s\n' \
        "755 $1" \
        "644 usr/share/man/man1/orlune-linux-input.1.gz" \
        "644 $2/70-orlune-linux-input.rules" \
        "644 $doc/README.md" \
        "644 $doc/copyright" \
        "644 $doc/changelog.gz" | LC_ALL=C sort
}

# compare_lists WHAT EXPECTED ACTUAL: fails with a diff when they differ.
compare_lists() {
    diff -u --label expected --label "$1" <(echo "$2") <(echo "$3") >&2 ||
        fail "$1 does not hold exactly the expected files"
}

# check_helper_runs BINARY: the installed program is the helper, and works.
check_helper_runs() {
    [ "$("$1" --version)" = "orlune-linux-input 2" ] || fail "$1 --version is wrong"
    [ "$("$1" --self-test)" = $'EVENT SHORTCUT DOWN\nEVENT SHORTCUT UP\nSELFTEST OK' ] ||
        fail "$1 --self-test is wrong"
}

# check_gzip FILE: compressed as Debian wants it, without a name or time stamp.
check_gzip() {
    gzip -t "$1" || fail "$1 is not a valid gzip file"
    # Bytes 4-7 of a gzip header are the time stamp, bit 3 of byte 3 the
    # flag of a stored file name.
    local header
    header=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
    [ "${header:8:8}" = 00000000 ] || fail "$1 carries a time stamp"
    [ $((0x${header:6:2} & 8)) -eq 0 ] || fail "$1 carries a file name"
}

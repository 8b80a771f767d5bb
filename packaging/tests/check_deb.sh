#!/usr/bin/env bash
# The Debian package: check_deb.sh STEP BUILD_DIR WORK_DIR
#
#   build     cpack -G DEB makes exactly one package in WORK_DIR/deb
#   contents  its files, modes, owners, control fields and scripts
#   lintian   lintian reports nothing but the tags explained in
#             cmake/install.cmake ($ORLUNE_LINTIAN_EXPLAINED_TAGS)
#   dpkg      dpkg installs it into an empty root and purges it without a trace
#   scripts   the maintainer scripts succeed, and call udevadm only where udev runs
#
# From the environment: ORLUNE_HELPER_PATH and ORLUNE_RULES_DIR (relative to
# the root), ORLUNE_CPACK, and ORLUNE_HELPER_BINARY, the built helper.
set -euo pipefail
# shellcheck source=packaging/tests/common.sh
source "$(dirname "$0")/common.sh"

step=$1 build=$2 work=$3
debs=$work/deb

package() {
    local found=("$debs"/*.deb)
    [ -f "${found[0]}" ] || skip "no package to check: packaging_deb_build made none"
    [ ${#found[@]} -eq 1 ] || fail "more than one package in $debs"
    echo "${found[0]}"
}

build() {
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
    need file file
    rm -rf "$debs"
    "$ORLUNE_CPACK" -G DEB --config "$build/CPackConfig.cmake" -B "$debs" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
    package
}

contents() {
    need dpkg-deb dpkg
    need file file
    local deb listing
    deb=$(package)
    listing=$(dpkg-deb -c "$deb")
    # Every entry is a directory or a regular file under /usr, owned by root.
    awk '$2 != "root/root" || $6 !~ /^\.\/usr\// || $1 !~ /^[-d]/ { bad = 1; print }
         END { exit bad }' <<<"$listing" >&2 || fail "unexpected entries above"
    local actual
    actual=$(awk '$1 ~ /^-/ {
        mode = 0
        for (i = 2; i <= 10; i++) mode = mode * 2 + (substr($1, i, 1) != "-")
        printf "%o %s\n", mode, substr($6, 3) }' <<<"$listing" | LC_ALL=C sort)
    compare_lists "the package" "$(expected_files "$ORLUNE_HELPER_PATH" "$ORLUNE_RULES_DIR")" "$actual"

    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = orlune-linux-input ] || fail "Package: $(field Package)"
    [ "$(field Version)" = 2 ] || fail "Version: $(field Version)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
    [ "$(field Section)" = utils ] || fail "Section: $(field Section)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    # Depends, from dpkg-shlibdeps: a versioned dependency on the package of
    # every shared library the helper needs.
    local library path owner
    for library in $(readelf -d "$ORLUNE_HELPER_BINARY" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        path=$(ldd "$ORLUNE_HELPER_BINARY" | awk -v lib="$library" '$1 == lib { print $3 }')
        owner=$(dpkg-query -S "$path" 2>/dev/null | cut -d: -f1) || fail "no package owns $library ($path)"
        [[ ", $(field Depends)" == *", $owner (>= "* ]] ||
            fail "Depends ($(field Depends)) lacks a versioned $owner, the package of $library"
    done

    local scripts
    scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
    for script in postinst postrm; do
        grep -Eq "^-rwxr-xr-x root/root .* \./$script\$" <<<"$scripts" ||
            fail "control archive lacks an executable $script"
    done

    local unpacked=$work/unpacked
    rm -rf "$unpacked" && mkdir -p "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    local helper=$unpacked/$ORLUNE_HELPER_PATH
    file -b "$helper" | grep -q ', stripped' || fail "the helper is not stripped: $(file -b "$helper")"
    if readelf -S "$helper" | grep -q '\.comment'; then
        fail "the helper keeps its .comment section"
    fi
    check_helper_runs "$helper"
    check_gzip "$unpacked/usr/share/man/man1/orlune-linux-input.1.gz"
    check_gzip "$unpacked/usr/share/doc/orlune-linux-input/changelog.gz"
    cmp "$unpacked/$ORLUNE_RULES_DIR/70-orlune-linux-input.rules" \
        "$repo_root/packaging/70-orlune-linux-input.rules" || fail "the udev rule differs from its source"
}

run_lintian() {
    need lintian lintian
    local deb output
    deb=$(package)
    # Lintian warns on stderr that it runs as root; that is no finding.
    output=$(lintian --fail-on none -I -E --pedantic --tag-display-limit 0 "$deb" 2>"$work/lintian.stderr") ||
        { cat "$work/lintian.stderr"; fail "lintian did not run"; }
    echo "lintian: ${output:-no tags}"
    local tag unexplained=()
    while read -r _ _ tag _; do
        [ -n "$tag" ] || continue
        [[ ",$ORLUNE_LINTIAN_EXPLAINED_TAGS," == *",$tag,"* ]] || unexplained+=("$tag")
    done <<<"$output"
    [ ${#unexplained[@]} -eq 0 ] ||
        fail "tags not explained in cmake/install.cmake: ${unexplained[*]}"
    for tag in ${ORLUNE_LINTIAN_EXPLAINED_TAGS//,/ }; do
        grep -qw -- "$tag" <<<"$output" ||
            echo "note: $tag is not reported in this build; its explanation in cmake/install.cmake may be stale"
    done
}

dpkg_install() {
    need dpkg dpkg
    local deb root=$work/dpkg-root
    deb=$(package)
    rm -rf "$root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    # The empty root has none of the dependencies, and no shell to chroot
    # into: the maintainer scripts run here with DPKG_ROOT set.
    local options=(--root="$root" --force-not-root --force-script-chrootless --log=/dev/null)
    dpkg "${options[@]}" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    dpkg "${options[@]}" -s orlune-linux-input | grep -qx 'Status: install ok installed' ||
        fail "dpkg does not report the package installed"
    check_helper_runs "$root/$ORLUNE_HELPER_PATH"
    dpkg "${options[@]}" -P orlune-linux-input >>"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg -P failed"; }
    local left
    left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
    [ -z "$left" ] || fail "purging left files behind: $left"
}

# The scripts as shipped, run with a udevadm that records its calls and
# fails, in a mount namespace of their own whose /run holds udev's control
# socket (udev runs) or not (a chroot, a container without udev): they must
# succeed whatever udevadm does, and reload and trigger only where udev runs
# and the package is installed into this very root.
maintainer_scripts() {
    need dpkg-deb dpkg
    need unshare util-linux
    local deb dir=$work/scripts
    deb=$(package)
    rm -rf "$dir" && mkdir -p "$dir/control" "$dir/bin"
    dpkg-deb -e "$deb" "$dir/control"
    printf '#!/bin/sh\necho "udevadm $*" >>"%s"\nexit 1\n' "$dir/calls" >"$dir/bin/udevadm"
    chmod +x "$dir/bin/udevadm"
    unshare --mount --propagation private -- mount -t tmpfs tmpfs /run 2>/dev/null ||
        skip "cannot make a mount namespace here (needs root)"

    # run UDEV(yes|no) SCRIPT ARGUMENT [VARIABLE=VALUE...]: prints udevadm's calls.
    run() {
        local udev=$1 script=$2 argument=$3
        shift 3
        rm -f "$dir/calls"
        # shellcheck disable=SC2016  # the inner shell expands its own arguments
        env PATH="$dir/bin:$PATH" "$@" unshare --mount --propagation private -- sh -c '
            mount -t tmpfs tmpfs /run || exit 99
            if [ "$1" = yes ]; then
                mkdir /run/udev && python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")"
            fi
            exec "$2" "$3"' sh "$udev" "$dir/control/$script" "$argument" ||
            fail "$script $argument failed (udev running: $udev)"
        cat "$dir/calls" 2>/dev/null || true
    }
    local applied
    applied=$'udevadm control --reload-rules\nudevadm trigger --action=change --subsystem-match=misc --sysname-match=uinput'
    [ "$(run yes postinst configure)" = "$applied" ] || fail "postinst configure does not reload and trigger udev"
    [ "$(run yes postrm remove)" = "$applied" ] || fail "postrm remove does not reload and trigger udev"
    for udev in yes no; do
        for call in "postinst abort-upgrade" "postinst abort-remove" "postrm purge" \
            "postrm upgrade" "postrm failed-upgrade" "postrm abort-install"; do
            [ -z "$(run "$udev" "${call% *}" "${call#* }")" ] || fail "$call calls udevadm"
        done
    done
    [ -z "$(run no postinst configure)" ] || fail "postinst calls udevadm where udev does not run"
    [ -z "$(run no postrm remove)" ] || fail "postrm calls udevadm where udev does not run"
    [ -z "$(run yes postinst configure DPKG_ROOT=/elsewhere)" ] ||
        fail "postinst calls udevadm when installing into another root"
    echo "maintainer scripts OK"
}

case $step in
build) build ;;
contents) contents ;;
lintian) run_lintian ;;
dpkg) dpkg_install ;;
scripts) maintainer_scripts ;;
*) fail "unknown step $step" ;;
esac

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# make install / uninstall into a staging DESTDIR lay exactly the program and its page.
# usage: install_test.sh SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /opt/wp >/dev/null || fail "cmake --install"
expect_eq "$(cd "$stage" && find . -type f | sort)" "$(listed_files "$src" ./opt/wp/)" "installed files"
[ -x "$stage/opt/wp/bin/wirepair" ] || fail "installed program is not executable"
cmp -s "$src/doc/wirepair.1" "$stage/opt/wp/share/man/man1/wirepair.1" || fail "installed page differs"
relays_bytes "$stage/opt/wp/bin/wirepair"

make -s -C "$src" uninstall DESTDIR="$stage" PREFIX=/opt/wp >/dev/null || fail "make uninstall"
expect_eq "$(cd "$stage" && find . -type f)" "" "files left after uninstall"
finish

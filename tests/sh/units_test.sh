#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The units as an install writes them: systemd-analyze accepts them, and their
# ExecStart names the program at the install's prefix. How they run is
# systemd_test.sh's, under a real systemd.
# usage: units_test.sh SOURCE_DIR BUILD_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man1" "$work/xdg" && chmod 700 "$work/xdg"
cp "$src/doc/wirepair.1" "$work/man/man1/"
cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install"

system=$work/prefix/lib/systemd/system/wirepair@.service
user=$work/prefix/lib/systemd/user/wirepair.service
expect_eq "$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$user")" "$work/prefix/bin/wirepair" "wirepair.service ExecStart"
# The template's shell execs the program in both of its forms.
expect_eq "$(grep -o "exec [^ ]*/wirepair " "$system" | sort -u)" "exec $work/prefix/bin/wirepair " "wirepair@.service ExecStart"
cp "$system" "$work/wirepair@7.service"
out=$(MANPATH=$work/man systemd-analyze verify "$work/wirepair@7.service" 2>&1) || fail "verify system unit: $out"
out=$(XDG_RUNTIME_DIR=$work/xdg MANPATH=$work/man systemd-analyze --user verify "$user" 2>&1) ||
	fail "verify user unit: $out"
finish

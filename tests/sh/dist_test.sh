#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The release tarball builds on its own, and its program knows its version.
# usage: dist_test.sh TARBALL VERSION
set -u
. "$(dirname "$0")/lib.sh"
tarball=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -f "$tarball" ] || { fail "no $tarball (make dist)"; finish; }
tar -xzf "$tarball" -C "$work" || fail "unpack $tarball"
tree=$work/wirepair-$version
for f in LICENSE README.md doc/wirepair.1 src/wirepair.cpp systemd/wirepair@.service.in; do
	[ -f "$tree/$f" ] || fail "$f missing from the tarball"
done
cmake -S "$tree" -B "$work/build" -DWIREPAIR_TESTS=OFF >/dev/null && cmake --build "$work/build" >/dev/null ||
	fail "build from the tarball"
expect_eq "$("$work/build/wirepair" --version)" "wirepair $version" "--version"
finish

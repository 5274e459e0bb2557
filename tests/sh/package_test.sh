#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The two Debian packages: their control fields and their files.
# usage: package_test.sh SOURCE_DIR PACKAGE_DIR VERSION
set -u
. "$(dirname "$0")/lib.sh"
src=$1 dir=$2 version=$3

for arch in amd64 i386; do
	deb=$dir/wirepair_${version}_$arch.deb
	[ -f "$deb" ] || { fail "no $deb"; continue; }
	field() { dpkg-deb -f "$deb" "$1"; }
	expect_eq "$(field Package)" wirepair "$arch Package"
	expect_eq "$(field Version)" "$version" "$arch Version"
	expect_eq "$(field Architecture)" "$arch" "$arch Architecture"
	[[ $(field Depends) =~ ^libc6\ \(\>=\ 2\.[0-9]+\)$ ]] || fail "$arch Depends: '$(field Depends)'"
	[ -n "$(field Description | sed -n 1p)" ] || fail "$arch has no one-line description"
	[ "$(field Description | wc -l)" -ge 3 ] || fail "$arch has no long description"
	expect_eq "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)" \
		"$(listed_files "$src" ./usr/ | sed -e 's|/changelog$|&.gz|' -e 's|\.1$|&.gz|')" "$arch files"
	out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "$arch lintian: $out"
	class=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/wirepair | od -An -tu1 -j4 -N1 | tr -d ' ')
	expect_eq "$class" "$([ $arch = amd64 ] && echo 2 || echo 1)" "$arch ELF class"
	dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/wirepair.1.gz | gzip -t || fail "$arch page is not gzip"
done

finish

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The amd64 package installed by dpkg, used, and removed; root only.
# usage: package_install_test.sh PACKAGE_DIR VERSION
set -u
. "$(dirname "$0")/lib.sh"
deb=$1/wirepair_$2_amd64.deb
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
! dpkg-query -W wirepair >/dev/null 2>&1 || skip "a wirepair package is installed on this machine already"
dpkg -i "$deb" >/dev/null || fail "dpkg -i"
relays_bytes /usr/bin/wirepair
man -w wirepair >/dev/null 2>&1 || fail "man -w wirepair finds no page"
dpkg -r wirepair >/dev/null || fail "dpkg -r"
for f in /usr/bin/wirepair /usr/share/man/man1/wirepair.1.gz; do
	[ ! -e "$f" ] || fail "$f left after dpkg -r"
done
finish

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Each build's program is of its architecture and needs libc alone.
# usage: binaries_test.sh DIR...   (a folder named i686 holds a 32-bit build)
set -u
. "$(dirname "$0")/lib.sh"
[ $# -gt 0 ] || { fail "no build folder given"; finish; }
for dir in "$@"; do
	bin=$dir/wirepair
	[ -x "$bin" ] || { fail "no program at $bin"; continue; }
	expect_eq "$(readelf -d "$bin" | awk '/NEEDED/ {print $NF}' | tr '\n' ' ')" "[libc.so.6] " "$bin NEEDED"
	want=$([ "$(basename "$dir")" = i686 ] && echo "ELF32 Intel 80386" || echo "ELF64 Advanced Micro Devices X86-64")
	got=$(readelf -h "$bin" | awk -F: '/Class/ {c=$2} /Machine/ {m=$2} END {gsub(/^ +/, "", c); gsub(/^ +/, "", m); print c, m}')
	expect_eq "$got" "$want" "$bin class and machine"
done
finish

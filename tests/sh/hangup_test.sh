#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# An end hung up as systemd's TTYVHangup= does (TIOCVHANGUP, root only) becomes
# an end like a fresh one again, for raw clients of an ordinary user.
# usage: hangup_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "a hang-up needs root"
src=$1
shift
make_work "$src/tests/clients/after_hangup.py" "$src/tests/clients/patience.py"
for dir in "$@"; do
	cp "$dir/wirepair" "$work/wirepair"
	chown -R 65534:65534 "$work"
	start_relay "${as_user[@]}" "$work/wirepair" "$work/a" "$work/b"
	[ -n "$line" ] || { fail "$dir: announced nothing"; continue; }
	python3 -c 'import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY); fcntl.ioctl(fd, 0x5437)' "$work/a" ||
		fail "$dir: TIOCVHANGUP failed"
	out=$("${as_user[@]}" timeout 60 python3 "$work/after_hangup.py" "$work/a" "$work/b" 2>&1)
	expect_eq "$out" ok "$dir: after a hang-up"
	kill "$pid"
	wait "$pid" 2>/dev/null
done
finish

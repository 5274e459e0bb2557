#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A trace on a full filesystem (a 64 KB tmpfs): the relay carries every byte, says
# once that the trace cannot be written, leaves only whole records, and once there
# is room again counts what it left out. Root only, to mount the tmpfs.
# usage: trace_full_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "mounting a tmpfs needs root"
shift
make_work
chown 65534:65534 "$work"
mkdir "$work/full"
mount -t tmpfs -o size=64k,mode=0777 tmpfs "$work/full" || skip "cannot mount a tmpfs"
trap 'kill $(jobs -p) 2>/dev/null; umount "$work/full"; rm -rf "$work"' EXIT

# Sends N random bytes into end $1 and reads them from end $2: "ok" if all came.
carry() {
	"${as_user[@]}" /usr/bin/python3 -c '
import os, sys, threading, tty
a, b = (os.open(p, os.O_RDWR | os.O_NOCTTY) for p in sys.argv[1:3])
for fd in (a, b):
    tty.setraw(fd)
sent = os.urandom(int(sys.argv[3]))
threading.Thread(target=os.write, args=(a, sent)).start()
got = b""
while len(got) < len(sent):
    got += os.read(b, 65536)
print("ok" if got == sent else "differ")' "$@"
}

# Whole records only, and the bytes shown and not shown: "WHOLE SHOWN+NOT_SHOWN".
tally() {
	/usr/bin/python3 -c '
import re, sys
lines = open(sys.argv[1], encoding="latin-1").read().split("\n")
whole = lines[-1] == ""
total = k = 0
while k < len(lines) - 1:
    line = lines[k]
    k += 1
    note = re.match(r"\d+\.\d+ \* (\d+) bytes not shown$", line)
    head = re.match(r"\d+\.\d+ [<>] (\d+)$", line)
    if note:
        total += int(note.group(1))
    elif head:
        n, rows = int(head.group(1)), []
        rows, k = lines[k:k + (n + 15) // 16], k + (n + 15) // 16
        whole &= sum(len(r[4:52].split()) for r in rows) == n and all(r.startswith("    ") for r in rows)
        total += n
    else:
        whole &= re.match(r"\d+\.\d+ \* ", line) is not None
print("whole" if whole else "cut", total)' "$1"
}

for dir in "$@"; do
	cp "$dir/wirepair" "$work/wirepair"
	rm -f "$work/full/"*
	head -c 40000 /dev/zero >"$work/full/filler"
	start_relay "${as_user[@]}" "$work/wirepair" --trace="$work/full/trace" "$work/a" "$work/b" 2>"$work/said"
	[ -n "$line" ] || { fail "$dir: announced nothing"; continue; }
	expect_eq "$(carry "$work/a" "$work/b" 100000)" ok "$dir: bytes with the trace full"
	for _ in $(seq 400); do grep -q trace "$work/said" && break; sleep 0.05; done
	rm "$work/full/filler"
	expect_eq "$(carry "$work/b" "$work/a" 4)" ok "$dir: bytes once there is room"
	kill "$pid"
	wait "$pid" 2>/dev/null
	expect_eq "$(cat "$work/said")" "Cannot write the trace: No space left on device" "$dir: said once"
	expect_eq "$(tally "$work/full/trace")" "whole 100004" "$dir: records and the count of bytes"
	rm -f "$work/a" "$work/b"
done
finish

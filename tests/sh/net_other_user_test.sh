#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A served network end takes local clients of the relay's own user alone: another
# user's loopback connection is closed unheard, and --any-user lets it in. Root
# only, to be two users.
# usage: net_other_user_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "connecting as another user needs root"
shift
make_work
chown 65534:65534 "$work"
# Sends "x" to the served port as the user setpriv makes ($@ before the script), and
# says whether the relay closed the connection: a refusal closes it at once.
send_x() {
	"$@" /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"x")
try:
    print(s.recv(1).decode() or "closed")
except socket.timeout:
    print("kept open")
except OSError:
    print("closed")' "$port"
}
for dir in "$@"; do
	arch=$(basename "$dir")
	cp "$dir/wirepair" "$work/wirepair-$arch"
	for open in "" --any-user; do
		rm -f "$work/a" "$work/trace"
		start_relay "${as_user[@]}" "$work/wirepair-$arch" --trace="$work/trace" $open --serve=tcp://127.0.0.1:0 "$work/a"
		[ -n "$line" ] || { fail "$arch: no announce line"; continue; }
		port=${line##*:} && port=${port%)}
		exec 3<>"$work/a"  # held, so that the end takes the bytes
		if [ -z "$open" ]; then
			expect_eq "$(send_x setpriv --reuid=65533 --regid=65533 --clear-groups)" closed "$arch: another user's client"
			grep -q "second end refused 127.0.0.1:[0-9]*: a client of another user (65533)" "$work/trace" ||
				fail "$arch: the trace lacks the refusal: $(cat "$work/trace")"
			"${as_user[@]}" /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"y")
s.recv(1)' "$port" &
			expect_eq "$("${as_user[@]}" timeout 20 head -c 1 <&3)" y "$arch: the relay's own user's client"
			kill $! 2>/dev/null
		else
			setpriv --reuid=65533 --regid=65533 --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"x")
s.recv(1)' "$port" &
			expect_eq "$(timeout 20 head -c 1 <&3)" x "$arch: another user's client with --any-user"
			kill $! 2>/dev/null
		fi
		exec 3>&-
		kill "$pid"
		wait 2>/dev/null
	done
done
finish

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The control socket serves the relay's own user alone: another user cannot
# connect (its mode), and root's client may only attach (its credentials).
# Another user's attach runs nothing, nor root's, whose program the relay may not
# look at. A socket another user left in a shared
# folder stays. Root only, to be three users.
# usage: control_other_user_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "trying the socket as other users needs root"
shift
make_work
chown 65534:65534 "$work"
# Sends "drop first 1" as the user setpriv makes ($@ before the script), prints what came back.
ask() {
	"$@" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print(e.strerror)
    sys.exit()
try:
    s.sendall(b"drop first 1\n")
    print(s.recv(100).decode().strip() or "closed")
except OSError:  # reset: closed with the line unread
    print("closed")' "$work/control"
}
for dir in "$@"; do
	arch=$(basename "$dir")
	cp "$dir/wirepair" "$work/wirepair-$arch"
	rm -f "$work/control" "$work/a" "$work/b"
	start_relay "${as_user[@]}" "$work/wirepair-$arch" --control="$work/control" "$work/a" "$work/b"
	[ -n "$line" ] || { fail "$arch: no announce line"; continue; }
	expect_eq "$(ask setpriv --reuid=65533 --regid=65533 --clear-groups)" "Permission denied" "$arch: another user"
	expect_eq "$(ask env)" "error: root may only attach" "$arch: root"
	said=$(setpriv --reuid=65533 --regid=65533 --clear-groups "$work/wirepair-$arch" --attach="$work/control" -- \
		/bin/sh -c ': >"$0"' "$work/ran-$arch" 2>&1)
	expect_eq "$?:$said" "1:Cannot attach to $work/control: Permission denied" "$arch: another user's attach"
	[ ! -e "$work/ran-$arch" ] || fail "$arch: another user's program ran"
	said=$("$work/wirepair-$arch" --attach="$work/control" -- /bin/sh -c ': >"$0"' "$work/ran-$arch" 2>&1)
	expect_eq "$?:$said" "1:Cannot attach to $work/control: error: the relay may not look at the program's descriptors: Permission denied" \
		"$arch: root's attach, with rights the relay lacks"
	[ ! -e "$work/ran-$arch" ] || fail "$arch: root's program ran"
	expect_eq "$(ask "${as_user[@]}")" "ok" "$arch: the relay's own user"
	kill "$pid"
	shared=$work/shared-$arch
	mkdir -m 0777 "$shared"
	setpriv --reuid=65533 --regid=65533 --clear-groups /usr/bin/python3 -c '
import socket, sys
socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$shared/control"
	said=$("${as_user[@]}" "$work/wirepair-$arch" --control="$shared/control" "$work/a" "$work/b" 2>&1)
	expect_eq "$?:$said" "1:Cannot listen on $shared/control: Address already in use" "$arch: another user's socket"
	expect_eq "$(stat -c %u "$shared/control")" 65533 "$arch: another user's socket kept"
done
finish

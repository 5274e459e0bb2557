#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A lock held by another user's client (root's here) keeps out the relay's own
# user's clients, as on a real port, through the close of a client that opened
# before the lock; it goes with its holder. Then a holder of a third user, on the
# end opened up to others, closes one of its many opens every 20 ms while the
# relay's user spins on open(): none gets in, and each is refused as busy. Root only.
# usage: lock_other_user_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "another user's client needs root to start it"
src=$1
shift
make_work "$src/tests/clients/lock_end.py"

# What an ordinary user's open of $1 gets: ok, or the error's name.
open_as_user() {
	"${as_user[@]}" /usr/bin/python3 -c '
import errno, os, sys
try:
    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
    print("ok")
except OSError as e:
    print(errno.errorcode[e.errno])' "$1"
}

for dir in "$@"; do
	cp "$dir/wirepair" "$work/wirepair"
	chown -R 65534:65534 "$work"
	start_relay "${as_user[@]}" "$work/wirepair" "$work/a" "$work/b"
	[ -n "$line" ] || { fail "$dir: announced nothing"; continue; }
	"${as_user[@]}" /usr/bin/python3 -c 'import os, sys, time; os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY); time.sleep(600)' "$work/a" &
	earlier=$!
	for _ in $(seq 200); do [ "$(find /proc/$earlier/fd -lname '/dev/pts/*' 2>/dev/null | wc -l)" -gt 0 ] && break; sleep 0.05; done
	mkfifo "$work/said"
	/usr/bin/python3 "$work/lock_end.py" "$work/a" >"$work/said" &
	locker=$!
	read -r -t 20 said <"$work/said"
	rm -f "$work/said"
	expect_eq "$said" locked "$dir: root's client"
	kill "$earlier"
	wait "$earlier" 2>/dev/null
	refused=0
	for _ in $(seq 20); do
		# Root's processes are left to the kernel's count, whose moment of mode 0 says EACCES.
		case $(open_as_user "$work/a") in EBUSY | EACCES) refused=$((refused + 1)) ;; esac
		sleep 0.025
	done
	expect_eq "$refused" 20 "$dir: opens refused while root's client holds the lock"
	kill -KILL "$locker"
	wait "$locker" 2>/dev/null
	got=
	for _ in $(seq 400); do got=$(open_as_user "$work/a") && [ "$got" = ok ] && break; sleep 0.05; done
	expect_eq "$got" ok "$dir: open after root's client went"
	chmod 0666 "$(readlink -f "$work/a")"
	for openers in 1 4; do
		said=$("$dir/lock_siege" hammer "$work/a" "$openers" 3 uid=1)
		case $said in "in=0 "*" other=0") ;; *) fail "$dir: $openers openers beside another user's holder: $said" ;; esac
	done
	got=
	for _ in $(seq 400); do got=$(open_as_user "$work/a") && [ "$got" = ok ] && break; sleep 0.05; done
	expect_eq "$got" ok "$dir: open after the other user's holder went"
	kill "$pid"
	wait "$pid" 2>/dev/null
	rm -f "$work/a" "$work/b"
done
finish

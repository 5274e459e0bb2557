#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A device end on a real UART driver: the relay under test runs in a QEMU guest,
# on the guest's second serial port, whose host side is the first end of a host
# relay with QEMU and the board under its command. The guest's 16550 passes the
# application's DTR, RTS and break to the board, as a port does, and the board's
# lines come back as the UART's DSR, CD and CTS; it keeps the 7E1 the application
# asked of its pseudo-terminal, which forgets them.
# usage: uart_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
src=$1
shift
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | tail -n 1)
[ -r "$kernel" ] || skip "no kernel image in /boot"
make_work "$src/tests/clients/uart_board.py" "$src/tests/clients/patience.py"
gcc -static -O2 -o "$work/init" "$src/tests/guest/uart_init.c" &&
	gcc -static -O2 -pthread -o "$work/app" "$src/tests/guest/uart_app.c" || { fail "the guest's programs"; finish; }

# The guest's root: its init, the application, the relay and what the relay loads.
guest_root() {
	local root=$work/root
	rm -rf "$root"
	mkdir "$root"
	cp "$work/init" "$work/app" "$root/"
	cp "$1/wirepair" "$root/wirepair"
	for lib in $(ldd "$1/wirepair" | grep -o '/[^ ]*'); do
		cp -L --parents "$lib" "$root/"
	done
	(cd "$root" && find . | cpio --quiet -o -H newc) >"$work/guest.cpio"
}

want="after 0: dsr 0 cd 0 cts 0 in time
after 1: dsr 1 cd 1 cts 0 in time
after 2: dsr 1 cd 1 cts 1 in time
break: b'X\\xff\\x00\\x00Y'
app: dtr dropped: woke, dsr 0 cd 0 cts 1, counted dsr +1 cd +1 cts +0
app: rts dropped: woke, dsr 0 cd 0 cts 0, counted dsr +0 cd +0 cts +1
app: done"
for dir in "$@"; do
	guest_root "$dir"
	cp "$dir/wirepair" "$work/wirepair"
	chown -R 65534:65534 "$work"
	out=$(cd "$work" && KERNEL=$kernel "${as_user[@]}" timeout 300 ./wirepair "$work/h0" "$work/h1" -- sh -c '
	  qemu-system-x86_64 -display none -no-reboot -m 256 -kernel "$KERNEL" -initrd guest.cpio \
	    -append "console=ttyS0 quiet panic=-1" -serial file:console \
	    -chardev serial,id=line,path="$WIREPAIR_FIRST" -serial chardev:line &
	  /usr/bin/python3 uart_board.py "$WIREPAIR_SECOND"
	  wait' 2>&1 | tail -n +2)
	expect_eq "$out" "$want" "$dir: the board"
	grep -q "^guest: ttyS1 has 7 data bits, parity even" "$work/console" ||
		fail "$dir: the UART's data bits and parity: $(grep '^guest: ttyS1' "$work/console")"
	grep -q "^guest: the relay exited 0" "$work/console" ||
		fail "$dir: the guest's relay: $(tail -n 30 "$work/console")"
done
finish

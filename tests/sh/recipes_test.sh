#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The README's recipes, as an ordinary user: its marked blocks run as they
# stand, with their paths and port moved into a folder of the test's own.
# usage: recipes_test.sh SOURCE_DIR PROGRAM_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
# The tree may lie below a folder that only root may enter: nobody runs copies.
mkdir "$work/bin" "$work/clients"
cp "$2/wirepair" "$work/bin/"
cp "$src/tests/clients/pty_limits.py" "$src/tests/clients/serial_both_ways.py" "$work/clients/"
chmod 755 "$work"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work"
export PATH=$work/bin:$PATH
# A port of its own for each recipe that serves: the last one's relay may still be going.
fresh_port() { port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'); }
fresh_port

# A killed relay leaves its links; another pair may since have their devices, and a
# recipe's relay would then warn that it replaces a link in use. Each starts clean.
clear_links() { rm -f "$work/ttyV0" "$work/ttyV1"; }

# Runs the network recipe $1 on a port of its own, as the ordinary user, and
# checks that it printed $2.
expect_served() {
	local out
	fresh_port
	out=$("${as_user[@]}" timeout 60 bash -c "$(recipe "$1")" 2>&1)
	expect_eq "$out" "$2" "$1"
	clear_links
}

# The block that follows "<!-- recipe: NAME -->" in the README, moved into $work.
recipe() {
	awk -v mark="<!-- recipe: $1 -->" '$0 == mark {on = 1; next} on && /^```/ {if (started) exit; started = 1; next} on && started' \
		"$src/README.md" | sed -e "s|/tmp/ttyV|$work/ttyV|g" -e "s|3333|$port|g"
}

# Permissions: the ends are the starter's, with the mode and group devpts gives any pty.
start_relay "${as_user[@]}" wirepair "$work/ttyV0" "$work/ttyV1"
[ -n "$line" ] || fail "wirepair announced nothing"
devpts=$("${as_user[@]}" /usr/bin/python3 -c 'import os; m, s = os.openpty(); st = os.fstat(s); print(st.st_uid, st.st_gid, oct(st.st_mode & 0o777))')
for end in "$work/ttyV0" "$work/ttyV1"; do
	expect_eq "$(stat -Lc '%u %g 0o%a' "$end")" "$devpts" "owner, group and mode of $end"
done
if [ "$(id -u)" -eq 0 ]; then
	out=$(setpriv --reuid=65533 --regid=65533 --clear-groups sh -c 'exec 3<>"$0"' "$work/ttyV0" 2>&1)
	[[ $out == *"Permission denied"* ]] || fail "another user opened an end: '$out'"
fi

# What a pseudo-terminal cannot do.
out=$("${as_user[@]}" timeout 60 /usr/bin/python3 "$work/clients/pty_limits.py" "$work/ttyV0" 2>&1)
expect_eq "$out" ok "pty limits"

# Across machines: ser2net serves the first end, pyserial speaks RFC 2217 to it.
recipe ser2net.yaml >"$work/ser2net.yaml"
# As the README gives it: an ordinary PATH has no sbin.
"${as_user[@]}" /usr/sbin/ser2net -n -u -c "$work/ser2net.yaml" 2>/dev/null &
out=$("${as_user[@]}" timeout 60 /usr/bin/python3 "$work/clients/serial_both_ways.py" \
	"rfc2217://127.0.0.1:$port?ign_set_control" "$work/ttyV1" 2>&1)
expect_eq "$out" ok "rfc2217 through ser2net"
kill $! "$pid"
wait 2>/dev/null

clear_links
# From a script.
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe wait-for-ends.sh)"$'\nkill $!' 2>&1)
expect_eq "$out" "ready: ($work/ttyV0) <=> ($work/ttyV1)" "wait-for-ends.sh"

clear_links
# See what two programs say to each other.
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe trace.sh)" 2>&1)
[[ $out == *$' > 3\n    41 54 0d                                         |AT.|\n'* ]] || fail "trace.sh: $out"
clear_links
rm -f "$work/ttyV.trace"
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe trace-lines.sh)" 2>&1)
[[ $out == *$'* first end lines dtr on rts off\n'* && $out == *'* first end sends a break of 100 ms'* &&
	$out == *$' > 1 break\n    00                                               |.|'* ]] || fail "trace-lines.sh: $out"

clear_links
expect_served any-user.sh "hi"
expect_served take-over.sh $'old one closed: True\nnew one reads: b\'hi\''
expect_served share.sh $'heard: b\'reboot\\n\'\nconsole: b\'login: \' test: b\'login: \''
# Two network ends: a raw client joined to a server.
expect_served two-network-ends.sh "ping"
# A program the relay did not start, its lines served.
out=$("${as_user[@]}" timeout 60 bash -c "$(recipe attach.sh)" 2>&1 | grep -v '^Fault seed: ')
expect_eq "$out" "DSR True CD True CTS True" "attach.sh"
clear_links
# A device tapped, an outer relay's end standing in for it.
rm -f "$work/ttyV.trace"
out=$("${as_user[@]}" timeout 60 bash -c "$(recipe device.sh)" 2>&1)
expect_eq "$out" "b'hello'"$'\n'"device set 57600 baud, 8 data bits, parity N, 2 stop bits" "device.sh"
clear_links
rm -f "$work/ttyV2" "$work/ttyV.trace"
# A capture tshark decodes as Modbus RTU.
out=$("${as_user[@]}" env HOME="$work" timeout 60 bash -c "$(recipe capture.sh)" 2>&1)
[[ $out == *'Query: Unit:   1, Func:   3: Read Holding Registers'* &&
	$out == *'Response: Unit:   1, Func:   3: Read Holding Registers'* ]] || fail "capture.sh: $out"
clear_links
rm -f "$work/ttyV.trace"
# A bad line, the same in every run.
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe bad-line.sh)" 2>&1)
expect_eq "$out" "b'HELLO WOPLD'"$'\n'"1" "bad-line.sh"
clear_links
# Errors as a UART's driver gives them, to a command's clients.
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe parity-errors.sh)" 2>&1)
expect_eq "$out" "b'\\xff\\x00' b'B'"$'\n'"parity errors: 1"$'\n'"DSR: False" "parity-errors.sh"
clear_links
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe overrun.sh)" 2>&1)
expect_eq "$out" "True 30000" "overrun.sh"
clear_links
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe carrier.sh)" 2>&1)
expect_eq "$out" "CD seen: [False, True]" "carrier.sh"
clear_links
out=$("${as_user[@]}" timeout 30 bash -c "$(recipe unplug-fault.sh)" 2>&1 | grep -v '^Fault seed: ')
expect_eq "$out" "reconnected 2 times" "unplug-fault.sh"
clear_links
rm -f "$work/ttyV.control"
out=$("${as_user[@]}" timeout 20 bash -c "$(recipe control.sh)" 2>&1)
expect_eq "$out" "b'ok\\n'"$'\n'"b'OK\r'" "control.sh"
clear_links
rm -f "$work/ttyV.control"
out=$("${as_user[@]}" timeout 30 bash -c "$(recipe unplug.sh)" 2>&1 | grep -v '^Fault seed: ')
expect_eq "$out" "gone: device reports readiness to read but returned no data (device disconnected or multiple access on port?)"$'\n'"b'back'" "unplug.sh"

clear_links
# A served end.
expect_served serve-tcp.sh "b'AT\r'"
expect_served serve-rfc2217.sh "115200 b'AT\r'"
rm -f "$work/ttyV.trace"
expect_served connect-rfc2217.sh "b'AT\r'"$'\n'"second end set 57600 baud"

# Modem lines for a command.
recipe reset.py >"$work/reset.py"
out=$(cd "$work" && "${as_user[@]}" timeout 20 wirepair "$work/ttyR0" "$work/ttyR1" -- /usr/bin/python3 reset.py 2>&1)
expect_eq "$out" "($work/ttyR0) <=> ($work/ttyR1)"$'\n'"booted" "reset.py"

clear_links
# A QEMU guest's lines, its second serial port an end (TCG: as nobody, no KVM).
mkdir "$work/qemu"
for f in guest-init.c host.py qemu-lines.sh; do recipe "$f" >"$work/qemu/$f"; done
sed -i "s|python3 host.py|/usr/bin/python3 host.py|" "$work/qemu/qemu-lines.sh"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work/qemu"
out=$(cd "$work/qemu" && "${as_user[@]}" timeout 240 bash qemu-lines.sh 2>&1)
expect_eq "$out" "($work/ttyV0) <=> ($work/ttyV1)
guest sees DSR 1, CD 1, CTS 1
host sees DSR 1, CD 1, CTS 1
guest sees DSR drop" "qemu-lines.sh"

clear_links
# In a test suite.
mkdir "$work/suite"
recipe conftest.py >"$work/suite/conftest.py"
recipe test_modem.py >"$work/suite/test_modem.py"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work/suite"
out=$(cd "$work/suite" && "${as_user[@]}" timeout 120 /usr/bin/python3 -m pytest -q -p no:cacheprovider 2>&1) ||
	fail "pytest fixture: $out"
[[ $out == *"1 passed"* ]] || fail "pytest ran no test: $out"

clear_links
# At the line's own speed.
mkdir "$work/paced"
recipe test_line_budget.py >"$work/paced/test_line_budget.py"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work/paced"
out=$(cd "$work/paced" && "${as_user[@]}" timeout 120 /usr/bin/python3 -m pytest -q -p no:cacheprovider 2>&1) ||
	fail "paced pytest: $out"
[[ $out == *"1 passed"* ]] || fail "paced pytest ran no test: $out"
finish

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Peers across a network: network namespaces joined by a veth pair, a relay of
# each build serving on one side's address, its clients on the other. A client
# whose link is cut, idle or with bytes owed to it, no longer holds the port: a
# newcomer is served within 30 s. Clients across the link that shut their side
# down each get their own answer. A caller of a name whose first address
# refuses reaches the next. Relays and clients run as nobody; root only makes
# the namespaces, names the addresses and cuts the link.
# usage: far_peers_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
src=$1
shift
make_work "$src/tests/clients/vanish.py" "$src/tests/clients/patience.py"
chown 65534:65534 "$work"
host=wv$$
# A name with two addresses, the first of which nothing serves: ip netns exec
# gives the namespace's processes this file as /etc/hosts.
mkdir -p "/etc/netns/$host-a"
printf '::1 wirepair-both\n127.0.0.1 wirepair-both\n' >"/etc/netns/$host-a/hosts"
make_hosts "$host" 10.218.0
in_a=(ip netns exec "$host-a" "${as_user[@]}")
in_b=(ip netns exec "$host-b" "${as_user[@]}")

# "URL" of a relay's announce line, or nothing.
url_of() { local u=${1#*) <=> (}; u=${u%)}; [[ $u == tcp://* ]] && echo "${u#tcp://}"; }

# Clients that shut their side down, across the link: the kernel's table of
# sockets does not know them, and each still gets its own answer.
for dir in "$@"; do
	arch=$(basename "$dir")
	cp "$dir/wirepair" "$work/wirepair-$arch"
	start_relay "${in_a[@]}" "$work/wirepair-$arch" --serve=tcp://10.218.0.1:0 "$work/q-$arch" \
		-- /usr/bin/python3 "$work/vanish.py" answer "$work/q-$arch" 10
	address=$(url_of "$line")
	[ -n "$address" ] || { fail "$arch: the server announced '$line'"; continue; }
	out=$("${in_b[@]}" timeout 120 /usr/bin/python3 "$work/vanish.py" ask "${address%:*}" "${address##*:}" 10 2>&1)
	expect_eq "$out" ok "$arch: clients across the link that shut their side down"
	kill "$pid" 2>/dev/null
done

# A name whose first address, ::1, nobody serves: the caller tries the next.
for dir in "$@"; do
	arch=$(basename "$dir")
	"${in_a[@]}" /usr/bin/python3 -c '
import socket, sys
with socket.create_server(("127.0.0.1", 0)) as s:
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept()
    c.sendall(c.recv(4))' >"$work/echo-$arch" &
	for _ in $(seq 200); do [ -s "$work/echo-$arch" ] && break; sleep 0.1; done
	start_relay "${in_a[@]}" "$work/wirepair-$arch" --connect="tcp://wirepair-both:$(cat "$work/echo-$arch")" "$work/n-$arch"
	expect_eq "$line" "($work/n-$arch) <=> (tcp://wirepair-both:$(cat "$work/echo-$arch"))" "$arch: a name's second address"
	out=$("${in_a[@]}" timeout 20 /usr/bin/python3 -c '
import os, sys, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
os.write(fd, b"ping")
print(os.read(fd, 4).decode())' "$work/n-$arch")
	expect_eq "$out" ping "$arch: bytes through a name's second address"
	kill "$pid" 2>/dev/null
done

# Each build, an idle line and a busy one: four relays, one cut for all.
afters=()
for dir in "$@"; do
	arch=$(basename "$dir")
	for mode in idle busy; do
		start_relay "${in_a[@]}" "$work/wirepair-$arch" --trace="$work/$arch-$mode.trace" --serve=tcp://10.218.0.1:0 \
			"$work/$arch-$mode"
		address=$(url_of "$line")
		[ -n "$address" ] || { fail "$arch $mode: the server announced '$line'"; continue; }
		"${in_b[@]}" /usr/bin/python3 "$work/vanish.py" hold "${address%:*}" "${address##*:}" &
		"${in_a[@]}" /usr/bin/python3 "$work/vanish.py" after "$work/$arch-$mode" "${address%:*}" "${address##*:}" \
			"$work/cut" "$mode" >"$work/$arch-$mode.out" &
		afters+=("$arch-$mode:$!")
	done
done
for entry in "${afters[@]}"; do
	for _ in $(seq 200); do
		[ -s "$work/${entry%:*}.out" ] && break
		sleep 0.1
	done
	expect_eq "$(head -1 "$work/${entry%:*}.out")" ready "${entry%:*}: the holder was heard"
done
ip -n "$host-b" link set "$host-b" down
touch "$work/cut"
for entry in "${afters[@]}"; do
	timeout 90 tail --pid="${entry##*:}" -f /dev/null
	said=$(tail -1 "$work/${entry%:*}.out")
	seconds=${said#served after }
	seconds=${seconds% s}
	[[ $said == "served after "* ]] && [ "$seconds" -le 30 ] || fail "${entry%:*}: after the cut, $said"
	echo "${entry%:*}: $said"
done
finish

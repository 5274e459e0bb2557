#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Peers across a network: network namespaces joined by a veth pair, a relay of
# each build serving on one side's address, its clients on the other. A client
# whose link is cut, idle or with bytes owed to it, no longer holds the port: a
# newcomer is served within 30 s. And clients across the link that shut their
# side down each get their own answer. Relays and clients run as nobody; root
# only makes the namespaces and cuts the link.
# usage: vanished_peer_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
src=$1
shift
make_work "$src/tests/clients/vanish.py" "$src/tests/clients/patience.py"
chown 65534:65534 "$work"
host=wv$$
ip netns add "$host-a" 2>/dev/null || skip "cannot make a network namespace"
trap 'kill $(jobs -p) 2>/dev/null; ip netns del "$host-a"; ip netns del "$host-b"; rm -rf "$work"' EXIT
ip netns add "$host-b"
ip link add "$host-a" type veth peer name "$host-b"
for side in a b; do
	ip link set "$host-$side" netns "$host-$side"
	ip -n "$host-$side" addr add "10.218.0.$([ $side = a ] && echo 1 || echo 2)/24" dev "$host-$side"
	ip -n "$host-$side" link set "$host-$side" up
	ip -n "$host-$side" link set lo up
done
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

#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Two hosts: network namespaces joined by a veth pair, a relay in one serving RFC
# 2217 on that side's address, a relay in the other calling it, each with a
# command: settings, lines, breaks both ways and 1 MB each way cross. Both relays
# of each build run as nobody; root only makes the namespaces.
# usage: two_hosts_test.sh SOURCE_DIR BUILD_DIR...
set -u
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
src=$1
shift
make_work "$src/tests/clients/far_port.py" "$src/tests/clients/patience.py"
chown 65534:65534 "$work"
host=wp$$
make_hosts "$host" 10.217.0

for dir in "$@"; do
	arch=$(basename "$dir")
	cp "$dir/wirepair" "$work/wirepair-$arch"
	rm -f "$work/a" "$work/c" "$work/far"
	start_relay ip netns exec "$host-a" "${as_user[@]}" "$work/wirepair-$arch" --serve=rfc2217://10.217.0.1:0 \
		"$work/a" -- /usr/bin/python3 "$work/far_port.py" agent "$work/far"
	url=${line#*) <=> (}
	url=${url%)}
	[[ $url == rfc2217://10.217.0.1:* ]] || { fail "$arch: the server announced '$line'"; continue; }
	# Standard error may say that the server went first, once its command was done.
	out=$(ip netns exec "$host-b" "${as_user[@]}" timeout 120 "$work/wirepair-$arch" --connect="$url" "$work/c" \
		-- /usr/bin/python3 "$work/far_port.py" drive "$work/far" joined 2>"$work/err")
	expect_eq "$out" "($work/c) <=> ($url)"$'\n'"ok" "$arch: joined across the veth pair ($(cat "$work/err"))"
	timeout 20 tail --pid="$pid" -f /dev/null || fail "$arch: the server outlived its command"
done
finish

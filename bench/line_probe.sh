#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# What a command pays for the line filter: 100,000 tcgetattr calls on an end from
# under it against from outside, the round trip of one TIOCMGET the relay
# answers, and 20,000 tcsetattr calls, which the relay lets through, under it and
# outside; per round, interleaved. Then the round trip of pings while 0, 4 and 16
# threads flood the relay with TIOCMGET.
# usage: bench/line_probe.sh BUILD_DIR [ROUNDS]
# Prints: ratio median [low, high], then the medians in ns per call; a line per flood.
set -euo pipefail
. "$(dirname "$0")/../tests/sh/lib.sh"
build=$(cd "$1" && pwd)
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/x86_64/wirepair" "$build/x86_64/line_cost" "$work/"
chmod 755 "$work"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work"
run() { "${as_user[@]}" "$work/wirepair" "$work/a" "$work/b" -- "$work/line_cost" "$@" | tail -n 1; }
for round in $(seq "$rounds"); do
	start_relay "${as_user[@]}" "$work/wirepair" "$work/a" "$work/b"
	[ -n "$line" ] || { echo "wirepair announced nothing" >&2; exit 1; }
	outside=$("${as_user[@]}" "$work/line_cost" tcgetattr 100000 "$work/a")
	set_outside=$("${as_user[@]}" "$work/line_cost" tcsetattr 20000 "$work/a")
	kill "$pid" && wait "$pid" 2>/dev/null || true
	echo "$round $outside $(run tcgetattr 100000) $(run tiocmget 10000) $set_outside $(run tcsetattr 20000)"
done | awk '
function median(list,   n, v, i, j, t) {
	n = split(list, v, " ")
	for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
	return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{ r = $3 / $2; ratios = ratios " " r; low = NR == 1 || r < low ? r : low; high = NR == 1 || r > high ? r : high
  out = out " " $2; under = under " " $3; get = get " " $4; set_out = set_out " " $5; set_under = set_under " " $6 }
END {
	printf "tcgetattr under the filter / outside: %.3f [%.3f, %.3f]; ", median(ratios), low, high
	printf "tcgetattr %d ns outside, %d ns under it; TIOCMGET answered by the relay: %d ns; ", median(out), median(under), median(get)
	printf "tcsetattr %d ns outside, %d ns under it\n", median(set_out), median(set_under)
}'
for threads in 0 4 16; do
	echo "flood: $(run flood "$threads")"
done

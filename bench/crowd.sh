# SPDX-License-Identifier: ISC
# Sourced by the lock probes: a relay of the user's among many idle processes of
# the user. Needs tests/sh/lib.sh first.

# Copies the files given into a fresh $work that nobody may use, starts $1 idle
# processes of the user ($sleepers, ended with the script), then the relay at
# $work/wirepair with its ends at $work/a and $work/b.
start_among_idle() {
	local idle=$1
	shift
	work=$(mktemp -d)
	sleepers=()
	trap 'kill "${sleepers[@]}" $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
	cp "$@" "$work/"
	chmod 755 "$work"
	[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work"
	for _ in $(seq "$idle"); do
		"${as_user[@]}" sleep 3600 &
		sleepers+=($!)
	done
	start_relay "${as_user[@]}" "$work/wirepair" "$work/a" "$work/b"
	[ -n "$line" ] || { echo "wirepair announced nothing" >&2; exit 1; }
}

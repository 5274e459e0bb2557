#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The time from the exit of a client that locked an end to the first open of it
# that succeeds, opened in a loop, among IDLE idle processes of the user.
# usage: bench/lock_lift.sh BUILD_DIR [IDLE] [ROUNDS]
# Prints: idle=N rounds=N median_us=F p99_us=F max_us=F
set -euo pipefail
. "$(dirname "$0")/../tests/sh/lib.sh"
idle=${2:-0}
rounds=${3:-200}
work=$(mktemp -d)
sleepers=()
trap 'kill "${sleepers[@]}" $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cp "$1/wirepair" "$1/lock_siege" "$work/"
chmod 755 "$work"
[ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work"
for _ in $(seq "$idle"); do
	"${as_user[@]}" sleep 3600 &
	sleepers+=($!)
done
start_relay "${as_user[@]}" "$work/wirepair" "$work/a" "$work/b"
[ -n "$line" ] || { echo "wirepair announced nothing" >&2; exit 1; }
echo "idle=$idle $("${as_user[@]}" "$work/lock_siege" lift "$work/a" "$rounds")"

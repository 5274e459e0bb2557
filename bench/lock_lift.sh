#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The time from the exit of a client that locked an end to the first open of it
# that succeeds, opened in a loop, among IDLE idle processes of the user.
# usage: bench/lock_lift.sh BUILD_DIR [IDLE] [ROUNDS]
# Prints: idle=N rounds=N median_us=F p99_us=F max_us=F
set -euo pipefail
. "$(dirname "$0")/../tests/sh/lib.sh"
. "$(dirname "$0")/crowd.sh"
idle=${2:-0}
rounds=${3:-200}
start_among_idle "$idle" "$1/wirepair" "$1/lock_siege"
echo "idle=$idle $("${as_user[@]}" "$work/lock_siege" lift "$work/a" "$rounds")"

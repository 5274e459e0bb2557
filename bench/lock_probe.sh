#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Pings through a pair while its locked end's copies close one every 10 ms,
# each close a look through /proc, among many idle processes of the user.
# usage: bench/lock_probe.sh PROGRAM [IDLE] [PINGS]
# Prints: idle=N pings=N p50_ms=F p99_ms=F max_ms=F
set -euo pipefail
. "$(dirname "$0")/../tests/sh/lib.sh"
. "$(dirname "$0")/crowd.sh"
src=$(cd "$(dirname "$0")/.." && pwd)
idle=${2:-1000}
pings=${3:-500}
start_among_idle "$idle" "$1" "$src/tests/clients/lock_end.py"
fifo=$work/said && mkfifo "$fifo"
"${as_user[@]}" /usr/bin/python3 "$work/lock_end.py" "$work/a" churn $((pings * 4)) >"$fifo" &
read -r said <"$fifo"
[ "$said" = locked ] || { echo "the locker could not lock" >&2; exit 1; }
"${as_user[@]}" /usr/bin/python3 - "$work/b" "$idle" "$pings" <<'PY'
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
ms = []
for _ in range(int(sys.argv[3])):
    start = time.monotonic()
    os.write(fd, b"p")
    select.select([fd], [], [], 10)
    os.read(fd, 1)
    ms.append((time.monotonic() - start) * 1000)
    time.sleep(0.005)
ms.sort()
print(f"idle={sys.argv[2]} pings={len(ms)} p50_ms={ms[len(ms) // 2]:.2f} p99_ms={ms[len(ms) * 99 // 100]:.2f} max_ms={ms[-1]:.2f}")
PY

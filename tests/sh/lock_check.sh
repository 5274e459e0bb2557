#!/bin/sh
# SPDX-License-Identifier: ISC
# Run as an ordinary user on an end: a client locks it (TIOCEXCL, as go-serial and
# .NET do) while an earlier client has it open, and is killed. The end must stay
# refused until the earlier client goes too, then be free.
# usage: lock_check.sh END
end=$1
opens() { (exec 3<>"$end") 2>/dev/null; }
sleep 60 <"$end" &
earlier=$!
fifo=$(mktemp -u) && mkfifo "$fifo"
perl -e 'open(F, "+<", $ARGV[0]) or die "open: $!\n"; ioctl(F, 0x540C, 0) or die "TIOCEXCL: $!\n";
	$| = 1; print "locked\n"; sleep 60' "$end" >"$fifo" &
locker=$!
read -r said <"$fifo"
rm -f "$fifo"
[ "$said" = locked ] || { echo "the client could not lock $end"; kill "$earlier" "$locker"; exit 1; }
kill -9 "$locker"
wait "$locker" 2>/dev/null
# The relay learns of the close at once; the span only gives a wrong one the chance.
for _ in 1 2 3 4 5 6 7 8 9 10; do
	if opens; then echo "free while an earlier client stays"; kill "$earlier"; exit 1; fi
	sleep 0.05
done
kill "$earlier"
wait "$earlier" 2>/dev/null
for _ in $(seq 200); do
	if opens; then echo "refused while an earlier client stays; free once it goes"; exit 0; fi
	sleep 0.05
done
echo "still refused after every client went"
exit 1

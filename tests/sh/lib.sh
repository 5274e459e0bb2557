# SPDX-License-Identifier: ISC
# Shared by the shell tests: one line per failed check, and the status at the end.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$1" = "$2" ] || fail "$3: got '$1', want '$2'"; }
finish() { [ "$failures" -eq 0 ] && echo "all checks passed"; exit $((failures > 0)); }
# Reported to CTest as skipped (SKIP_RETURN_CODE 77), never as a pass.
skip() { echo "skipped: $*"; exit 77; }

# A folder of the test's own, $work, that clients of an ordinary user may enter,
# holding copies of the files given; it goes, with the test's jobs, at the end.
make_work() {
	work=$(mktemp -d)
	trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
	[ $# -eq 0 ] || cp "$@" "$work/"
	chmod 755 "$work"
}

# The files an install lays, from the one list of them, each after prefix $2.
listed_files() { grep -v '^#' "$1/cmake/installed.txt" | sed "s|^|$2|" | sort; }

# A prefix that runs a command as nobody when root, as users run it; it execs
# the command, so $! of a background "${as_user[@]}" names the command itself.
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Two hosts: network namespaces $1-a and $1-b joined by a veth pair, at
# $2.1 and $2.2 (a /24); they go, with the test's jobs and $work, at the end.
make_hosts() {
	local side
	ip netns add "$1-a" 2>/dev/null || skip "cannot make a network namespace"
	trap "kill \$(jobs -p) 2>/dev/null; ip netns del '$1-a'; ip netns del '$1-b'; rm -rf '/etc/netns/$1-a' \"\$work\"" EXIT
	ip netns add "$1-b"
	ip link add "$1-a" type veth peer name "$1-b"
	for side in a b; do
		ip link set "$1-$side" netns "$1-$side"
		ip -n "$1-$side" addr add "$2.$([ $side = a ] && echo 1 || echo 2)/24" dev "$1-$side"
		ip -n "$1-$side" link set "$1-$side" up
		ip -n "$1-$side" link set lo up
	done
}

# Starts a relay with the command given, in the background, and reads its
# announce line through a fifo; sets $pid and $line (empty if none came).
start_relay() {
	local out
	out=$(mktemp -u)
	mkfifo "$out"
	"$@" >"$out" &
	pid=$!
	line=
	IFS= read -r -t 20 line <"$out"
	rm -f "$out"
}

# Starts the wirepair at $1 and carries bytes both ways between its two ends.
relays_bytes() {
	local a b got
	start_relay "$1" 2>/dev/null
	[ -n "$line" ] || { fail "$1 announced nothing"; kill "$pid"; return; }
	a=${line#(}; a=${a%%) <=> (*}
	b=${line#*) <=> (}; b=${b%)}
	# An end keeps what reaches it until a client opens it, so the reader may come second.
	printf hello >"$a"
	got=$(timeout 20 head -c 5 <"$b")
	expect_eq "$got" hello "$1 from first end to second"
	printf back >"$b"
	got=$(timeout 20 head -c 4 <"$a")
	expect_eq "$got" back "$1 from second end to first"
	kill "$pid"
}

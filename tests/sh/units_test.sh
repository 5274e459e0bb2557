#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The systemd units: systemd-analyze accepts them, and each one's ExecStart,
# run as systemd would run it, announces the links it promises.
# usage: units_test.sh SOURCE_DIR PROGRAM
set -u
. "$(dirname "$0")/lib.sh"
src=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man1" "$work/xdg" && chmod 700 "$work/xdg"
cp "$src/doc/wirepair.1" "$work/man/man1/"

# The unit as installed, but with this build's program in place of the installed one.
here() { sed "s|^ExecStart=wirepair |ExecStart=$program |" "$1"; }

# Prints the unit's ExecStart as systemd would run it for instance $2, with %t
# and %E at $3 and $4: Environment=, then EnvironmentFile=, then ${NAME} expanded.
exec_start() {
	local unit=$1 word name
	specifiers() { sed -e "s|%i|$2|g" -e "s|%t|$3|g" -e "s|%E|$4|g"; }
	(
		for a in $(sed -n 's/^Environment=//p' "$unit" | specifiers "$@"); do export "${a?}"; done
		file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit" | specifiers "$@")
		if [ -f "$file" ]; then set -a; . "$file"; set +a; fi
		for word in $(sed -n 's/^ExecStart=//p' "$unit" | specifiers "$@"); do
			name=${word#\$\{}
			name=${name%\}}
			if [ "$name" = "$word" ]; then printf '%s\n' "$word"; else printf '%s\n' "${!name}"; fi
		done
	)
}

# Runs it and checks the announce line and the links.
expect_links() {
	local unit=$1 instance=$2 first=$3 second=$4 cmd
	mapfile -t cmd < <(exec_start "$unit" "$instance" "$work/run" "$work/etc")
	expect_eq "${cmd[0]}" wirepair "$unit runs"
	mkdir -p "$work/run/$(sed -n 's/^RuntimeDirectory=//p' "$unit")"
	start_relay "$program" "${cmd[@]:1}"
	expect_eq "$line" "($first) <=> ($second)" "$unit announce"
	for link in "$first" "$second"; do
		[[ $(readlink "$link") == /dev/pts/* ]] || fail "$unit: $link is no link to a pseudo-terminal"
	done
	kill "$pid"
	wait "$pid" 2>/dev/null
}

system=$src/systemd/wirepair@.service
user=$src/systemd/wirepair.service
here "$system" >"$work/wirepair@7.service"
here "$user" >"$work/wirepair.service"
out=$(MANPATH=$work/man systemd-analyze verify "$work/wirepair@7.service" 2>&1) || fail "verify system unit: $out"
out=$(XDG_RUNTIME_DIR=$work/xdg MANPATH=$work/man systemd-analyze --user verify "$work/wirepair.service" 2>&1) ||
	fail "verify user unit: $out"

expect_links "$system" 7 "$work/run/wirepair/7-a" "$work/run/wirepair/7-b"
expect_links "$user" 7 "$work/run/wirepair/a" "$work/run/wirepair/b"
mkdir -p "$work/etc/wirepair" "$work/elsewhere"
printf 'FIRST_LINK=%s\n' "$work/elsewhere/modem" >"$work/etc/wirepair/7.conf"
expect_links "$system" 7 "$work/elsewhere/modem" "$work/run/wirepair/7-b"
printf 'SECOND_LINK=%s\n' "$work/elsewhere/host" >"$work/etc/wirepair/wirepair.conf"
expect_links "$user" 7 "$work/run/wirepair/a" "$work/elsewhere/host"
finish

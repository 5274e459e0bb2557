#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The units under a real systemd: a minimal Debian, built once with mmdebstrap and
# cached outside the source tree, booted in systemd-nspawn on a throw-away overlay,
# with this build's amd64 package installed by dpkg.
# usage: systemd_test.sh PACKAGE_DIR VERSION README LINE_CLIENT
set -u
. "$(dirname "$0")/lib.sh"
deb=$1/wirepair_$2_amd64.deb
readme=$3
line_client=$4
cache=${WIREPAIR_TEST_CACHE:-/var/cache/wirepair-tests}
tree=$cache/bookworm-systemd

cannot_boot() { fail "cannot boot the container: $*"; finish; }
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
[ -f "$deb" ] || cannot_boot "no $deb (make package)"
for tool in mmdebstrap systemd-nspawn nsenter flock; do
	command -v "$tool" >/dev/null || cannot_boot "no $tool (make check-deps)"
done

# Built under a lock, and in a side folder, so that a run never boots half a tree.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -e "$tree/etc/os-release" ]; then
	getent hosts deb.debian.org >/dev/null || skip "no network to build the container's tree with mmdebstrap"
	rm -rf "$tree.new"
	mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,libpam-systemd \
		bookworm "$tree.new" >"$cache/mmdebstrap.log" 2>&1 ||
		cannot_boot "mmdebstrap failed: $(tail -3 "$cache/mmdebstrap.log")"
	mv "$tree.new" "$tree"
fi
flock -u 9

work=$(mktemp -d)
chmod 755 "$work"  # for the users inside
cp "$deb" "$work/wirepair.deb"
cp "$(dirname "$0")/lock_check.sh" "$line_client" "$work/"
# The README's unit for a daemon attached to a pair, its program the suite's line checker.
awk '$0 == "<!-- recipe: board@.service -->" {on = 1; next} on && /^```/ {if (started) exit; started = 1; next} on && started' \
	"$readme" | sed 's|/usr/local/bin/board|/mnt/wirepair/line_client|' >"$work/board@.service"
# --register=no and --keep-unit: the host need not run systemd itself.
systemd-nspawn --quiet --directory="$tree" --volatile=overlay --register=no --keep-unit --boot \
	--machine="wirepair-test-$$" --bind-ro="$work:/mnt/wirepair" </dev/null >"$work/console" 2>&1 &
nspawn=$!
trap 'kill "$nspawn" 2>/dev/null; wait "$nspawn" 2>/dev/null; rm -rf "$work"' EXIT

leader=
for _ in $(seq 300); do
	kill -0 "$nspawn" 2>/dev/null || cannot_boot "systemd-nspawn exited: $(tail -5 "$work/console")"
	leader=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null | awk '{print $1}')
	[ -n "$leader" ] && [ "$(cat /proc/"$leader"/comm 2>/dev/null)" = systemd ] && break
	leader=
	sleep 0.1
done
[ -n "$leader" ] || cannot_boot "no systemd came up in 30 s: $(tail -5 "$work/console")"
inside() { nsenter --target "$leader" --all "$@"; }
as() { local user=$1; shift; inside setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }
# Until its manager answers, systemctl cannot connect, and says "offline".
state=
for _ in $(seq 1200); do
	state=$(inside systemctl is-system-running 2>/dev/null)
	case $state in offline | initializing | starting | "") sleep 0.1 ;; *) break ;; esac
done
[ "$state" = running ] || cannot_boot "the system is '$state': $(inside systemctl --failed --no-legend --plain 2>&1)"

inside dpkg -i /mnt/wirepair/wirepair.deb >/dev/null || fail "dpkg -i"
for user in alice bob; do
	inside useradd --create-home "$user"
	inside mkdir -p "/etc/systemd/system/wirepair@$user.service.d"
	printf '[Service]\nUser=%s\nGroup=%s\n' "$user" "$user" |
		inside tee "/etc/systemd/system/wirepair@$user.service.d/user.conf" >/dev/null
done
inside systemctl daemon-reload

# Bytes each way between links $2 and $3, as user $1.
carries() {
	local got
	got=$(as "$1" sh -c 'printf hello >"$0"; timeout 20 head -c 5 <"$1"' "$2" "$3" 2>&1)
	expect_eq "$got" hello "$1 from $2 to $3"
	got=$(as "$1" sh -c 'printf back >"$1"; timeout 20 head -c 4 <"$0"' "$2" "$3" 2>&1)
	expect_eq "$got" back "$1 from $3 to $2"
}

# Start returns once the ends can be opened: the unit orders on readiness, not on the fork.
missing=0
for _ in $(seq 20); do
	inside systemctl reset-failed wirepair@test 2>/dev/null
	inside systemctl restart wirepair@test || fail "systemctl restart wirepair@test"
	inside test -c /run/wirepair/test/a -a -c /run/wirepair/test/b || missing=$((missing + 1))
done
expect_eq "$missing" 0 "restarts after which the ends were missing, of 20"

# Two instances of two users at once, each with its own folder.
inside systemctl start wirepair@alice wirepair@bob || fail "start wirepair@alice and wirepair@bob"
for user in alice bob; do
	expect_eq "$(inside stat -Lc '%U' "/run/wirepair/$user/a" "/run/wirepair/$user/b" | sort -u)" "$user" "owner of $user's ends"
	expect_eq "$(inside stat -c '%U %a' "/run/wirepair/$user")" "$user 755" "$user's folder"
	carries "$user" "/run/wirepair/$user/a" "/run/wirepair/$user/b"
done
expect_eq "$(inside stat -c '%U %a' /run/wirepair)" "root 755" "the folder of all instances"
for pair in "bob alice" "alice bob"; do
	set -- $pair
	as "$1" sh -c 'exec 3<>"$0"' "/run/wirepair/$2/a" 2>/dev/null && fail "$1 opened $2's end"
	as "$1" ln -sfn /dev/null "/run/wirepair/$2/a" 2>/dev/null && fail "$1 replaced $2's link"
	as "$1" mkdir "/run/wirepair/$2-too" 2>/dev/null && fail "$1 made a folder beside $2's"
	[[ $(inside readlink "/run/wirepair/$2/a") == /dev/pts/* ]] || fail "$2's link was moved"
done

# A lock stays until the last close, with the hardening's view of /proc.
out=$(as alice sh /mnt/wirepair/lock_check.sh /run/wirepair/alice/a 2>&1)
expect_eq "$out" "refused while an earlier client stays; free once it goes" "lock under the system unit"

# Restart=on-failure after a crash: a new process, with links to live ends.
old=$(inside systemctl show -P MainPID wirepair@alice)
inside sh -c 'kill -9 "$0"' "$old"  # the shell's own kill: minbase has no procps
restarted() {
	local now
	now=$(inside systemctl show -P MainPID wirepair@alice)
	[ "$now" != 0 ] && [ "$now" != "$old" ] && [ "$(inside systemctl is-active wirepair@alice)" = active ]
}
for _ in $(seq 200); do restarted && break; sleep 0.1; done
restarted || fail "wirepair@alice did not come back after kill -9"
carries alice /run/wirepair/alice/a /run/wirepair/alice/b

# Stop removes the links, and links moved by a .conf too.
inside mkdir -p /etc/wirepair
printf 'FIRST_LINK=/tmp/moved-a\nSECOND_LINK=/tmp/moved-b\n' | inside tee /etc/wirepair/moved.conf >/dev/null
inside systemctl start wirepair@moved || fail "start wirepair@moved"
carries root /tmp/moved-a /tmp/moved-b
inside systemctl stop wirepair@moved wirepair@alice wirepair@bob wirepair@test
for link in /tmp/moved-a /tmp/moved-b /run/wirepair/alice /run/wirepair/bob /run/wirepair/test; do
	inside test -e "$link" -o -L "$link" && fail "$link left after stop"
done

# A .conf that names a folder that does not exist: start fails, and says why.
printf 'FIRST_LINK=/nonexistent/a\n' | inside tee /etc/wirepair/bad.conf >/dev/null
inside systemctl start wirepair@bad 2>/dev/null && fail "start wirepair@bad succeeded"
inside journalctl --no-pager -u wirepair@bad | grep -q 'Cannot create: /nonexistent/a' ||
	fail "the journal lacks 'Cannot create: /nonexistent/a'"
inside systemctl stop wirepair@bad 2>/dev/null

# A .conf that names a network end: the second end serves on the loopback address,
# reached with bash's /dev/tcp (minbase has nothing else that speaks TCP).
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'SERVE=tcp://127.0.0.1:%s\n' "$port" | inside tee /etc/wirepair/net.conf >/dev/null
inside systemctl start wirepair@net || fail "start wirepair@net"
got=$(inside bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf hello >&3 && timeout 20 head -c 5 <"$1"' \
	"$port" /run/wirepair/net/a 2>&1)
expect_eq "$got" hello "from the network client to the first end"
got=$(inside bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf back >"$1" && timeout 20 head -c 4 <&3' \
	"$port" /run/wirepair/net/a 2>&1)
expect_eq "$got" back "from the first end to the network client"
inside journalctl --no-pager -u wirepair@net | grep -q "(/run/wirepair/net/a) <=> (tcp://127.0.0.1:$port)" ||
	fail "the journal lacks the network instance's announce line"
inside systemctl stop wirepair@net

# A daemon attached to a pair, of the pair's user: its start starts the pair first,
# its lines are served, and it stops with the pair.
inside cp /mnt/wirepair/board@.service /etc/systemd/system/
for user in alice bob; do
	printf 'CONTROL=/run/wirepair/%s/control\n' "$user" | inside tee "/etc/wirepair/$user.conf" >/dev/null
	inside mkdir -p "/etc/systemd/system/board@$user.service.d"
	printf '[Service]\nUser=%s\n' "$user" | inside tee "/etc/systemd/system/board@$user.service.d/user.conf" >/dev/null
done
printf '[Service]\nExecStart=\nExecStart=/usr/bin/wirepair --attach=/run/wirepair/bob/control -- /bin/sleep 600\n' |
	inside tee /etc/systemd/system/board@bob.service.d/hold.conf >/dev/null
inside systemctl daemon-reload
inside systemctl start board@alice || fail "start board@alice"
for _ in $(seq 200); do
	[ "$(inside systemctl show -P ActiveState board@alice)" = active ] || break
	sleep 0.1
done
expect_eq "$(inside systemctl show -P ExecMainStatus board@alice)" 0 "the attached line checker's status"
inside journalctl --no-pager -u board@alice | grep -q ': ok$' ||
	fail "the attached line checker did not say ok: $(inside journalctl --no-pager -u board@alice | tail -5)"
inside systemctl start board@bob || fail "start board@bob"
expect_eq "$(inside systemctl is-active wirepair@bob board@bob | tr '\n' ' ')" "active active " "the pair and its daemon"
inside systemctl stop wirepair@bob
expect_eq "$(inside systemctl is-active board@bob)" inactive "the daemon once its pair stopped"
inside systemctl stop wirepair@alice
inside rm /etc/wirepair/alice.conf /etc/wirepair/bob.conf

exposure=$(inside systemd-analyze security wirepair@alice.service --no-pager | awk '/Overall exposure/ {print $(NF-2)}')
awk -v e="$exposure" 'BEGIN {exit !(e != "" && e <= 2.0)}' || fail "exposure of wirepair@alice is '$exposure', above 2.0"
echo "exposure: wirepair@alice $exposure"

# The user unit, for a user whose manager runs without a login (lingering).
inside loginctl enable-linger alice
uid=$(inside id -u alice)
user_ctl() { as alice env XDG_RUNTIME_DIR="/run/user/$uid" systemctl --user "$@"; }
for _ in $(seq 200); do user_ctl is-system-running >/dev/null 2>&1 && break; sleep 0.1; done
user_ctl start wirepair || fail "systemctl --user start wirepair"
carries alice "/run/user/$uid/wirepair/a" "/run/user/$uid/wirepair/b"
out=$(as alice sh /mnt/wirepair/lock_check.sh "/run/user/$uid/wirepair/a" 2>&1)
expect_eq "$out" "refused while an earlier client stays; free once it goes" "lock under the user unit"
echo "exposure: user wirepair $(as alice env XDG_RUNTIME_DIR="/run/user/$uid" systemd-analyze --user security wirepair.service --no-pager |
	awk '/Overall exposure/ {print $(NF-2)}')"
user_ctl stop wirepair
inside test -e "/run/user/$uid/wirepair" && fail "the user unit's links are left after stop"
finish

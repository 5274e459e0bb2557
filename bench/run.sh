#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Side by side in one run: both wirepair builds, one traced to a file, socat's
# pty pair, a bare pty and the least relay of wirepair's shape (chunk_floor), and
# a pty joined to a TCP client by each of wirepair, socat and the floor,
# interleaved over several rounds; medians, ratios
# with their spread over the rounds, CSV and a chart; then pacing, and the
# other way's ping while locks are looked for among many processes, the time a
# departed client's lock takes to lift, and what the line filter costs a command.
# usage: bench/run.sh BUILD_DIR [ROUNDS] [BYTES]
set -euo pipefail
. "$(dirname "$0")/../tests/sh/lib.sh"
build=$(cd "$1" && pwd)
rounds=${2:-5}
bytes=${3:-100000000}
out=$build/bench
bench=$build/x86_64/wirepair_bench
mkdir -p "$out"
work=$(mktemp -d)
relay=
trap '[ -z "$relay" ] || kill "$relay" 2>/dev/null; rm -rf "$work"' EXIT

subjects="wirepair-x86_64 wirepair-i686 wirepair-traced wirepair-drop0 socat bare-pty floor wirepair-tcp socat-tcp floor-tcp"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Starts the relay named $1 with its ends at $work/a and $work/b, or a TCP server in
# place of b; sets $relay and $second.
start() {
	rm -f "$work/a" "$work/b"
	second=$work/b
	case $1 in
	wirepair-tcp)
		start_relay "$build/x86_64/wirepair" --serve=tcp://127.0.0.1:"$port" "$work/a"
		relay=$pid
		second=tcp:127.0.0.1:$port
		;;
	socat-tcp)
		socat pty,raw,echo=0,link="$work/a" tcp-listen:"$port",bind=127.0.0.1,reuseaddr &
		relay=$!
		second=tcp:127.0.0.1:$port
		for _ in $(seq 200); do [ -e "$work/a" ] && break; sleep 0.05; done
		;;
	floor)
		start_relay "$build/x86_64/chunk_floor" "$work/a" "$work/b"
		relay=$pid
		;;
	floor-tcp)
		start_relay "$build/x86_64/chunk_floor" "$work/a" tcp:"$port"
		relay=$pid
		second=tcp:127.0.0.1:$port
		;;
	floor-paced)
		start_relay "$build/x86_64/chunk_floor" --pace "$work/a" "$work/b"
		relay=$pid
		;;
	wirepair-traced)
		start_relay "$build/x86_64/wirepair" --trace="$work/trace" "$work/a" "$work/b"
		relay=$pid
		;;
	wirepair-paced-*)
		start_relay "$build/${1#wirepair-paced-}/wirepair" --pace "$work/a" "$work/b" 2>/dev/null
		relay=$pid
		;;
	wirepair-captured)
		start_relay "$build/x86_64/wirepair" --capture="$work/capture" "$work/a" "$work/b"
		relay=$pid
		;;
	wirepair-drop0)
		start_relay "$build/x86_64/wirepair" --seed=1 --fault=drop=0 "$work/a" "$work/b"
		relay=$pid
		;;
	wirepair-faulted)
		# Faults that keep the byte count, so that the reader knows when it is done.
		start_relay "$build/x86_64/wirepair" --seed=1 --fault=flip=0.01,frame=0.001 "$work/a" "$work/b"
		relay=$pid
		;;
	wirepair-*)
		start_relay "$build/${1#wirepair-}/wirepair" "$work/a" "$work/b"
		relay=$pid
		;;
	socat)
		socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" &
		relay=$!
		for _ in $(seq 200); do [ -e "$work/a" ] && [ -e "$work/b" ] && break; sleep 0.05; done
		;;
	esac
}

measure() {
	if [ "$1" = bare-pty ]; then
		"$bench" --bytes "$bytes" --bare
		return
	fi
	case $1 in serial-* | parmrk-* | intake-*) start "${1#*-}" ;; *) start "$1" ;; esac
	case $1 in
	wirepair-paced-* | floor-paced) "$bench" --pacing --pid "$relay" "$work/a" "$work/b" ;;
	serial-*) "$bench" --serial --pid "$relay" "$work/a" "$work/b" ;;
	parmrk-*) "$bench" --serial --parmrk --pid "$relay" "$work/a" "$work/b" ;;
	intake-*) "$bench" --intake --bytes "$((bytes / 10))" "$work/a" "$work/b" ;;
	*) "$bench" --bytes "$bytes" --pid "$relay" "$work/a" "$second" ;;
	esac
	kill "$relay"
	wait "$relay" 2>/dev/null || true
	relay=
	rm -f "$work/trace" "$work/capture"
}

echo "subject,round,oneway_MBps,duplex_MBps,rtt_median_us,rtt_p99_us,cpu_s_per_100MB,peak_rss_kB,quiet_wakeups,serial_cpu_pct,reopen_first_byte_us,trickle_ping_ms" >"$out/rounds.csv"
echo "subject,round,rate_9600,rate_115200,late_median_ms,late_p99_ms,cpu_9600_pct" >"$out/pacing.csv"
echo "round,clean_serial_cpu_pct,faulted_serial_cpu_pct,clean_parmrk_cpu_pct,faulted_parmrk_cpu_pct" >"$out/faults.csv"
echo "round,plain_MBps,parmrk_MBps" >"$out/intake.csv"
echo "round,clean_serial_cpu_pct,captured_serial_cpu_pct" >"$out/capture.csv"
for round in $(seq "$rounds"); do
	for s in $subjects; do
		echo "round $round/$rounds: $s" >&2
		echo "$s,$round,$(measure "$s")" >>"$out/rounds.csv"
	done
	for s in wirepair-paced-x86_64 wirepair-paced-i686 floor-paced; do
		echo "round $round/$rounds: $s" >&2
		echo "$s,$round,$(measure "$s")" >>"$out/pacing.csv"
	done
	echo "round $round/$rounds: serial-like stream with and without --fault, to a plain and a PARMRK reader" >&2
	echo "$round,$(measure serial-wirepair-x86_64),$(measure serial-wirepair-faulted),$(measure parmrk-wirepair-x86_64),$(measure parmrk-wirepair-faulted)" >>"$out/faults.csv"
	echo "round $round/$rounds: serial-like stream with and without --capture" >&2
	echo "$round,$(measure serial-wirepair-x86_64),$(measure serial-wirepair-captured)" >>"$out/capture.csv"
	echo "round $round/$rounds: text to a receiver without PARMRK and with it" >&2
	echo "$round,$(measure intake-wirepair-x86_64)" >>"$out/intake.csv"
done

# Medians per subject and metric, then each one's ratio to socat and to the bare pty.
awk -F, -v subjects="$subjects" '
function median(list,   n, v, i, j, t) {
	n = split(list, v, " ")
	for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
	return n == 0 ? "" : (n % 2 ? v[(n+1)/2] : (v[n/2] + v[n/2+1]) / 2)
}
NR == 1 { for (i = 3; i <= NF; i++) name[i] = $i; last = NF; next }
{ for (i = 3; i <= NF; i++) if ($i != "") vals[$1, i] = vals[$1, i] " " $i }
END {
	ns = split(subjects, s, " ")
	for (k = 1; k <= ns; k++) for (i = 3; i <= last; i++) m[s[k], i] = median(vals[s[k], i])
	printf "subject"
	for (i = 3; i <= last; i++) printf ",%s,%s_vs_socat,%s_vs_bare", name[i], name[i], name[i]
	printf "\n"
	for (k = 1; k <= ns; k++) {
		printf "%s", s[k]
		for (i = 3; i <= last; i++) {
			v = m[s[k], i]; so = m["socat", i]; b = m["bare-pty", i]
			printf ",%s,%s,%s", v, (v != "" && so + 0 > 0) ? sprintf("%.2f", v / so) : "", (v != "" && b + 0 > 0) ? sprintf("%.2f", v / b) : ""
		}
		printf "\n"
	}
}' "$out/rounds.csv" >"$out/summary.csv"

# The table: each median with its ratio to socat and to the bare pty, where they exist.
awk -F, -v rounds="$rounds" -v bytes="$bytes" '
NR == 1 {
	printf "medians of %d rounds, %d bytes per transfer; (x socat / x bare pty)\n", rounds, bytes
	printf "%-16s", "subject"
	for (i = 2; i <= NF; i += 3) printf " %-22s", $i
	printf "\n"
	next
}
{
	printf "%-16s", $1
	for (i = 2; i <= NF; i += 3) {
		ratios = $(i+1) == "" ? "" : $(i+2) == "" ? " (" $(i+1) ")" : " (" $(i+1) "/" $(i+2) ")"
		printf " %-22s", $i == "" ? "-" : $i ratios
	}
	printf "\n"
}' "$out/summary.csv" | tee "$out/table.txt"

# Each round's ratio of one subject to another, for what the README states: the
# median and the spread (lowest and highest) over the rounds.
ratios() {
	awk -F, -v num="$1" -v den="$2" -v label="$3" '
	NR == 1 { for (i = 3; i <= NF; i++) name[i] = $i; last = NF; next }
	$1 == num || $1 == den { for (i = 3; i <= last; i++) v[$1, $2, i] = $i; r[$2] = 1 }
	END {
		printf "%s, per round: median [lowest, highest]\n", label
		for (i = 3; i <= last; i++) {
			n = 0
			for (k in r) if (v[num, k, i] != "" && v[den, k, i] + 0 > 0) x[++n] = v[num, k, i] / v[den, k, i]
			if (n == 0) continue
			for (a = 2; a <= n; a++) for (b = a; b > 1 && x[b-1] > x[b]; b--) { t = x[b]; x[b] = x[b-1]; x[b-1] = t }
			printf "  %-22s %.2f [%.2f, %.2f]\n", name[i], n % 2 ? x[(n+1)/2] : (x[n/2] + x[n/2+1]) / 2, x[1], x[n]
		}
	}' "$out/rounds.csv"
}
{
	ratios wirepair-x86_64 socat "wirepair-x86_64 / socat"
	ratios wirepair-traced wirepair-x86_64 "traced / untraced wirepair-x86_64"
	ratios wirepair-drop0 wirepair-x86_64 "--fault=drop=0 / none"
	ratios wirepair-tcp socat-tcp "wirepair-tcp / socat-tcp: a pty client to a TCP client"
	ratios floor socat "floor / socat: what the 1024-byte chunk costs between two pseudo-terminals"
	ratios wirepair-x86_64 floor "wirepair-x86_64 / floor: what the relay's own work costs"
	ratios floor-tcp socat-tcp "floor-tcp / socat-tcp: what the chunk costs a pty to a TCP client"
	ratios wirepair-tcp floor-tcp "wirepair-tcp / floor-tcp"
} | tee "$out/ratios.txt"

# The cost of faults: each round's ratio of the faulted relay's CPU to the clean one's.
for reader in plain:2 PARMRK:4; do
	awk -F, -v reader="${reader%:*}" -v at="${reader#*:}" 'NR > 1 && $at + 0 > 0 { x[++n] = $(at + 1) / $at }
	END {
		for (a = 2; a <= n; a++) for (b = a; b > 1 && x[b-1] > x[b]; b--) { t = x[b]; x[b] = x[b-1]; x[b-1] = t }
		if (n > 0) printf "--fault / none, CPU at a serial-like stream to a %s reader, per round: %.2f [%.2f, %.2f]\n", reader, n % 2 ? x[(n+1)/2] : (x[n/2] + x[n/2+1]) / 2, x[1], x[n]
	}' "$out/faults.csv"
done | tee "$out/faults.txt"

# What the capture costs at a serial-like stream.
awk -F, 'NR > 1 && $2 + 0 > 0 { x[++n] = $3 / $2 }
END {
	for (a = 2; a <= n; a++) for (b = a; b > 1 && x[b-1] > x[b]; b--) { t = x[b]; x[b] = x[b-1]; x[b-1] = t }
	if (n > 0) printf "--capture / none, CPU at a serial-like stream, per round: %.2f [%.2f, %.2f]\n", n % 2 ? x[(n+1)/2] : (x[n/2] + x[n/2+1]) / 2, x[1], x[n]
}' "$out/capture.csv" | tee "$out/capture.txt"

# What a receiver under PARMRK pays for the cap on what it is given unread.
awk -F, 'NR > 1 && $3 + 0 > 0 { x[++n] = $3 / $2 }
END {
	for (a = 2; a <= n; a++) for (b = a; b > 1 && x[b-1] > x[b]; b--) { t = x[b]; x[b] = x[b-1]; x[b-1] = t }
	if (n > 0) printf "PARMRK / plain receiver, text throughput, per round: %.2f [%.2f, %.2f]\n", n % 2 ? x[(n+1)/2] : (x[n/2] + x[n/2+1]) / 2, x[1], x[n]
}' "$out/intake.csv" | tee "$out/intake.txt"

# Pacing: medians over the rounds; rates are achieved over nominal.
awk -F, '
NR == 1 { for (i = 3; i <= NF; i++) name[i] = $i; last = NF; next }
{ s[$1] = 1; for (i = 3; i <= last; i++) vals[$1, i] = vals[$1, i] " " $i }
function median(list,   n, v, i, j, t) {
	n = split(list, v, " ")
	for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j-1]; v[j-1] = t }
	return n % 2 ? v[(n+1)/2] : (v[n/2] + v[n/2+1]) / 2
}
END {
	printf "pacing, medians:"
	for (i = 3; i <= last; i++) printf " %s", name[i]
	printf "\n"
	for (k in s) { printf "  %-22s", k; for (i = 3; i <= last; i++) printf " %s", median(vals[k, i]); printf "\n" }
}' "$out/pacing.csv" | tee "$out/pacing.txt"

# Lock checks among many processes of the user: the other way's ping.
echo "lock checks: $(bash "$(dirname "$0")/lock_probe.sh" "$build/x86_64/wirepair" 1000 500)" | tee "$out/locks.txt"

# A lock lifted when its holder goes: from the exit to the next open, with and without
# many processes of the user to look through.
for idle in 0 1000; do
	echo "lock lift: $(bash "$(dirname "$0")/lock_lift.sh" "$build/x86_64" "$idle" 200)"
done | tee "$out/lift.txt"

# The line filter: what a command pays for it, and one line request's round trip.
echo "line filter: $(bash "$(dirname "$0")/line_probe.sh" "$build" "$rounds")" | tee "$out/lines.txt"

gnuplot <<EOF
set terminal pngcairo size 1200,460 font ",9" noenhanced
set output "$out/chart.png"
set datafile separator ","
set multiplot layout 1,2 title "wirepair against socat and a bare pty: medians of $rounds rounds"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set ylabel "MB/s"
set yrange [0:*]
plot "< tail -n +2 $out/summary.csv" using 2:xtic(1) title "one-way", "" using 5 title "duplex (both ways)"
set ylabel "round trip, microseconds"
plot "< tail -n +2 $out/summary.csv" using 8:xtic(1) title "median", "" using 11 title "99th percentile"
unset multiplot
EOF
echo "wrote $out/rounds.csv, summary.csv, table.txt, ratios.txt, pacing.csv, pacing.txt, faults.csv, faults.txt, capture.csv, capture.txt, intake.csv, intake.txt, locks.txt, lift.txt, lines.txt and chart.png" >&2

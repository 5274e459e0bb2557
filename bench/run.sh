#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Side by side in one run: both wirepair builds, socat's pty pair and a bare
# pty, interleaved over several rounds; medians, ratios, CSV and a chart.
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

subjects="wirepair-x86_64 wirepair-i686 socat bare-pty"

# Starts the relay named $1 with its ends at $work/a and $work/b; sets $relay.
start() {
	rm -f "$work/a" "$work/b"
	case $1 in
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
	start "$1"
	"$bench" --bytes "$bytes" --pid "$relay" "$work/a" "$work/b"
	kill "$relay"
	wait "$relay" 2>/dev/null || true
	relay=
}

echo "subject,round,oneway_MBps,duplex_MBps,rtt_median_us,rtt_p99_us,cpu_s_per_100MB,peak_rss_kB,quiet_wakeups,serial_cpu_pct,reopen_first_byte_us,trickle_ping_ms" >"$out/rounds.csv"
for round in $(seq "$rounds"); do
	for s in $subjects; do
		echo "round $round/$rounds: $s" >&2
		echo "$s,$round,$(measure "$s")" >>"$out/rounds.csv"
	done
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
echo "wrote $out/rounds.csv, $out/summary.csv, $out/table.txt and $out/chart.png" >&2

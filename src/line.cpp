// SPDX-License-Identifier: ISC
// What a client set on its end: the speed (custom ones too), stop bits, flow
// control and the lock. Looked at as bytes and opens
// come, never polled, and only when a trace or pacing asks for it.
#include "line.h"
#include "ends.h"
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

Settings read_settings(const End &end)
{
	Settings s{};
	if (!end_settings(end, s))
		return end.seen;
	s.locked = end_locked(end);
	return s;
}

bool same_line(const Settings &a, const Settings &b)
{
	return a.speed == b.speed && a.hung_up == b.hung_up && a.stop_bits == b.stop_bits && a.rtscts == b.rtscts &&
	       a.ixon == b.ixon && a.ixoff == b.ixoff;
}

void trace_settings(int i, const Settings &s)
{
	if (s.hung_up) {
		trace_event("%s end set B0: hung up", end_name(i));
		return;
	}
	trace_event("%s end set %u baud, %d stop bit%s, %scrtscts %sixon %sixoff", end_name(i), s.speed, s.stop_bits,
		    s.stop_bits == 1 ? "" : "s", s.rtscts ? "" : "-", s.ixon ? "" : "-", s.ixoff ? "" : "-");
}

// The other end's kind takes what this end's client set, if it has a far side to
// pass it on to.
void look_at_one(End ends[2], int i)
{
	const Settings was = ends[i].seen;
	const Settings now = read_settings(ends[i]);
	ends[i].seen = now;
	if (!same_line(was, now))
		trace_settings(i, now);
	if (!same_line(was, now) || was.data_bits != now.data_bits || was.parity != now.parity ||
	    was.data_bits_asked != now.data_bits_asked || was.parity_asked != now.parity_asked)
		end_take_settings(ends[1 - i], now);
	if (now.locked != was.locked)
		trace_event("%s end %s", end_name(i), now.locked ? "locked" : "unlocked");
}

} // namespace

void settings_at_start(End ends[2])
{
	for (int i = 0; i < 2; ++i)
		ends[i].seen = read_settings(ends[i]);
	for (int i = 0; i < 2; ++i)
		end_take_settings(ends[1 - i], ends[i].seen);
}

// The relay itself lifted the lock: told once, as that.
void tell_lifted(End ends[2], int i)
{
	ends[i].seen.locked = false;
	trace_event("%s end unlocked: its last holder went", end_name(i));
}

// Whether the pair was said before; the first 32 pairs are kept, which a pair of
// clients that alternate between two settings never passes.
static bool said_before(const speed_t now[2])
{
	static speed_t said[32][2];
	static size_t pairs = 0;
	for (size_t k = 0; k < pairs; ++k)
		if (said[k][0] == now[0] && said[k][1] == now[1])
			return true;
	if (pairs < sizeof said / sizeof said[0]) {
		said[pairs][0] = now[0];
		said[pairs++][1] = now[1];
	}
	return false;
}

// Said once for each pair of speeds that differ, which on a cable garbles every byte;
// an end at B0 is hung up, at no speed, and a raw network end has none.
static void compare_speeds(const End ends[2], bool warn)
{
	const speed_t now[2] = {ends[0].seen.speed, ends[1].seen.speed};
	if (ends[0].seen.hung_up || ends[1].seen.hung_up || now[0] == 0 || now[1] == 0 || now[0] == now[1] ||
	    said_before(now))
		return;
	trace_event("speeds differ: first end %u baud, second end %u baud", now[0], now[1]);
	if (warn)
		fprintf(stderr, "Speeds differ: first end %u baud, second end %u baud\n", now[0], now[1]);
}

// A chunk from end i crosses: both ends as they are now, since either client may
// have changed its settings since its last byte.
void look_at_line(End ends[2], int i, bool warn)
{
	look_at_one(ends, i);
	look_at_one(ends, 1 - i);
	compare_speeds(ends, warn);
}

// A client changed its settings: told at once, compared with the next chunk.
void look_at_settings(End ends[2], int i)
{
	look_at_one(ends, i);
}

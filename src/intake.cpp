// SPDX-License-Identifier: ISC
// What a pseudo-terminal's line discipline has taken in of what the relay wrote, and
// the markers placed there under settings of their own: never more than it takes
// in under PARMRK, so that a marker finds its intake going, and no marker's
// settings on or off before every byte they change is in.
#include "clock.h"
#include "pty.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// n_tty under PARMRK takes bytes in while its 4096-byte buffer has more than three
// free, as each might take three; room for a marker is kept back from the data.
constexpr long long intake_room = 4092;
constexpr long long marker_room = 3;
constexpr tcflag_t marker_off = PARMRK | ISTRIP;

// What a byte may come to in the line discipline: a data \377 twice under PARMRK.
long long byte_cost(char byte)
{
	return static_cast<unsigned char>(byte) == 0xff ? 2 : 1;
}

long long intake_cost(const char *bytes, size_t n)
{
	long long cost = 0;
	for (size_t k = 0; k < n; ++k)
		cost += byte_cost(bytes[k]);
	return cost;
}

// Whether every byte written has gone through the line discipline: it holds all
// that could come of them, so none was read, as a count can only fall short; or it
// holds none, and a poll, which then takes in what is on its way, finds none. The
// count waits for a read under way, and with it the restart of a full intake.
bool intake_all_in(Intake &in, int held, int &unread)
{
	if (ioctl(held, FIONREAD, &unread) < 0)
		return false;
	if (unread != in.expect && unread != 0)
		return false;
	if (unread != in.expect && readable_now(held)) {
		ioctl(held, FIONREAD, &unread);  // what the poll took in
		return false;
	}
	if (unread == 0)
		in.expect = 0;
	in.high_in_flight = false;
	return true;
}

bool intake_all_in(Intake &in, int held)
{
	int unread = 0;
	return intake_all_in(in, held, unread);
}

bool under_parmrk(End &end)
{
	struct termios t {};
	return end_termios(end, t) && (t.c_iflag & PARMRK) != 0;
}

// What the line discipline holds and may yet take in, as far as room goes: a count
// that stayed put while nothing was written has nothing on its way. A guess too low
// can only slow a marker, which waits for proof.
long long intake_load(Intake &in, int held)
{
	constexpr long long still_us = 2000;
	int unread = -1;
	if (!intake_all_in(in, held, unread) && unread < 0)
		return in.expect;
	const long long now = monotonic_us();
	if (unread == in.seen_unread && in.since_seen == 0 && now - in.seen_us >= still_us)
		return unread < in.expect ? unread : in.expect;
	if (unread != in.seen_unread || in.since_seen != 0) {
		in.seen_unread = unread;
		in.seen_us = now;
		in.since_seen = 0;
	}
	return in.expect;
}

} // namespace

void intake_wrote(Intake &in, const char *bytes, size_t n)
{
	const long long cost = intake_cost(bytes, n);
	in.expect += cost;
	in.since_seen += cost;
	for (size_t k = 0; k < n && !in.high_in_flight; ++k)
		in.high_in_flight = (static_cast<unsigned char>(bytes[k]) & 0x80) != 0;
}

// Once the marker is in, the flags it took off go back, onto whatever the end's
// client set meanwhile, unless it set them itself.
bool intake_settled(End &end)
{
	Pty &pty = pty_of(end);
	Intake &in = pty.intake;
	if (!in.marking)
		return true;
	if (pty.held < 0 || !intake_all_in(in, pty.held))
		return false;
	struct termios now {};
	if (end_termios_now(end, now) && (now.c_iflag & marker_off) == 0) {
		now.c_iflag |= in.marked_off;
		end_set_termios(end, now);
	}
	in.marking = false;
	in.retry_us = in.wait_us = 0;
	return true;
}

void intake_settle_later(Intake &in)
{
	constexpr long long first_wait_us = 200;
	constexpr long long longest_wait_us = 64000;
	in.wait_us = doubled_wait_us(in.wait_us, first_wait_us, longest_wait_us);
	in.retry_us = monotonic_us() + in.wait_us;
}

// How many of n bytes a receiver under PARMRK may be given: never more than its line
// discipline takes in, so that a marker always finds its intake going.
size_t intake_takes(End &end, const char *bytes, size_t n)
{
	Pty &pty = pty_of(end);
	Intake &in = pty.intake;
	if (pty.held < 0 || !under_parmrk(end))
		return n;
	constexpr long long room = intake_room - marker_room;
	long long cost = in.expect;
	if (cost + intake_cost(bytes, n) > room)
		cost = intake_load(in, pty.held);
	size_t k = 0;
	for (; k < n; ++k) {
		cost += byte_cost(bytes[k]);
		if (cost > room)
			break;
	}
	return k;
}

// Writes a PARMRK marker in the stream under settings of its own, as n_tty doubles a
// \377 that comes as data: PARMRK and ISTRIP go off until it is in. Bytes before it
// that these change are in first. False: not placed yet.
bool intake_put_marker(End &end, const char *marker, size_t n)
{
	Pty &pty = pty_of(end);
	Intake &in = pty.intake;
	if ((in.high_in_flight || in.expect + static_cast<long long>(n) > intake_room) && !intake_all_in(in, pty.held))
		return false;
	struct termios now {};
	if (!end_termios_now(end, now))
		return false;
	struct termios t = now;
	t.c_iflag &= ~marker_off;
	end_set_termios(end, t);
	if (write(pty.master, marker, n) != static_cast<ssize_t>(n)) {
		end_set_termios(end, now);
		return false;
	}
	in.expect += static_cast<long long>(n);
	in.marked_off = now.c_iflag & marker_off;
	in.marking = true;
	in.wait_us = 0;
	if (!intake_settled(end))
		intake_settle_later(in);
	return true;
}

long long intake_due_us(const Intake &in)
{
	return in.marking ? in.retry_us : 0;
}

void intake_on_due(End &end)
{
	Pty &pty = pty_of(end);
	if (pty.intake.marking && monotonic_us() >= pty.intake.retry_us && !intake_settled(end))
		intake_settle_later(pty.intake);
}

// What the end held unread is gone, and with it all that was on its way.
void intake_flushed(Intake &in)
{
	in.expect = 0;
	in.high_in_flight = false;
}

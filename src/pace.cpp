// SPDX-License-Identifier: ISC
// Wire time: each byte of a chunk is due once a line at its sender's speed would
// have carried it (a start bit, 8 data bits, the stop bits), after the bytes before
// it and never before it was read. Due bytes go in slices of about a millisecond.
// The arithmetic is a pure part, given the time: the pace_*_at functions are its;
// the rest asks the clock and the way.
#include "pace.h"
#include "clock.h"
#include "ends.h"
#include "way.h"

#include <cmath>


namespace {

constexpr double slice_us = 1000;
constexpr speed_t start_speed = 9600;

} // namespace

// One byte's wire time at the sender's settings: a start bit, 8 data bits, the stop bits.
double pace_byte_us(const Settings &sender)
{
	const speed_t speed = sender.speed == 0 ? start_speed : sender.speed;
	const int stop_bits = sender.stop_bits == 2 ? 2 : 1;
	return (1 + 8 + stop_bits) * 1e6 / speed;
}

namespace {

void set_slice(Pace &p)
{
	const double per_slice = slice_us / p.byte_us;
	p.slice = per_slice < 1 ? 1 : static_cast<size_t>(per_slice);
}

} // namespace

// A chunk of n bytes read at now_us; `queued`: it waited behind the last chunk.
void pace_start_at(Pace &p, const Settings &sender, size_t n, double now_us)
{
	p.byte_us = pace_byte_us(sender);
	// Bytes that waited behind the last chunk follow it on the wire at once: timed
	// from their read, each chunk would add the relay's wake-up lateness to the next.
	p.start_us = p.queued || now_us < p.wire_free_us ? p.wire_free_us : now_us;
	p.queued = false;  // a chunk given up after a write error leaves nothing queued
	p.wire_free_us = p.start_us + static_cast<double>(n) * p.byte_us;
	set_slice(p);
}

// How many of a chunk's n bytes, counted from its first, are due at now_us.
size_t pace_due_at(const Pace &p, size_t n, double now_us)
{
	if (!p.on)
		return n;
	const double done = (now_us - p.start_us) / p.byte_us;
	return done <= 0 ? 0 : done >= static_cast<double>(n) ? n : static_cast<size_t>(done);
}

// When the next slice after the first `at` bytes of n is due, in microseconds.
long long pace_next_at(const Pace &p, size_t at, size_t n)
{
	const size_t next = at + p.slice < n ? at + p.slice : n;
	return static_cast<long long>(p.start_us + static_cast<double>(next) * p.byte_us) + 1;
}

// The wire stopped after `at` of the chunk's n bytes (CTS went off, or a pause): its
// next byte goes from now_us.
void pace_resume_at(Pace &p, size_t at, size_t n, double now_us)
{
	if (!p.on || n == at || now_us <= p.start_us + static_cast<double>(at) * p.byte_us)
		return;
	p.start_us = now_us - static_cast<double>(at) * p.byte_us;
	p.wire_free_us = p.start_us + static_cast<double>(n) * p.byte_us;
}

// The sender changed its speed at once (TCSANOW): the bytes from `at` of n, not yet
// on the wire, go at the new one, as a UART's do.
void pace_respeed_at(Pace &p, const Settings &sender, size_t at, size_t n, double now_us)
{
	const double byte_us = pace_byte_us(sender);
	if (!p.on || std::fabs(byte_us - p.byte_us) < 1e-9 * p.byte_us)
		return;  // i686 keeps the new figure in a wider register
	const size_t due = pace_due_at(p, n, now_us);
	const double from = static_cast<double>(due > at ? due : at);  // what is due stays due
	p.start_us += from * (p.byte_us - byte_us);
	p.byte_us = byte_us;
	p.wire_free_us = p.start_us + static_cast<double>(n) * byte_us;
	set_slice(p);
}

void pace_chunk(Way &w, const Settings &sender, size_t n)
{
	pace_start_at(w.pace, sender, n, static_cast<double>(monotonic_us()));
}

size_t pace_due(const Way &w)
{
	return pace_due_at(w.pace, w.at + w.left, static_cast<double>(monotonic_us()));
}

long long pace_next_us(const Way &w)
{
	return pace_next_at(w.pace, w.at, w.at + w.left);
}

// How long until what the way holds, and `more` bytes its sender has queued behind
// it, are on the wire.
double pace_queued_us(const Way &w, int more)
{
	const auto now = static_cast<double>(monotonic_us());
	const double free = w.pace.wire_free_us > now ? w.pace.wire_free_us : now;
	return free - now + static_cast<double>(more) * w.pace.byte_us;
}

// The chunk's last byte is out: did more wait behind it?
void pace_done(Way &w)
{
	w.pace.queued = end_queued(*w.from) > 0;
}

void pace_follow_speed(Way &w)
{
	pace_respeed_at(w.pace, w.from->seen, w.at, w.at + w.left, static_cast<double>(monotonic_us()));
}

void pace_resume(Way &w)
{
	pace_resume_at(w.pace, w.at, w.at + w.left, static_cast<double>(monotonic_us()));
}

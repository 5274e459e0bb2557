// SPDX-License-Identifier: ISC
// Wire time: each byte of a chunk is due once a line at its sender's speed would
// have carried it (a start bit, 8 data bits, the stop bits), after the bytes before
// it and never before it was read. Due bytes go in slices of about a millisecond.
#include "wirepair.h"


namespace {

constexpr double slice_us = 1000;
constexpr speed_t start_speed = 9600;

} // namespace

void pace_chunk(Way &w, const Settings &sender, size_t n)
{
	const speed_t speed = sender.speed == 0 ? start_speed : sender.speed;
	const int stop_bits = sender.stop_bits == 2 ? 2 : 1;
	const auto now = static_cast<double>(monotonic_us());
	w.pace.byte_us = (1 + 8 + stop_bits) * 1e6 / speed;
	// Bytes that waited behind the last chunk follow it on the wire at once: timed
	// from their read, each chunk would add the relay's wake-up lateness to the next.
	w.pace.start_us = w.pace.queued || now < w.pace.wire_free_us ? w.pace.wire_free_us : now;
	w.pace.queued = false;  // a chunk given up after a write error leaves nothing queued
	w.pace.wire_free_us = w.pace.start_us + static_cast<double>(n) * w.pace.byte_us;
	const double per_slice = slice_us / w.pace.byte_us;
	w.pace.slice = per_slice < 1 ? 1 : static_cast<size_t>(per_slice);
}

// How many of the chunk's bytes, counted from its first, are due now.
size_t pace_due(const Way &w)
{
	const size_t n = w.at + w.left;
	if (!w.pace.on)
		return n;
	const double done = (static_cast<double>(monotonic_us()) - w.pace.start_us) / w.pace.byte_us;
	return done <= 0 ? 0 : done >= static_cast<double>(n) ? n : static_cast<size_t>(done);
}

// When the next slice is due, in monotonic microseconds.
long long pace_next_us(const Way &w)
{
	const size_t n = w.at + w.left;
	const size_t next = w.at + w.pace.slice < n ? w.at + w.pace.slice : n;
	return static_cast<long long>(w.pace.start_us + static_cast<double>(next) * w.pace.byte_us) + 1;
}

// The chunk's last byte is out: did more wait behind it?
void pace_done(Way &w)
{
	w.pace.queued = end_queued(*w.from) > 0;
}

// The way stopped mid-chunk (CTS went off): its next byte goes on the wire from now.
void pace_resume(Way &w)
{
	const auto now = static_cast<double>(monotonic_us());
	if (!w.pace.on || w.left == 0 || now <= w.pace.start_us + static_cast<double>(w.at) * w.pace.byte_us)
		return;
	w.pace.start_us = now - static_cast<double>(w.at) * w.pace.byte_us;
	w.pace.wire_free_us = w.pace.start_us + static_cast<double>(w.at + w.left) * w.pace.byte_us;
}

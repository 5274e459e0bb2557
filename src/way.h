// SPDX-License-Identifier: ISC
// One direction of the cable, with its wire under --pace: the relay's alone to
// write, read by pacing, the trace and the capture.
#pragma once

#include <cstddef>

#include "ends.h"

// A way's wire: when its chunk's bytes are due, with --pace.
struct Pace {
	bool on;
	double start_us;      // when the chunk's first byte began on the wire
	double byte_us;       // one byte's wire time at the sender's settings
	double wire_free_us;  // when the wire is done with the chunk
	bool queued;          // more bytes waited when the chunk's last went out
	size_t slice;         // bytes in about a millisecond, at least one
};

// One direction: at most one chunk on its way from one end's master to the other's.
struct Way {
	End *from;
	End *to;
	char direction;  // '>' from the first end to the second, '<' back
	char chunk[2 * chunk_size];  // a chunk read, with room for faults to double each byte
	size_t at;    // where the bytes still to be written begin
	size_t left;  // 0: nothing pending, the way waits for input
	long long paused_until;  // monotonic ms; 0 when not paused
	long long stalled_ms;    // of that, what stalls and breaks on demand added
	bool drain_after_pause;
	Pace pace;
	int breaks;  // break conditions owed to the receiving end, after what is pending
	long long break_lasts_ms;  // how long the first of them lasts, as its sender said; 0: unsaid
	long long break_hold_ms;  // how long those asked on demand hold the line once placed
	bool break_counted;  // the first goes after break_behind more bytes of its sender
	size_t break_behind;
	unsigned char errors[2 * chunk_size];  // LineError + 1 of each pending byte received in error; 0: none
	int errors_left;  // such bytes still pending
	size_t overrun;   // bytes of the chunk lost as the receiving end overran, not yet traced
	long long retry_us;  // when to try again to place a marker or give the receiver bytes; 0: at once
	long long retry_wait_us;  // how long the last try waited
	bool full;     // the last write found the receiving end full
	bool stopped;  // its sender's CTS is off: nothing moves
	bool xoffed;   // with --pace, its sender's client has IXON and was sent XOFF: nothing moves
	bool throttling;  // with --pace, its receiver has IXOFF, was full and sent its sender XOFF
	struct Way *back;  // the other way, whose bytes reach this one's sender
	bool failed;   // reading its sender failed: the relay ends
};

void way_owe_break(Way &w, long long lasts_ms);
void way_drop(Way &w);
void way_purge(Way &w);

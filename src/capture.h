// SPDX-License-Identifier: ISC
// The capture: what each end sent, framed at the line's silences, and what befell
// its lines, as pcapng that Wireshark reads (LINKTYPE_RTAC_SERIAL). Like the
// trace, it is written from a buffer of its own and never holds the relay.
#pragma once

#include <cstddef>

bool capture_open(const char *path);
void capture_undo();
void capture_start(const char *const name[2]);
bool capturing();
int capture_waiting();
void capture_flush();
void capture_finish();

// Where bytes sent lie on the wire, in microseconds of the monotonic clock.
struct Wire {
	double first_us;    // the first began
	double spacing_us;  // from one to the next; 0: all at first_us
	double char_us;     // a character's time at the line's speed
	double next_us;     // the next byte the way holds begins; 0: it holds none
};

void capture_bytes(int sender, const char *bytes, size_t n, const Wire &wire);
void capture_lines(int end, int lines);
void capture_break(int sender);
void capture_bad_byte(int sender, bool parity, unsigned char byte, double at_us);
void capture_overrun(int receiver, size_t lost);

long long capture_due_us();
void capture_due(const double next_us[2]);
void capture_write_due(bool writable);

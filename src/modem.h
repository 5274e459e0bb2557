// SPDX-License-Identifier: ISC
// The modem lines of a null-modem cable, for the programs under the filter.
#pragma once

#include <linux/seccomp.h>
#include <linux/serial.h>
#include <sys/types.h>

#include "ends.h"

// Waits, breaks and drains at once, of all a command's threads; one more gets EBUSY.
constexpr int pending_size = 4096;

// A line request still to be answered: a wait for a line to change (TIOCMIWAIT), a
// break that lasts until due_ms (0: a wait), or a drain until the end's bytes are out.
struct Pending {
	unsigned long long id;  // the kernel's notification id; 0: a free slot
	int listener;           // whose id it is
	int end;
	int mask;        // the lines waited on
	int counts[4];   // the end's changes of CTS, DSR, RI, CD when the wait began
	long long due_ms;
	bool unplaced;   // a break that lasts from its placing, its sender's output not held
	long long lasts_ms;
	bool drain;      // let through to the kernel once the end's last byte is on the wire
};

constexpr int attached_size = 16;

// A program started under the filter by wirepair --attach: its listener, and the
// connection it came on, which its attacher watches to learn that the relay went.
struct Attached {
	int listener;  // -1: a free slot
	int conn;
};

// The modem lines of a full-handshake null-modem cable, as the clients of a command
// and of attached programs ask for them through their seccomp listeners.
struct Lines {
	int listener;     // the command's; -1: none
	Attached attached[attached_size];
	int at_hand;      // the listener whose request is being answered
	bool present[2];  // a client has the end open
	long long look_again_ms[2];  // when to look once more whether it has; 0: not
	int set[2];       // TIOCM_DTR and TIOCM_RTS, as the end's client left them
	int seen[2];      // its inputs as last told: TIOCM_CTS, TIOCM_DSR, TIOCM_CD
	struct serial_icounter_struct counts[2];
	Pending pending[pending_size];
	int pending_top;  // the slots in use lie below it
	bool throttled[2];  // the end's RTS held off: it cannot take more
	int traced[2];    // DTR and RTS as last traced, as the other end sees them
	long long settings_look_us[2];  // when to look at the settings a client changed; 0: not
	int settings_looks[2];          // looks taken since the change
	bool hang_up[2];  // its carrier dropped under a client that watches it
	bool far_only;    // neither end a pseudo-terminal: their kinds' lines go between them
};

struct Way;

void lines_start(Lines &lines, bool watched);
void lines_cue(Lines &l, End ends[2], int i);
void lines_heard(Lines &l, End ends[2], int i);
bool lines_served(const Lines &lines);
void lines_attach(Lines &lines, End ends[2], int listener, int conn, pid_t attacher);
bool lines_take_request(Lines &lines, int listener, struct seccomp_notif &n);
void lines_answer(Lines &lines, End ends[2], Way ways[2], const struct seccomp_notif &n);
bool lines_in_use(const Lines &lines);
void lines_tell(Lines &lines, const End ends[2]);
bool lines_take_hang_up(Lines &lines, int i);
void lines_due(Lines &l, End ends[2]);
long long lines_next_us(const Lines &lines);
bool lines_clear_to_send(const Lines &lines, const End ends[2], int i);
void lines_set_full(Lines &lines, const End ends[2], int i, bool full);
bool lines_draining(const Lines &lines, int end);
void lines_drained(Lines &lines, int end);
void lines_break_placed(Lines &lines, int end);
void lines_count_error(Lines &lines, int end, LineError error);
bool lines_held_off(const Lines &l, const End &receiver, const End &sender);
void lines_count_bytes(Lines &l, int end, size_t sent, size_t received);
void lines_count_overrun(Lines &lines, int end, size_t bytes);
void lines_force(Lines &lines, const End ends[2], int i, int on, int off);

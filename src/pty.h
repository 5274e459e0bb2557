// SPDX-License-Identifier: ISC
// The pseudo-terminal kind of end, for its two files: ends.cpp, which makes and
// holds one, and intake.cpp, which knows what its line discipline has taken in.
#pragma once

#include "ends.h"

#include <cstdint>

// The relay's own events on an end, still to come from inotify.
struct OwnEvents {
	int attrib;
	int opened;
	int closed;
};

// What the end's line discipline may come to hold of what the relay wrote, and a
// marker's settings while they are on. The kernel takes written bytes in a moment
// later, under the settings of that moment.
struct Intake {
	long long expect;      // bytes it would hold had its client read none since it last held none
	bool high_in_flight;   // bytes that PARMRK or ISTRIP change may not be in yet
	bool marking;          // a marker's settings are on until it is in
	tcflag_t marked_off;   // the input flags taken off for it
	long long retry_us;    // when to look again whether it is in
	long long wait_us;
	int seen_unread;       // its unread count at the last look, since when, and what
	long long seen_us;     // was written after it
	long long since_seen;
};

// One pseudo-terminal pair: the master the relay reads and writes, and the slave
// its clients open, which the relay holds open too and watches.
struct Pty {
	int master;
	char slave[path_size];
	int held;  // the relay's own open of the slave; -1 while a client's lock keeps it out
	dev_t device;
	int watch;  // its inotify watch, while opens and closes are watched
	int notify;        // whose watch it is, and for which events, to watch a new
	uint32_t events;   // pseudo-terminal of the end's again
	bool unplugged;        // none until plug_at_ms, or until plugged in again if 0
	long long plug_at_ms;
	OwnEvents own;
	pid_t holders[holders_size];  // processes last found holding it
	int holders_known;
	// CSIZE, PARENB, PARODD and CMSPAR as its client last asked, which a
	// pseudo-terminal forgets; -1: unseen.
	long frame_asked;
	bool output_held;  // its client's output stopped until its breaks are placed
	bool release_when_back;  // they are, but a lock kept the relay out
	Intake intake;
	struct termios termios_now;  // its settings as read this relay pass
	unsigned long termios_pass;  // that pass; 0: none read
};

Pty &pty_of(End &end);
const Pty &pty_of(const End &end);

// intake.cpp
void intake_wrote(Intake &in, const char *bytes, size_t n);
size_t intake_takes(End &end, const char *bytes, size_t n);
bool intake_settled(End &end);
void intake_settle_later(Intake &in);
void ends_new_pass();
bool end_termios(End &end, struct termios &t);
bool end_termios_now(End &end, struct termios &t);
void end_set_termios(End &end, const struct termios &t);
bool intake_put_marker(End &end, const char *marker, size_t n);
long long intake_due_us(const Intake &in);
void intake_on_due(End &end);
void intake_flushed(Intake &in);

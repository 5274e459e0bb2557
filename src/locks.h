// SPDX-License-Identifier: ISC
// The watch that lifts the locks departed clients leave.
#pragma once

#include "ends.h"
#include "procs.h"

// A look through /proc for the processes that hold locked ends, a slice per relay pass.
struct Search {
	Listing procs;    // /proc, held from start-up, rewound for each pass; -1: none
	Listing fds;      // the descriptors of the process being looked at, if any
	int spare;        // kept for the search's one descriptor, /dev/null meanwhile
	bool running;
	bool among_old;   // the pass's second part: processes started before the relay
	bool reenter;         // the descriptors of the process looked at must be listed again
	bool wanted[2];   // ends whose holders are looked for
	pid_t looking_at;
	pid_t found[2][holders_size];
	int found_count[2];
	struct stat node[2];  // each wanted end's device node, as the pass began
	unsigned long long born;  // when the relay started, in clock ticks since boot
	pid_t unseen[2][unseen_size];  // processes hidden from the look that could open the end
	int unseen_count[2];  // unseen_size + 1: more than that
};

// The kernel's count of a locked end, asked again while the close that cued it may
// still be on its way, and once the holders are learnt.
struct Ask {
	int made;           // counts that found the end held
	long long due_us;   // when to ask again; 0: not on the clock
	bool after_search;  // asked once the look through /proc is done
	int rechecks;       // of unseen processes that kept the lock
};

// -1 in notify: closes are not watched, and no lock is lifted.
struct Watch {
	int notify;
	Search search;
	Ask asks[2];
	int exits[2];  // readable once one of the end's unseen processes has ended; -1: none watched
	pid_t unseen_pids[2][unseen_size];
	int unseen_fds[2][unseen_size];  // their pidfds, which exits waits on
	int unseen_watched[2];
	bool unseen_told[2];    // the trace has said so
	bool unseen_before[2];  // one ended, and the look that learns the others is under way
	long long lock_look_us[2];  // when to look whether a new client locked the end; 0: not
	bool lines;        // look at each end's settings as its bytes, opens and closes come
	bool warn_speeds;  // and say on standard error when the two speeds differ
};

void watch_ends(End ends[2], Watch &watch);
int note_events(Watch &watch, End ends[2]);
void locks_slice(Watch &watch, End ends[2]);
void locks_unseen_ended(Watch &watch, End ends[2], int i);
void locks_due(Watch &watch, End ends[2]);
long long locks_next_us(const Watch &watch);

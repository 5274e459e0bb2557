// SPDX-License-Identifier: ISC
// What the command line asked.
#pragma once

#include "faults.h"

// Who a server serves while a client is connected: none other, the newcomer, or
// both, sharing the line.
enum class Clients { refuse, take, share };

// An end the options make: a network end served or called at a URL, or a device.
enum class Made { serve, connect, device };
struct EndOption {
	Made as;
	const char *at;  // the URL or the device's path
};

struct Options {
	const char *trace;  // a file, "-" for standard error, or null
	const char *capture;  // a pcapng file or fifo, or null
	bool pace;
	char **command;     // what to run with the lines served, or null
	// Ends other than pseudo-terminals, in the order given: one is the second
	// end, two are both.
	EndOption made[2];
	int mades;
	bool any_user;      // a server serves local clients of every user
	Clients clients;
	Faults faults;
	bool seeded;        // --seed gave faults.seed
	const char *control;  // --control's socket, or null
	const char *attach;   // --attach's socket, or null
};

// SPDX-License-Identifier: ISC
// What /proc tells of other processes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// A folder read a buffer at a time (getdents64), so that a look can stop anywhere
// and go on from there, with no memory but its own.
struct Listing {
	int fd;  // -1: none open
	char entries[8192];
	ssize_t length;
	ssize_t at;
};

// Whom a process's permission checks take it for, as its status shows of every process.
struct Credentials {
	unsigned long uid;  // the file-system ones
	unsigned long gid;
	unsigned long groups[64];
	int groups_count;
};

const char *procs_next_entry(Listing &l);
void procs_rewind(Listing &l);
bool procs_credentials(int procs, const char *pid, Credentials &c);
bool procs_could_open(const Credentials &c, const struct stat &node);
unsigned long long procs_started(int procs, const char *pid);
bool procs_holds(int procs, pid_t pid, dev_t device);

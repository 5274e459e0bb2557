// SPDX-License-Identifier: ISC
// Locks that departed clients leave. A client that locked its end (TIOCEXCL) and
// went without unlocking would shut out every later ordinary user; a real port
// unlocks when its last open goes. So after a close on a locked end the relay looks
// through /proc for another holder, a slice per pass so that no byte waits on it.
// Doubt keeps the lock: when a process of this user hid its descriptors from the
// pass, the kernel is asked, which counts every open.
#include "wirepair.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t client_came_or_went = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr uint32_t client_went = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr long long slice_us = 1000;

// Without the watch the relay still carries every byte; only abandoned locks stay.
void unwatched(const char *call, Watch &watch)
{
	fprintf(stderr, "%s: %s; locks that departed clients leave will not be lifted\n", call, strerror(errno));
	if (watch.notify >= 0)
		close(watch.notify);
	if (watch.search.procs.fd >= 0)
		close(watch.search.procs.fd);
	watch.notify = -1;
	watch.search.procs.fd = -1;
}

bool out_of_descriptors()
{
	return errno == EMFILE || errno == ENFILE;
}

// The next entry's name, or null at the end.
const char *next_entry(Listing &l)
{
	if (l.at >= l.length) {
		l.length = getdents64(l.fd, l.entries, sizeof l.entries);
		l.at = 0;
		if (l.length <= 0)
			return nullptr;
	}
	unsigned short length = 0;
	memcpy(&length, l.entries + l.at + offsetof(struct dirent64, d_reclen), sizeof length);
	const char *name = l.entries + l.at + offsetof(struct dirent64, d_name);
	l.at += length;
	return name;
}

void rewind_listing(Listing &l)
{
	lseek(l.fd, 0, SEEK_SET);
	l.length = l.at = 0;
}

// A process of this user that hides its descriptors (not dumpable, as ssh-agent and
// daemons that changed user without exec are) may hold either end.
// False if its status could not be read for want of a descriptor.
bool look_at_hidden(Search &s, const char *pid)
{
	char path[300];
	snprintf(path, sizeof path, "%s/status", pid);
	const int fd = openat(s.procs.fd, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return !out_of_descriptors();
	char status[4096];
	const ssize_t n = read(fd, status, sizeof status - 1);
	close(fd);
	status[n > 0 ? n : 0] = '\0';
	// Without memory (VmSize) a process is exiting or a zombie: its descriptors are
	// closed, or about to be with a close to be told of, but /proc hides them meanwhile.
	const char *line = strstr(status, "\nUid:");
	if (line == nullptr || strstr(status, "\nVmSize:") == nullptr)
		return true;
	// Real, effective, saved and file system user.
	const long me = static_cast<long>(getuid());
	line += 5;
	for (int i = 0; i < 4; ++i) {
		char *next = nullptr;
		s.doubt = s.doubt || strtol(line, &next, 10) == me;
		line = next;
	}
	return true;
}

// Opens process `pid`'s descriptors for the look; false if the search cannot run.
// Another user's stay unseen, as an ordinary user's are to it.
bool enter(Search &s, const char *pid)
{
	char path[300];
	snprintf(path, sizeof path, "%s/fd", pid);
	s.fds.fd = openat(s.procs.fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	s.fds.length = s.fds.at = 0;
	if (s.fds.fd < 0 && (errno == EACCES || errno == EPERM))
		return look_at_hidden(s, pid);
	return s.fds.fd >= 0 || !out_of_descriptors();
}

void leave(Search &s)
{
	if (s.fds.fd >= 0)
		close(s.fds.fd);
	s.fds.fd = -1;
}

// A process may hold thousands of descriptors: the look can stop among them too.
bool look_at_descriptors(Search &s, const End ends[2], long long until)
{
	for (int n = 1;; ++n) {
		const char *name = next_entry(s.fds);
		if (name == nullptr) {
			leave(s);
			return true;
		}
		struct stat st {};
		if (fstatat(s.fds.fd, name, &st, 0) == 0 && S_ISCHR(st.st_mode))
			for (int i = 0; i < 2; ++i)
				s.found[i] = s.found[i] || (s.wanted[i] && st.st_rdev == ends[i].device);
		if (n % 64 == 0 && monotonic_us() >= until)
			return false;
	}
}

void start_pass(Search &s)
{
	for (int i = 0; i < 2; ++i) {
		s.found[i] = false;
		s.again[i] = false;
	}
	s.doubt = false;
	leave(s);
	rewind_listing(s.procs);
	if (!s.running)
		close(s.spare);
	s.running = true;
}

void stop_search(Search &s)
{
	leave(s);
	s.running = false;
	s.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A whole pass that found no holder lifts the lock, if no process of this user hid
// from it or else if the kernel counts no open either; a pass that came with opens
// or closes proves nothing, and goes again.
void end_pass(Search &s, End ends[2])
{
	bool more = false;
	for (int i = 0; i < 2; ++i) {
		if (!s.wanted[i])
			continue;
		if (s.again[i]) {
			more = true;
			continue;
		}
		s.wanted[i] = false;
		if (s.found[i] || !end_locked(ends[i]))
			continue;
		if (s.doubt)
			s.own_events[i] += 2;  // the close and the open of the relay's hold
		if (s.doubt ? unlock_if_alone(ends[i]) : ioctl(ends[i].held, TIOCNXCL) == 0) {
			ends[i].seen.locked = false;
			trace_event("%s end unlocked: its last holder went", end_name(i));
		}
	}
	if (more)
		start_pass(s);
	else
		stop_search(s);
}

// The lock stays: without the search nothing tells that its last holder went.
void give_up(Search &s)
{
	if (!s.warned)
		fprintf(stderr, "Cannot look for the holders of a locked end: %s; its lock stays\n", strerror(errno));
	s.warned = true;
	s.wanted[0] = s.wanted[1] = false;
	stop_search(s);
}

// A close during a pass may be of a holder the pass has already counted.
void look_again(Search &s, int end)
{
	s.wanted[end] = true;
	if (s.running)
		s.again[end] = true;
	else
		start_pass(s);
}

// Settings a departing client left are told before its close, those of a new one
// with its first byte.
void tell_open_or_close(const Watch &watch, End ends[2], int i, uint32_t mask)
{
	if ((mask & client_went) != 0 && watch.lines)
		look_at_line(ends, i, watch.warn_speeds);
	if ((mask & client_came_or_went) != 0)
		trace_event("%s end %s", end_name(i), (mask & IN_OPEN) != 0 ? "opened" : "closed");
}

} // namespace

// The watch and what the search needs are taken at start-up, so that a low descriptor
// limit shows now, not as a lock misjudged later.
void watch_ends(End ends[2], Watch &w)
{
	w.notify = -1;
	w.search.procs.fd = w.search.fds.fd = w.search.spare = -1;
	const char *failed = nullptr;
	if ((w.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0)
		failed = "inotify_init1";
	for (int i = 0; i < 2 && failed == nullptr; ++i)
		if ((ends[i].watch = inotify_add_watch(w.notify, ends[i].slave, client_came_or_went | IN_ATTRIB)) < 0)
			failed = "inotify_add_watch";
	if (failed == nullptr && (w.search.procs.fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
		failed = "open";
	if (failed == nullptr && (w.search.spare = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
		failed = "open";
	if (failed != nullptr)
		unwatched(failed, w);
}

namespace {

// What the events of one read said of each end.
struct Cues {
	bool came[2];
	bool went[2];
};

void note_event(const struct inotify_event &e, Watch &watch, End ends[2], Cues &cues)
{
	const bool overflow = (e.mask & IN_Q_OVERFLOW) != 0;
	for (int i = 0; i < 2; ++i) {
		const bool here = e.wd == ends[i].watch;
		if (here && watch.search.own_events[i] > 0) {
			--watch.search.own_events[i];
			continue;
		}
		cues.went[i] = cues.went[i] || overflow || (here && (e.mask & client_went) != 0);
		cues.came[i] = cues.came[i] || (here && (e.mask & IN_OPEN) != 0);
		if (here)
			tell_open_or_close(watch, ends, i, e.mask);
	}
}

} // namespace

// inotify merges identical unread events, so each is a cue to look, not a count.
// Returns the ends that had a cue, a bit each.
int note_events(Watch &watch, End ends[2])
{
	char events[4096];
	Cues cues{};
	ssize_t n = 0;
	while ((n = read(watch.notify, events, sizeof events)) > 0) {
		for (ssize_t at = 0; at < n;) {
			struct inotify_event e {};
			memcpy(&e, events + at, sizeof e);
			note_event(e, watch, ends, cues);
			at += static_cast<ssize_t>(sizeof e + e.len);
		}
	}
	Search &s = watch.search;
	int cued = 0;
	for (int i = 0; i < 2; ++i) {
		// A hang-up comes with its caller's open and close: the first cue there may be.
		if (cues.came[i] || cues.went[i]) {
			cued |= 1 << i;
			rehold_if_hung_up(ends[i]);
		}
		if (cues.went[i] && end_locked(ends[i]))
			look_again(s, i);
		else if (cues.came[i] && s.wanted[i])
			s.again[i] = true;
	}
	return cued;
}

// Looks through about a millisecond's worth of processes, resuming where the last
// slice stopped.
void search_slice(Search &s, End ends[2])
{
	const long long until = monotonic_us() + slice_us;
	const long self = static_cast<long>(getpid());
	while (monotonic_us() < until) {
		if (s.fds.fd >= 0 && !look_at_descriptors(s, ends, until))
			return;
		if ((!s.wanted[0] || s.found[0]) && (!s.wanted[1] || s.found[1])) {
			end_pass(s, ends);
			return;
		}
		const char *name = next_entry(s.procs);
		if (name == nullptr) {
			end_pass(s, ends);
			return;
		}
		const long pid = strtol(name, nullptr, 10);
		if (pid > 0 && pid != self && !enter(s, name)) {
			give_up(s);
			return;
		}
	}
}

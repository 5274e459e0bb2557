// SPDX-License-Identifier: ISC
// Locks that departed clients leave. A client that locked its end (TIOCEXCL) and
// went without unlocking would shut out every later ordinary user; a real port
// unlocks at its last close. So a close of a locked end has the relay ask the kernel
// whether any open remains (end_count), unless a process known to hold the end
// still does. Those holders are learnt by a look through /proc, a slice per pass,
// while a lock is new (at an open, or a moment after) or once a count found the end
// held; a close waits for a look already under way, 2 ms at most.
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

// Opens process `pid`'s descriptors for the look; false if the search cannot run.
// Another user's, and those of a process that hides them, stay unseen: the
// kernel's count covers them.
bool enter(Search &s, const char *pid)
{
	char path[300];
	snprintf(path, sizeof path, "%s/fd", pid);
	s.fds.fd = openat(s.procs.fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	s.fds.length = s.fds.at = 0;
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
			for (int i = 0; i < 2; ++i) {
				int &count = s.found_count[i];
				if (s.wanted[i] && st.st_rdev == ends[i].device && count < holders_size &&
				    (count == 0 || s.found[i][count - 1] != s.looking_at))
					s.found[i][count++] = s.looking_at;
			}
		if (n % 64 == 0 && monotonic_us() >= until)
			return false;
	}
}

// The search's one descriptor is the spare's, closed while it runs.
void start_search(Search &s, int end)
{
	if (s.procs.fd < 0)
		return;
	s.wanted[end] = true;
	for (int i = 0; i < 2; ++i)
		s.found_count[i] = 0;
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
	s.wanted[0] = s.wanted[1] = false;
}

void end_pass(Search &s, End ends[2])
{
	for (int i = 0; i < 2; ++i)
		if (s.wanted[i])
			end_set_holders(ends[i], s.found[i], s.found_count[i]);
	stop_search(s);
}

// Whether process pid has the end open, as its descriptors in /proc show.
bool process_holds(const Search &s, pid_t pid, dev_t device)
{
	char path[32];
	snprintf(path, sizeof path, "%ld/fd", static_cast<long>(pid));
	Listing l{};
	l.fd = openat(s.procs.fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool holds = false;
	const char *name = nullptr;
	while (l.fd >= 0 && !holds && (name = next_entry(l)) != nullptr) {
		struct stat st {};
		holds = fstatat(l.fd, name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
	}
	if (l.fd >= 0)
		close(l.fd);
	return holds;
}

// Costs a look at the holders' descriptors alone. It takes the search's descriptor:
// a search that was running starts its pass again.
bool known_holder_remains(Search &s, const End &end)
{
	const pid_t *pids = nullptr;
	const int n = end_holders(end, &pids);
	if (n == 0 || s.procs.fd < 0)
		return false;
	const bool running = s.running;
	const bool wanted[2] = {s.wanted[0], s.wanted[1]};
	if (running)
		stop_search(s);
	close(s.spare);
	bool remains = false;
	for (int i = 0; i < n && !remains; ++i)
		remains = process_holds(s, pids[i], end.device);
	s.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
	for (int i = 0; i < 2; ++i)
		if (running && wanted[i])
			start_search(s, i);
	return remains;
}

constexpr long long first_reask_us = 100;
constexpr int reasks = 6;
// A close that comes while the holders are being learnt waits for them this long at most.
constexpr long long search_wait_us = 2000;

bool searching(const Search &s, int end)
{
	return s.running && s.wanted[end];
}

// Asked at once after a close, then again a little later while the end is held:
// inotify tells of a close before the kernel lets the end go.
void ask(Watch &w, End ends[2], int i)
{
	Ask &a = w.asks[i];
	if (!end_locked(ends[i])) {
		a = Ask{};
		w.lock_look_us[i] = 0;  // no lock to learn the holders of
		return;
	}
	if (known_holder_remains(w.search, ends[i])) {
		a = Ask{};
		return;
	}
	if (w.lock_look_us[i] != 0) {  // a lock set since the last open, not looked at yet
		w.lock_look_us[i] = 0;
		start_search(w.search, i);
	}
	if (searching(w.search, i) && !a.after_search) {
		a = Ask{0, monotonic_us() + search_wait_us, true};
		return;
	}
	a.after_search = false;
	const Count count = end_count(ends[i]);
	if (count == Count::alone)
		tell_lifted(ends, i);
	if (count == Count::held && a.made == 0)
		start_search(w.search, i);
	if (count == Count::held && a.made < reasks) {
		a.due_us = monotonic_us() + (first_reask_us << a.made);
		++a.made;
		return;
	}
	a = Ask{};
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
// limit shows now, not as a lock misjudged later. Without the search the kernel is
// asked at every close of a locked end.
void watch_ends(End ends[2], Watch &w)
{
	w.notify = -1;
	w.search.procs.fd = w.search.fds.fd = w.search.spare = -1;
	const char *failed = nullptr;
	if ((w.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0)
		failed = "inotify_init1";
	for (int i = 0; i < 2 && failed == nullptr; ++i)
		if (end_is_pty(ends[i]) &&
		    (ends[i].watch = inotify_add_watch(w.notify, ends[i].slave, client_came_or_went | IN_ATTRIB)) < 0)
			failed = "inotify_add_watch";
	if (failed != nullptr) {
		unwatched(failed, w);
		return;
	}
	end_learn_peer_opens(ends[0], w.notify);
	w.search.procs.fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (w.search.procs.fd >= 0 && (w.search.spare = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
		close(w.search.procs.fd);
		w.search.procs.fd = -1;
	}
}

namespace {

// What the events of one read said of each end.
struct Cues {
	bool came[2];
	bool went[2];
};

void note_event(const struct inotify_event &e, const Watch &watch, End ends[2], Cues &cues)
{
	const bool overflow = (e.mask & IN_Q_OVERFLOW) != 0;
	for (int i = 0; i < 2; ++i) {
		const bool here = e.wd == ends[i].watch;
		if (here && end_own_event(ends[i], e.mask))
			continue;
		cues.went[i] = cues.went[i] || overflow || (here && (e.mask & client_went) != 0);
		cues.came[i] = cues.came[i] || (here && (e.mask & IN_OPEN) != 0);
		if (here)
			tell_open_or_close(watch, ends, i, e.mask);
	}
}

} // namespace

namespace {

// Clients lock right after they open: the holders are learnt while the lock is new,
// at once if it is there already, else a moment later.
void look_for_lock(Watch &watch, End ends[2], int i)
{
	constexpr long long look_us = 2000;
	watch.lock_look_us[i] = 0;
	if (end_locked(ends[i]))
		start_search(watch.search, i);
	else
		watch.lock_look_us[i] = monotonic_us() + look_us;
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
	int cued = 0;
	for (int i = 0; i < 2; ++i) {
		end_forget_own_events(ends[i]);
		// A hang-up comes with its caller's open and close: the first cue there may be.
		if (cues.came[i] || cues.went[i]) {
			cued |= 1 << i;
			end_recover(ends[i]);
		}
		if (cues.came[i])
			look_for_lock(watch, ends, i);
		if (cues.went[i]) {
			watch.asks[i] = Ask{};
			ask(watch, ends, i);
		}
	}
	return cued;
}

void locks_due(Watch &watch, End ends[2])
{
	const long long now = monotonic_us();
	for (int i = 0; i < 2; ++i) {
		const Ask &a = watch.asks[i];
		if ((a.made > 0 || a.after_search) && a.due_us <= now)
			ask(watch, ends, i);
		long long &look = watch.lock_look_us[i];
		if (look != 0 && look <= now) {
			look = 0;
			if (end_locked(ends[i]) && !searching(watch.search, i))
				start_search(watch.search, i);
		}
	}
}

// 0: none due.
long long locks_next_us(const Watch &watch)
{
	long long first = 0;
	for (int i = 0; i < 2; ++i) {
		if (watch.asks[i].made > 0 || watch.asks[i].after_search)
			first = earliest(first, watch.asks[i].due_us);
		first = earliest(first, watch.lock_look_us[i]);
	}
	return first;
}

namespace {

// Looks through about a millisecond's worth of processes, resuming where the last
// slice stopped. Short of a descriptor, it stops: the kernel is asked meanwhile.
void search_slice(Search &s, End ends[2])
{
	const long long until = monotonic_us() + slice_us;
	const long self = static_cast<long>(getpid());
	while (monotonic_us() < until) {
		if (s.fds.fd >= 0 && !look_at_descriptors(s, ends, until))
			return;
		const char *name = next_entry(s.procs);
		if (name == nullptr) {
			end_pass(s, ends);
			return;
		}
		const long pid = strtol(name, nullptr, 10);
		s.looking_at = static_cast<pid_t>(pid);
		if (pid > 0 && pid != self && !enter(s, name)) {
			stop_search(s);
			return;
		}
	}
}

} // namespace

// A slice of the search; the closes that waited for it are asked about once it is done.
void locks_slice(Watch &watch, End ends[2])
{
	search_slice(watch.search, ends);
	for (int i = 0; i < 2; ++i)
		if (watch.asks[i].after_search && !searching(watch.search, i))
			ask(watch, ends, i);
}


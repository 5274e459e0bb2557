// SPDX-License-Identifier: ISC
// Locks that departed clients leave. A client that locked its end (TIOCEXCL) and
// went without unlocking would shut out every later ordinary user; a real port
// unlocks at its last close. So a close of a locked end has the relay ask the kernel
// whether any open remains (end_count), unless a process known to hold the end
// still does. Those holders are learnt by a look through /proc, a slice per pass,
// while a lock is new (at an open, or a moment after) or once a count found the end
// held; a close waits for a look under way.
// The kernel's count takes the lock off for a moment, so it is never asked while a
// process the look cannot see into, but that could open the end, lives: the lock
// then stays until every such process has ended, as their pidfds tell.
#include "locks.h"
#include "clock.h"
#include "ends.h"
#include "line.h"
#include "procs.h"
#include "trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr uint32_t client_came_or_went = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr uint32_t client_went = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr long long slice_us = 1000;
constexpr long long awaited_slice_us = 20000;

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

// A process whose descriptors the look cannot see: another user's, or one that
// made itself undumpable. One already running when the relay began is taken for
// one that never opens its ends: else ssh-agent, which hides itself, would keep
// every departed client's lock on for the user's whole session. So only the
// processes started since are looked at for them, first.
void note_unseen(Search &s, const char *pid)
{
	Credentials c{};
	if (s.among_old || !procs_credentials(s.procs.fd, pid, c))
		return;
	for (int i = 0; i < 2; ++i) {
		int &count = s.unseen_count[i];
		if (!s.wanted[i] || !procs_could_open(c, s.node[i]) || count > unseen_size)
			continue;
		if (count < unseen_size)
			s.unseen[i][count] = s.looking_at;
		++count;
	}
}

void leave(Search &s)
{
	if (s.fds.fd >= 0)
		close(s.fds.fd);
	s.fds.fd = -1;
}

// Opens process `pid`'s descriptors for the look; false if the search cannot run.
bool enter(Search &s, const char *pid)
{
	char path[300];
	snprintf(path, sizeof path, "%s/fd", pid);
	s.fds.fd = openat(s.procs.fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	s.fds.length = s.fds.at = 0;
	if (s.fds.fd < 0 && errno == EACCES)
		note_unseen(s, pid);
	return s.fds.fd >= 0 || !out_of_descriptors();
}

// A process may hold thousands of descriptors: the look can stop among them too.
bool look_at_descriptors(Search &s, const End ends[2], long long until)
{
	for (int n = 1;; ++n) {
		const char *name = procs_next_entry(s.fds);
		if (name == nullptr) {
			leave(s);
			return true;
		}
		struct stat st {};
		if (fstatat(s.fds.fd, name, &st, 0) == 0 && S_ISCHR(st.st_mode))
			for (int i = 0; i < 2; ++i) {
				int &count = s.found_count[i];
				if (s.wanted[i] && st.st_rdev == end_device(ends[i]) && count < holders_size &&
				    (count == 0 || s.found[i][count - 1] != s.looking_at))
					s.found[i][count++] = s.looking_at;
			}
		if (n % 64 == 0 && monotonic_us() >= until)
			return false;
	}
}

// The search's one descriptor is the spare's, closed while it runs.
void start_search(Search &s, const End ends[2], int end)
{
	if (s.procs.fd < 0)
		return;
	s.wanted[end] = true;
	for (int i = 0; i < 2; ++i) {
		s.found_count[i] = s.unseen_count[i] = 0;
		if (s.wanted[i] && stat(end_node(ends[i]), &s.node[i]) < 0)
			s.node[i].st_mode = 0666;  // gone: whoever could have opened it
	}
	leave(s);
	procs_rewind(s.procs);
	if (!s.running)
		close(s.spare);
	s.running = true;
	s.among_old = false;
	s.reenter = false;
}

void stop_search(Search &s)
{
	leave(s);
	s.running = false;
	s.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
	s.wanted[0] = s.wanted[1] = false;
}

void forget_unseen(Watch &w, int end)
{
	for (int n = 0; n < w.unseen_watched[end]; ++n)
		close(w.unseen_fds[end][n]);
	w.unseen_watched[end] = 0;
	w.unseen_told[end] = false;
	if (w.exits[end] >= 0)
		close(w.exits[end]);
	w.exits[end] = -1;
}

// Each unseen process's pidfd goes into the end's exits. If one cannot be watched,
// none is, and the kernel's count decides after all.
void watch_unseen(Watch &w, int end)
{
	forget_unseen(w, end);
	const Search &s = w.search;
	if (s.unseen_count[end] == 0)
		return;
	if (s.unseen_count[end] > unseen_size || (w.exits[end] = epoll_create1(EPOLL_CLOEXEC)) < 0)
		return;
	for (int n = 0; n < s.unseen_count[end]; ++n) {
		const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.unseen[end][n], 0));
		if (pidfd < 0 && errno == ESRCH)
			continue;
		struct epoll_event e {};
		e.events = EPOLLIN;
		if (pidfd < 0 || epoll_ctl(w.exits[end], EPOLL_CTL_ADD, pidfd, &e) < 0) {
			if (pidfd >= 0)
				close(pidfd);
			forget_unseen(w, end);
			return;
		}
		w.unseen_pids[end][w.unseen_watched[end]] = s.unseen[end][n];
		w.unseen_fds[end][w.unseen_watched[end]++] = pidfd;
	}
	if (w.unseen_watched[end] == 0)
		forget_unseen(w, end);
}

// A pass looks at the processes started since the relay first, where clients and
// every unseen holder are, then at the others: a close waits for the first part.
void end_young_part(Watch &w, End ends[2])
{
	Search &s = w.search;
	for (int i = 0; i < 2; ++i)
		if (s.wanted[i]) {
			end_set_holders(ends[i], s.found[i], s.found_count[i]);
			watch_unseen(w, i);
			w.unseen_before[i] = false;
		}
	s.among_old = true;
	procs_rewind(s.procs);
}

void end_pass(Watch &w, End ends[2])
{
	Search &s = w.search;
	for (int i = 0; i < 2; ++i)
		if (s.wanted[i])
			end_set_holders(ends[i], s.found[i], s.found_count[i]);
	stop_search(s);
}

// Costs a look at the holders' descriptors alone. It takes the search's descriptor:
// a running search looks at its process's descriptors again from the first.
bool known_holder_remains(Search &s, const End &end)
{
	const pid_t *pids = nullptr;
	const int n = end_holders(end, &pids);
	if (n == 0 || s.procs.fd < 0)
		return false;
	s.reenter = s.fds.fd >= 0;
	leave(s);
	if (!s.running)
		close(s.spare);
	bool remains = false;
	for (int i = 0; i < n && !remains; ++i)
		remains = procs_holds(s.procs.fd, pids[i], end_device(end));
	if (!s.running)
		s.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
	return remains;
}

// Whether an unseen process that could hold end `i` remains so. One caught between
// a change of user and its exec, which makes it dumpable again, is seen now: it
// keeps the lock only if its descriptors show the end.
bool unseen_remain(Watch &w, const End &end, int i)
{
	bool remain = false;
	for (int n = 0; n < w.unseen_watched[i] && !remain; ++n) {
		char path[32];
		snprintf(path, sizeof path, "%ld/fd", static_cast<long>(w.unseen_pids[i][n]));
		const int fd = openat(w.search.procs.fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			remain = errno != ENOENT;
			continue;
		}
		close(fd);
		remain = procs_holds(w.search.procs.fd, w.unseen_pids[i][n], end_device(end));
	}
	if (!remain)
		forget_unseen(w, i);
	return remain;
}

constexpr long long first_reask_us = 100;
// An unseen process is looked at again a few times, in case it was one caught
// between a change of user and its exec; then only its end is waited for.
constexpr long long unseen_recheck_us = 1000;
constexpr int unseen_rechecks = 10;
constexpr int reasks = 8;  // over 25 ms, for a close told long before the kernel lets go, on a loaded machine
// A close that comes while the holders are being learnt waits for them, as a count
// made before takes the lock off a moment under a holder not learnt yet; this long
// at most, as the next client waits too. Where an unseen process was, for ever.
constexpr long long search_wait_us = 3000;

bool searching(const Search &s, int end)
{
	return s.running && s.wanted[end];
}

bool searching_young(const Search &s, int end)
{
	return searching(s, end) && !s.among_old;
}


// Asked at a close once the holders are learnt, if none is known to remain; asked
// again a little later while a count finds the end held, as inotify tells of a close
// before the kernel lets the end go; and last, after a look for who holds it. An
// unseen process that lives keeps the lock.
void ask(Watch &w, End ends[2], int i)
{
	Ask &a = w.asks[i];
	if (!end_locked(ends[i])) {
		a = Ask{};
		w.lock_look_us[i] = 0;  // no lock to learn the holders of
		forget_unseen(w, i);
		return;
	}
	const long long now = monotonic_us();
	if (known_holder_remains(w.search, ends[i])) {
		a = Ask{};
		return;
	}
	if (w.exits[i] >= 0 && unseen_remain(w, ends[i], i)) {
		const int rechecks = a.rechecks;
		if (!w.unseen_told[i])
			trace_event("%s end kept locked: process %ld, which hides its descriptors, may hold it", end_name(i),
				    static_cast<long>(w.unseen_pids[i][0]));
		w.unseen_told[i] = true;
		a = Ask{};
		if (rechecks < unseen_rechecks)
			a = Ask{0, now + (unseen_recheck_us << rechecks), false, rechecks + 1};
		return;
	}
	if (w.lock_look_us[i] != 0) {  // a lock set since the last open, not looked at yet
		w.lock_look_us[i] = 0;
		start_search(w.search, ends, i);
	}
	const bool waited_out = a.after_search && a.due_us != 0 && now >= a.due_us;
	if (searching_young(w.search, i) && (a.made == 0 || a.made > reasks) && !waited_out) {
		// Where an unseen process was, the wait has no limit: one may still hold the end.
		if (!a.after_search)
			a.due_us = w.unseen_before[i] ? 0 : now + search_wait_us;
		a.after_search = true;
		return;
	}
	a.after_search = false;
	const Count count = end_count(ends[i]);
	if (count == Count::alone)
		tell_lifted(ends, i);
	if (count == Count::held && a.made == 0)
		start_search(w.search, ends, i);
	if (count == Count::held && a.made < reasks) {
		a = Ask{a.made + 1, now + (first_reask_us << a.made), false, 0};
		return;
	}
	if (count == Count::held && a.made == reasks) {  // once more, when who holds it is learnt
		a = Ask{reasks + 1, now + search_wait_us, true, 0};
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
	w.exits[0] = w.exits[1] = -1;
	const char *failed = nullptr;
	if ((w.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0)
		failed = "inotify_init1";
	for (int i = 0; i < 2 && failed == nullptr; ++i)
		if (end_node(ends[i]) != nullptr && !end_watch(ends[i], w.notify, client_came_or_went | IN_ATTRIB))
			failed = "inotify_add_watch";
	if (failed != nullptr) {
		unwatched(failed, w);
		return;
	}
	for (int i = 0; i < 2; ++i)
		if (end_node(ends[i]) != nullptr) {
			end_learn_peer_opens(ends[i], w.notify);
			break;
		}
	w.search.procs.fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	w.search.born = w.search.procs.fd < 0 ? 0 : procs_started(w.search.procs.fd, "self");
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
		const bool here = end_watched_as(ends[i], e.wd);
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
		start_search(watch.search, ends, i);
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
		if (a.due_us != 0 && a.due_us <= now)
			ask(watch, ends, i);
		long long &look = watch.lock_look_us[i];
		if (look != 0 && look <= now) {
			look = 0;
			if (end_locked(ends[i]) && !searching(watch.search, i))
				start_search(watch.search, ends, i);
		}
	}
}

// 0: none due.
long long locks_next_us(const Watch &watch)
{
	long long first = 0;
	for (int i = 0; i < 2; ++i) {
		first = earliest(first, watch.asks[i].due_us);
		first = earliest(first, watch.lock_look_us[i]);
	}
	return first;
}

namespace {

// Looks through processes until `until`, resuming where the last slice stopped.
// Short of a descriptor, it stops: the kernel is asked meanwhile.
void search_slice(Watch &w, End ends[2], long long until)
{
	Search &s = w.search;
	const long self = static_cast<long>(getpid());
	while (monotonic_us() < until) {
		if (s.reenter) {
			char name[24];
			snprintf(name, sizeof name, "%ld", static_cast<long>(s.looking_at));
			s.reenter = false;
			if (!enter(s, name)) {
				stop_search(s);
				return;
			}
		}
		if (s.fds.fd >= 0 && !look_at_descriptors(s, ends, until))
			return;
		const char *name = procs_next_entry(s.procs);
		if (name == nullptr && !s.among_old) {
			end_young_part(w, ends);
			return;  // the closes that waited for it are asked about first
		}
		if (name == nullptr) {
			end_pass(w, ends);
			return;
		}
		const long pid = strtol(name, nullptr, 10);
		s.looking_at = static_cast<pid_t>(pid);
		if (pid <= 0 || pid == self)
			continue;
		const unsigned long long ticks = procs_started(s.procs.fd, name);
		if (ticks != 0 && (ticks < s.born) == s.among_old && !enter(s, name)) {
			stop_search(s);
			return;
		}
	}
}

} // namespace

// A slice of the search, about a millisecond long, cut short by an ask due: the
// closes that waited for it are asked about once it is done.
void locks_slice(Watch &watch, End ends[2])
{
	// A close waits on the look: it goes on at once for longer, as that close is what
	// the other clients wait for.
	const bool awaited = watch.asks[0].after_search || watch.asks[1].after_search;
	const long long slice = awaited ? awaited_slice_us : slice_us;
	search_slice(watch, ends, earliest(monotonic_us() + slice, locks_next_us(watch)));
	for (int i = 0; i < 2; ++i)
		if (watch.asks[i].after_search && !searching_young(watch.search, i))
			ask(watch, ends, i);
}

// One of the end's unseen processes ended, perhaps its holder: the others, and any
// it left the end to, are learnt again before the kernel is asked.
void locks_unseen_ended(Watch &watch, End ends[2], int i)
{
	forget_unseen(watch, i);
	watch.unseen_before[i] = true;
	if (!end_locked(ends[i]))
		return;
	start_search(watch.search, ends, i);
	watch.asks[i] = Ask{0, 0, true, 0};
}


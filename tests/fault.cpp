// SPDX-License-Identifier: ISC
// Preloaded into wirepair by the tests to make pty masters misbehave on cue.
//
// WIREPAIR_FAULT holds words, each applied once, in order, per kind:
//   write=N   the next write to a master takes at most N bytes (0: returns 0)
//   write=-1  the next write to a master fails with EIO
//   read=-1   the next read from a master fails with EBADF
//   stop-on-failure  each write this library fails stops the process (SIGSTOP) before
//             it returns, so a test can act before the pause that follows, then continue it
//   stop-after-write=K  the Kth write to a master stops the process once it has
//             written, as a loaded machine may hold it up in the middle of a pass
//   log       every write to a master is told on standard error as "wrote to /dev/pts/N"
//   no-watches    inotify_add_watch fails with ENOSPC, as when the user's watches run out
//   lose-opens    inotify tells no open, as when a client's merges into the relay's own
//   no-inotify    inotify_init1 fails with EMFILE, as when the user's instances run out
//   no-proc-fds   opening a process's descriptors in /proc (".../fd") fails with EMFILE
//   no-mode-back  fchmod to any mode but 0 fails with EIO, as on a descriptor gone bad
//   ptys=N    posix_openpt succeeds N times, then fails once with EAGAIN, as when the
//             machine's pseudo-terminals run out for a while
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int max_words = 16;

struct Queue {
	int result[max_words];
	int count;
	int next;
};

Queue writes;
Queue reads;
bool stop_on_failure;
int stop_after_write;  // 0: none
int master_writes;
bool log;
bool no_watches;
bool lose_opens;
int ptys_left = -1;  // -1: no limit
bool no_inotify;
bool no_proc_fds;
bool no_mode_back;

void push(Queue &q, const char *value)
{
	if (q.count < max_words)
		q.result[q.count++] = atoi(value);
}

__attribute__((constructor)) void load_script()
{
	const char *script = getenv("WIREPAIR_FAULT");
	if (script == nullptr)
		return;
	static char words[256];
	strncpy(words, script, sizeof words - 1);
	char *save = nullptr;
	for (char *w = strtok_r(words, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save)) {
		if (strncmp(w, "write=", 6) == 0)
			push(writes, w + 6);
		else if (strncmp(w, "read=", 5) == 0)
			push(reads, w + 5);
		else if (strncmp(w, "stop-after-write=", 17) == 0)
			stop_after_write = atoi(w + 17);
		else if (strcmp(w, "stop-on-failure") == 0)
			stop_on_failure = true;
		else if (strcmp(w, "log") == 0)
			log = true;
		else if (strcmp(w, "no-watches") == 0)
			no_watches = true;
		else if (strcmp(w, "lose-opens") == 0)
			lose_opens = true;
		else if (strcmp(w, "no-inotify") == 0)
			no_inotify = true;
		else if (strcmp(w, "no-proc-fds") == 0)
			no_proc_fds = true;
		else if (strcmp(w, "no-mode-back") == 0)
			no_mode_back = true;
		else if (strncmp(w, "ptys=", 5) == 0)
			ptys_left = atoi(w + 5);
	}
}

bool is_master(int fd)
{
	unsigned int n = 0;
	return ioctl(fd, TIOCGPTN, &n) == 0;
}

template <typename F> F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using write_fn = ssize_t (*)(int, const void *, size_t);

void tell_write(write_fn real_write, int fd)
{
	unsigned int n = 0;
	char line[64];
	if (!log || ioctl(fd, TIOCGPTN, &n) != 0)
		return;
	int len = snprintf(line, sizeof line, "wrote to /dev/pts/%u\n", n);
	real_write(2, line, static_cast<size_t>(len));
}

bool take(Queue &q, int fd, int *result)
{
	if (q.next == q.count || !is_master(fd))
		return false;
	*result = q.result[q.next++];
	return true;
}

bool is_inotify(int fd)
{
	char path[32];
	char target[32];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(path, target, sizeof target - 1);
	if (n < 0)
		return false;
	target[n] = '\0';
	return strcmp(target, "anon_inode:inotify") == 0;
}

ssize_t without_opens(char *events, ssize_t n)
{
	ssize_t kept = 0;
	for (ssize_t at = 0; at < n;) {
		struct inotify_event e {};
		memcpy(&e, events + at, sizeof e);
		const auto size = static_cast<ssize_t>(sizeof e + e.len);
		if ((e.mask & IN_OPEN) == 0) {
			memmove(events + kept, events + at, static_cast<size_t>(size));
			kept += size;
		}
		at += size;
	}
	return kept;
}

ssize_t stop_if_counted(int fd, ssize_t written)
{
	if (stop_after_write == 0 || !is_master(fd) || ++master_writes != stop_after_write)
		return written;
	const int kept = errno;
	raise(SIGSTOP);
	errno = kept;
	return written;
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
	static auto real_write = real<write_fn>("write");
	tell_write(real_write, fd);
	int result = 0;
	if (!take(writes, fd, &result))
		return stop_if_counted(fd, real_write(fd, buf, n));
	if (result > 0)
		return stop_if_counted(fd, real_write(fd, buf, n < static_cast<size_t>(result) ? n : static_cast<size_t>(result)));
	if (stop_on_failure)
		raise(SIGSTOP);
	if (result == 0)
		return 0;
	errno = EIO;
	return -1;
}

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
	static auto real_read = real<ssize_t (*)(int, void *, size_t)>("read");
	if (lose_opens && is_inotify(fd)) {
		ssize_t got = 0;
		while ((got = real_read(fd, buf, n)) > 0 && (got = without_opens(static_cast<char *>(buf), got)) == 0) {
		}
		return got;
	}
	int result = 0;
	if (!take(reads, fd, &result))
		return real_read(fd, buf, n);
	errno = EBADF;
	return -1;
}

extern "C" int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
	static auto real_add_watch = real<int (*)(int, const char *, uint32_t)>("inotify_add_watch");
	if (!no_watches)
		return real_add_watch(fd, path, mask);
	errno = ENOSPC;
	return -1;
}

extern "C" int posix_openpt(int flags)
{
	static auto real_openpt = real<int (*)(int)>("posix_openpt");
	if (ptys_left != 0) {
		ptys_left -= ptys_left > 0 ? 1 : 0;
		return real_openpt(flags);
	}
	ptys_left = -1;
	errno = EAGAIN;
	return -1;
}

extern "C" int inotify_init1(int flags)
{
	static auto real_init1 = real<int (*)(int)>("inotify_init1");
	if (!no_inotify)
		return real_init1(flags);
	errno = EMFILE;
	return -1;
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
	static auto real_openat = real<int (*)(int, const char *, int, ...)>("openat");
	const size_t n = strlen(path);
	if (no_proc_fds && n >= 3 && strcmp(path + n - 3, "/fd") == 0) {
		errno = EMFILE;
		return -1;
	}
	mode_t mode = 0;
	if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
		va_list args;
		va_start(args, flags);
		mode = static_cast<mode_t>(va_arg(args, int));
		va_end(args);
	}
	return real_openat(dir, path, flags, mode);
}

extern "C" int fchmod(int fd, mode_t mode)
{
	if (no_mode_back && mode != 0) {
		errno = EIO;
		return -1;
	}
	return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

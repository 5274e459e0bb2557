// SPDX-License-Identifier: ISC
// The seccomp listener's side of a request: taking it, answering it, and the
// caller's descriptors and memory as the caller itself may use them.
#include "notify.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr unsigned long long page_size = 4096;  // x86's

// One line of /proc/PID/maps: its range and whether it may be read or written.
struct Mapping {
	unsigned long long start;
	unsigned long long end;
	bool readable;
	bool writable;
};

// /proc/PID/maps, read a buffer at a time.
struct Maps {
	int fd;
	char buf[4096];
	ssize_t length;
	ssize_t at;
};

// The next character, -1 at the end.
int next_char(Maps &maps)
{
	if (maps.at >= maps.length) {
		maps.length = read(maps.fd, maps.buf, sizeof maps.buf);
		maps.at = 0;
		if (maps.length <= 0)
			return -1;
	}
	return static_cast<unsigned char>(maps.buf[maps.at++]);
}

// Hex digits up to `until`, which is taken too.
unsigned long long hex_until(Maps &maps, int until)
{
	unsigned long long value = 0;
	for (int c = next_char(maps); c >= 0 && c != until; c = next_char(maps))
		value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
	return value;
}

// A line "start-end perms ...": false at the end.
bool next_mapping(Maps &maps, Mapping &m)
{
	m.start = hex_until(maps, '-');
	m.end = hex_until(maps, ' ');
	m.readable = next_char(maps) == 'r';
	m.writable = next_char(maps) == 'w';
	int c = 0;
	while ((c = next_char(maps)) >= 0 && c != '\n') {
	}
	return c == '\n';
}

// Whether the caller itself could read (or write) [at, at + size): /proc/PID/mem goes
// through every page protection, where a driver's copy to or from the caller fails.
// x86 pages that are writable are readable too, as a driver finds them.
bool caller_may(pid_t pid, unsigned long long at, size_t size, bool write_it)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
	Maps maps{};
	maps.fd = open(path, O_RDONLY | O_CLOEXEC);
	if (maps.fd < 0)
		return false;
	unsigned long long covered = at;
	const unsigned long long end = at + size;
	Mapping m{};
	while (covered < end && next_mapping(maps, m)) {
		if (m.end <= covered)
			continue;
		if (m.start > covered || !(m.writable || (!write_it && m.readable)))
			break;
		covered = m.end;
	}
	close(maps.fd);
	return covered >= end;
}

// Through /proc/PID/mem, whose 64-bit offsets reach a 64-bit caller from the 32-bit
// build, after a look at the caller's mappings. The descriptor is opened before the
// request is checked to be live, so that it is the caller's whatever befalls its pid.
bool through_proc(int listener, const struct seccomp_notif &n, void *bytes, size_t size, bool write_it)
{
	if (!caller_may(static_cast<pid_t>(n.pid), n.data.args[2], size, write_it))
		return false;
	char path[64];
	snprintf(path, sizeof path, "/proc/%u/mem", n.pid);
	const int fd = open(path, (write_it ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
	if (fd < 0)
		return false;
	const auto at = static_cast<off64_t>(n.data.args[2]);
	bool done = notify_waits(listener, n.id) && at >= 0;
	if (done)
		done = (write_it ? pwrite64(fd, bytes, size, at) : pread64(fd, bytes, size, at)) == static_cast<ssize_t>(size);
	close(fd);
	return done;
}

} // namespace

// The answer to request `id`: an errno, or 0 with its flags (CONTINUE: the kernel
// does the call).
void notify_reply(int listener, unsigned long long id, int error, unsigned int flags)
{
	struct seccomp_notif_resp r {};
	r.id = id;
	r.error = -error;
	r.flags = flags;
	ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r);  // ENOENT: the caller went meanwhile
}

bool notify_waits(int listener, unsigned long long id)
{
	return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// The caller's memory as the caller itself may use it: process_vm_writev and
// process_vm_readv keep to its page protections, and fail where a driver's copy
// would. The request is checked to be live just before; its caller waits for the
// answer, so its pid cannot have gone to another process since.
bool notify_caller_memory(int listener, const struct seccomp_notif &n, void *bytes, size_t size, bool write_it)
{
	const unsigned long long at = n.data.args[2];
	if (at > UINTPTR_MAX - size)
		return through_proc(listener, n, bytes, size, write_it);
	const auto pid = static_cast<pid_t>(n.pid);
	const bool crosses_pages = at / page_size != (at + size - 1) / page_size;
	if (write_it && crosses_pages && !caller_may(pid, at, size, true))
		return false;  // a driver's put_user writes all of it or nothing
	if (!notify_waits(listener, n.id))
		return false;
	struct iovec local {bytes, size};
	struct iovec remote {reinterpret_cast<void *>(static_cast<uintptr_t>(at)), size};  // NOLINT(performance-no-int-to-ptr): the caller's address
	const ssize_t done = write_it ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
				      : process_vm_readv(pid, &local, 1, &remote, 1, 0);
	// process_vm_readv refuses a write-only page, which a driver reads
	return done == static_cast<ssize_t>(size) || (!write_it && through_proc(listener, n, bytes, size, false));
}

bool notify_receive(int listener, struct seccomp_notif &n)
{
	n = {};
	return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) == 0;
}

// The device the caller's descriptor (the call's first argument) is, or 0 for one
// that is no device; false if the caller went, whose pid may be another's by now.
bool notify_caller_device(int listener, const struct seccomp_notif &n, dev_t &device)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%u/fd/%d", n.pid, static_cast<int>(n.data.args[0]));
	struct stat st {};
	device = stat(path, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
	return notify_waits(listener, n.id);
}

// SPDX-License-Identifier: ISC
// What /proc tells of other processes: the folders it lists, the descriptors they
// hold, when they started and whom they act as. Read as the relay's own user sees it.
#include "procs.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The next entry's name, or null at the end.
const char *procs_next_entry(Listing &l)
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

void procs_rewind(Listing &l)
{
	lseek(l.fd, 0, SEEK_SET);
	l.length = l.at = 0;
}

// The field `n` fields after the blanks that `at` begins at.
static const char *field(const char *at, int n)
{
	at += strspn(at, " \t");
	for (int i = 0; i < n; ++i) {
		at += strcspn(at, " \t\n");
		at += strspn(at, " \t");
	}
	return at;
}


bool procs_credentials(int procs, const char *pid, Credentials &c)
{
	char path[300];
	snprintf(path, sizeof path, "%s/status", pid);
	const int fd = openat(procs, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[8192];
	const ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return false;
	text[n] = '\0';
	const char *uid = strstr(text, "\nUid:");
	const char *gid = strstr(text, "\nGid:");
	if (uid == nullptr || gid == nullptr)
		return false;
	c.uid = strtoul(field(uid + 5, 3), nullptr, 10);
	c.gid = strtoul(field(gid + 5, 3), nullptr, 10);
	c.groups_count = 0;
	const char *groups = strstr(text, "\nGroups:");
	const char *at = groups == nullptr ? nullptr : groups + 8;
	while (at != nullptr && c.groups_count < 64) {
		char *next = nullptr;
		const unsigned long group = strtoul(at, &next, 10);
		if (next == at)
			break;
		c.groups[c.groups_count++] = group;
		at = next;
	}
	return true;
}

static bool in_group(const Credentials &c, gid_t gid)
{
	const unsigned long *end = c.groups + c.groups_count;
	return c.gid == gid || std::find(c.groups, end, gid) != end;
}

// Root's processes are always there and hardly ever open an end: the kernel's count
// is left to find one that does.
bool procs_could_open(const Credentials &c, const struct stat &node)
{
	if (c.uid == 0)
		return false;
	const int shift = c.uid == node.st_uid ? 6 : in_group(c, node.st_gid) ? 3 : 0;
	return (node.st_mode >> shift & (S_IROTH | S_IWOTH)) != 0;
}

// When process `pid` started, in clock ticks since boot; 0 if it cannot be read or
// the process is on its way out. Such a one's descriptors are hidden too (it has no
// memory left to be dumped), and it can open nothing more: its closes come anyway.
unsigned long long procs_started(int procs, const char *pid)
{
	char path[300];
	snprintf(path, sizeof path, "%s/stat", pid);
	const int fd = openat(procs, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char text[1024];
	const ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	constexpr unsigned long exiting = 0x4;  // PF_EXITING
	const char *after_name = strrchr(text, ')');
	if (after_name == nullptr)
		return 0;
	const char *state = field(after_name + 1, 0);  // the third field; flags the ninth
	const unsigned long flags = strtoul(field(state, 6), nullptr, 10);
	const unsigned long long ticks = strtoull(field(state, 19), nullptr, 10);
	return *state == 'Z' || *state == 'X' || (flags & exiting) != 0 ? 0 : ticks;
}

// Whether process pid has the end open, as its descriptors in /proc show.
bool procs_holds(int procs, pid_t pid, dev_t device)
{
	char path[32];
	snprintf(path, sizeof path, "%ld/fd", static_cast<long>(pid));
	Listing l{};
	l.fd = openat(procs, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool holds = false;
	const char *name = nullptr;
	while (l.fd >= 0 && !holds && (name = procs_next_entry(l)) != nullptr) {
		struct stat st {};
		holds = fstatat(l.fd, name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
	}
	if (l.fd >= 0)
		close(l.fd);
	return holds;
}

// SPDX-License-Identifier: ISC
// The two links, made so that a start that fails destroys nothing: each is made
// under a temporary name beside its path, and both go into place only once both
// exist, the first put back if the second cannot follow.
#include "links.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A link path and, once made, the entry it replaced, parked under the temporary name.
struct Link {
	const char *path;
	char temp[PATH_MAX];
	bool replaced;  // temp holds what stood at path before
};

// What each placed link points at, so that a new pseudo-terminal for an end can be
// linked where the old one was.
struct Placed {
	char path[PATH_MAX];
	char slave[PATH_MAX];
};

Placed placed[2];

void remember(int k, const char *path, const char *slave)
{
	snprintf(placed[k].path, sizeof placed[k].path, "%s", path);
	snprintf(placed[k].slave, sizeof placed[k].slave, "%s", slave);
}

bool refuse(const char *path)
{
	fprintf(stderr, "Cannot create: %s\n", path);
	return false;
}

size_t folder_length(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash == nullptr ? 0 : static_cast<size_t>(slash - path + 1);
}

// Two spellings of one entry ("a" and "./a") share a folder and a last component.
bool same_entry(const char *path1, const char *path2)
{
	const size_t len1 = folder_length(path1);
	const size_t len2 = folder_length(path2);
	if (strcmp(path1 + len1, path2 + len2) != 0)
		return false;
	char folder1[PATH_MAX];
	char folder2[PATH_MAX];
	snprintf(folder1, sizeof folder1, "%.*s.", static_cast<int>(len1), path1);
	snprintf(folder2, sizeof folder2, "%.*s.", static_cast<int>(len2), path2);
	struct stat st1 {};
	struct stat st2 {};
	return stat(folder1, &st1) == 0 && stat(folder2, &st2) == 0 && st1.st_dev == st2.st_dev &&
	       st1.st_ino == st2.st_ino;
}

// A newline would split the announce line; a directory is never removed.
bool usable(const char *path)
{
	struct stat st {};
	return strchr(path, '\n') == nullptr && !(lstat(path, &st) == 0 && S_ISDIR(st.st_mode));
}

bool make_temp(Link &link, const char *slave, int n)
{
	const size_t folder = folder_length(link.path);
	const int len = snprintf(link.temp, sizeof link.temp, "%.*s.wirepair-%ld-%d", static_cast<int>(folder),
				 link.path, static_cast<long>(getpid()), n);
	if (len < 0 || static_cast<size_t>(len) >= sizeof link.temp)
		return false;
	unlink(link.temp);  // left by a crashed start of the same process id
	return symlink(slave, link.temp) == 0;
}

// A link to a terminal that is still there, and not one of ours (a restart often gets
// the same numbers), may be another running pair's end.
void warn_if_in_use(const char *path, const char *slave1, const char *slave2)
{
	char target[PATH_MAX];
	const ssize_t n = readlink(path, target, sizeof target - 1);
	if (n <= 0)
		return;
	target[n] = '\0';
	struct stat st {};
	if (strncmp(target, "/dev/pts/", 9) == 0 && strcmp(target, slave1) != 0 && strcmp(target, slave2) != 0 &&
	    stat(target, &st) == 0 && S_ISCHR(st.st_mode))
		fprintf(stderr, "Replacing %s, a link to %s, which is still in use\n", path, target);
}

// Swapped in, so that the old entry can be put back; a file system that cannot swap
// (or a path where nothing stands) gets a plain rename.
bool place(Link &link)
{
	link.replaced = renameat2(AT_FDCWD, link.temp, AT_FDCWD, link.path, RENAME_EXCHANGE) == 0;
	return link.replaced || rename(link.temp, link.path) == 0;
}

void put_back(Link &link)
{
	if (link.replaced)
		renameat2(AT_FDCWD, link.temp, AT_FDCWD, link.path, RENAME_EXCHANGE);
	else
		unlink(link.path);
}

} // namespace

// One link beside a network end: link2 and slave2 are null.
static bool make_one_link(const char *slave, const char *path)
{
	Link link{path, {}, false};
	if (!usable(path) || !make_temp(link, slave, 1))
		return refuse(path);
	warn_if_in_use(path, slave, slave);
	if (!place(link)) {
		unlink(link.temp);
		return refuse(path);
	}
	if (link.replaced)
		unlink(link.temp);
	remember(0, path, slave);
	return true;
}

bool make_links(const char *slave1, const char *link1, const char *slave2, const char *link2)
{
	if (link2 == nullptr)
		return make_one_link(slave1, link1);
	Link links[2] = {{link1, {}, false}, {link2, {}, false}};
	if (!usable(link1))
		return refuse(link1);
	if (!usable(link2) || same_entry(link1, link2))
		return refuse(link2);
	if (!make_temp(links[0], slave1, 1))
		return refuse(link1);
	if (!make_temp(links[1], slave2, 2)) {
		unlink(links[0].temp);
		return refuse(link2);
	}
	for (const Link &link : links)
		warn_if_in_use(link.path, slave1, slave2);
	if (!place(links[0])) {
		unlink(links[0].temp);
		unlink(links[1].temp);
		return refuse(link1);
	}
	if (!place(links[1])) {
		put_back(links[0]);
		unlink(links[0].temp);
		unlink(links[1].temp);
		return refuse(link2);
	}
	for (const Link &link : links)
		if (link.replaced)
			unlink(link.temp);
	remember(0, link1, slave1);
	remember(1, link2, slave2);
	return true;
}

// The link to `was` now points at `now`, replaced in one rename, so that a client
// opening it never finds nothing there; false if it could not be.
bool links_repoint(const char *was, const char *now)
{
	for (int k = 0; k < 2; ++k) {
		if (placed[k].path[0] == '\0' || strcmp(placed[k].slave, was) != 0)
			continue;
		Link link{placed[k].path, {}, false};
		if (!make_temp(link, now, k + 1) || rename(link.temp, link.path) < 0) {
			unlink(link.temp);
			return false;
		}
		snprintf(placed[k].slave, sizeof placed[k].slave, "%s", now);
	}
	return true;
}

// SPDX-License-Identifier: ISC
#include "probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace wp {

namespace {

constexpr size_t block_size = 1048573;

} // namespace

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	unsigned x = seed * 2654435761u + 1;
	for (auto &c : s) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		c = static_cast<char>(x >> 24);
	}
	return s;
}

Stream::Stream(unsigned seed) : block_(pattern(block_size, seed)) {}

const char *Stream::at(size_t offset, size_t &most) const
{
	const size_t from = offset % block_size;
	most = std::min(most, block_size - from);
	return block_.data() + from;
}

size_t Stream::matching(size_t offset, const char *got, size_t n) const
{
	size_t done = 0;
	while (done < n) {
		size_t run = n - done;
		const char *want = at(offset + done, run);
		const char *from = got + done;
		const auto same = static_cast<size_t>(std::mismatch(from, from + run, want).first - from);
		done += same;
		if (same < run)
			break;
	}
	return done;
}

double cpu_seconds(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	char stat[1024] = {};
	const size_t n = fread(stat, 1, sizeof stat - 1, f);
	fclose(f);
	stat[n] = '\0';
	// Fields after the command name, which is in parentheses and may hold spaces.
	const char *p = strrchr(stat, ')');
	unsigned long utime = 0;
	unsigned long stime = 0;
	if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
		return -1;
	return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long status_field(pid_t pid, const char *name)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long value = -1;
	const size_t len = strlen(name);
	while (fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, name, len) == 0 && line[len] == ':')
			value = atol(line + len + 1);
	fclose(f);
	return value;
}

} // namespace wp

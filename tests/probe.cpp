// SPDX-License-Identifier: ISC
#include "probe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace wp {

namespace {

// A stream repeats after this many bytes, so a loss of exactly one block would go unseen. At 3
// short of 2^20 it is no divisor of a power-of-two buffer size.
constexpr size_t block_size = 1048573;

} // namespace

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	// Unsigned arithmetic wraps. The 1 keeps seed 0 from starting at zero, a state the xorshift
	// below would never leave.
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

// The caller passes the length it wants in `most` and gets back what is contiguous: offset 1048570
// with 4096 wanted leaves 3, up to the block's end.
const char *Stream::at(size_t offset, size_t &most) const
{
	const size_t from = offset % block_size;
	most = std::min(most, block_size - from);
	return block_.data() + from;
}

// Counts the leading bytes that agree, going round again when a run stops at the block's end.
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

// Polls in 100 ms steps so that the deadline is looked at even when nothing can be written. A
// failed write leaves `done` alone, and the same bytes are offered again.
bool send_stream(int fd, const Stream &stream, size_t n, std::chrono::steady_clock::time_point deadline)
{
	size_t done = 0;
	while (done < n && std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {fd, POLLOUT, 0};
		if (poll(&p, 1, 100) != 1)
			continue;
		size_t most = std::min<size_t>(4096, n - done);
		const char *bytes = stream.at(done, most);
		ssize_t k = write(fd, bytes, most);
		if (k > 0)
			done += static_cast<size_t>(k);
	}
	return done == n;
}

std::string check_stream(int fd, const Stream &stream, size_t n, std::chrono::steady_clock::time_point deadline,
			 std::atomic<size_t> &checked)
{
	std::vector<char> buf(65536);
	size_t done = 0;
	while (done < n && std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 100) != 1)
			continue;
		// Bytes past the n expected are left unread.
		ssize_t k = read(fd, buf.data(), std::min(buf.size(), n - done));
		// End of file and errors are retried until the deadline, then reported as missing bytes.
		if (k <= 0)
			continue;
		const size_t same = stream.matching(done, buf.data(), static_cast<size_t>(k));
		done += same;
		// Atomic, so another thread can follow progress.
		checked = done;
		// `done` already counts the matching prefix, so it is the zero-based offset of the first
		// wrong byte.
		if (same < static_cast<size_t>(k))
			return "byte " + std::to_string(done) + " altered or out of order";
	}
	return done < n ? std::to_string(done) + " of " + std::to_string(n) + " bytes arrived in time" : "";
}

// From schedstat, in nanoseconds: a clock tick (10 ms) cannot tell a relay that
// wakes a hundred times a second from one that wakes twice as often.
double cpu_seconds(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
	FILE *f = fopen(path, "r");
	if (f == nullptr)
		return -1;
	unsigned long long ns = 0;
	const bool read = fscanf(f, "%llu", &ns) == 1;
	fclose(f);
	return read ? static_cast<double>(ns) / 1e9 : -1;
}

// Gives -1 when the file cannot be opened or has no such field. The name must start the line and
// meet its colon, so "voluntary_ctxt_switches" does not pick up the "nonvoluntary" line.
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

long waits_woken(pid_t pid)
{
	return status_field(pid, "voluntary_ctxt_switches");
}

long wakeups(pid_t pid)
{
	const long voluntary = status_field(pid, "voluntary_ctxt_switches");
	const long forced = status_field(pid, "nonvoluntary_ctxt_switches");
	// Checked before adding, so that a failed read is not summed into a plausible count.
	return voluntary < 0 || forced < 0 ? -1 : voluntary + forced;
}

} // namespace wp

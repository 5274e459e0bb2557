// SPDX-License-Identifier: ISC
// What the tests and the benchmark both need: a byte stream that every
// receiver can check as it arrives, and a process's figures from /proc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace wp {

std::string pattern(size_t n, unsigned seed);

// A block of noise, repeated. The block's length is prime, so no whole number
// of lost chunks lines the stream up again.
class Stream {
public:
	explicit Stream(unsigned seed);
	// The stream's bytes from `offset` on, at most `most`, no further than the block's end.
	const char *at(size_t offset, size_t &most) const;
	// How many of the n bytes received at `offset` are the ones sent there, counted from the first.
	size_t matching(size_t offset, const char *got, size_t n) const;

private:
	std::string block_;
};

// Writes the stream's first n bytes to fd, blocking or not; false if the deadline came first.
bool send_stream(int fd, const Stream &stream, size_t n, std::chrono::steady_clock::time_point deadline);
// Reads n bytes from fd, checking each against the stream and counting them in `checked`;
// empty if all came in order before the deadline, else what went wrong.
std::string check_stream(int fd, const Stream &stream, size_t n, std::chrono::steady_clock::time_point deadline,
			 std::atomic<size_t> &checked);

// CPU time, in seconds, to the nanosecond; -1 if the process cannot be read.
double cpu_seconds(pid_t pid);
// A /proc/PID/status field, such as VmRSS, in its own unit; -1 if absent.
long status_field(pid_t pid, const char *name);
// Context switches so far: how often the process has woken; -1 if it cannot be read.
long wakeups(pid_t pid);
// Its voluntary ones alone, each a wait it woke from: on a loaded machine a process is
// also switched out while it runs, which is no wake-up of its own.
long waits_woken(pid_t pid);

} // namespace wp

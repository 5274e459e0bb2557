// SPDX-License-Identifier: ISC
// The monotonic clock every part waits on, and a look at a descriptor that
// does not wait.
#pragma once

#include <ctime>
#include <poll.h>

// Each from its own parts: a 64-bit division would draw libgcc into the i686 build.
inline long long monotonic_ms()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline long long monotonic_us()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// A wait that doubles each time it is taken again, from `first` up to `longest`.
inline long long doubled_wait_us(long long was, long long first, long long longest)
{
	return was == 0 ? first : was * 2 > longest ? longest : was * 2;
}

// The sooner of two times, 0 being none.
inline long long earliest(long long a, long long b)
{
	return a == 0 || (b != 0 && b < a) ? b : a;
}

// Whether fd has something to read this moment. On a terminal, a poll that finds
// nothing makes the kernel take in what is still on its way first.
inline bool readable_now(int fd)
{
	struct pollfd p {fd, POLLIN, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// SPDX-License-Identifier: ISC
// What one request costs a client: COUNT calls of tcgetattr (which a command's
// filter lets through), tcsetattr (which the relay lets through, then looks at)
// or TIOCMGET (which the relay answers) on an end; prints the nanoseconds per call. With flood, THREADS threads call TIOCMGET on the first
// end without pause while pings cross from the second end to the first; prints
// their round trip's median and 99th percentile in microseconds.
// usage: line_cost tcgetattr|tcsetattr|tiocmget COUNT [END]   (END: $WIREPAIR_FIRST)
//        line_cost flood THREADS
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

long long now_us()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int open_raw(const char *path)
{
	const int fd = open(path, O_RDWR | O_NOCTTY);
	struct termios t {};
	if (fd >= 0 && tcgetattr(fd, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(fd, TCSANOW, &t);
	}
	return fd;
}

// One byte from the second end to the first and back, 2000 times.
int flood(long threads)
{
	const int a = open_raw(getenv("WIREPAIR_FIRST"));
	const int b = open_raw(getenv("WIREPAIR_SECOND"));
	if (a < 0 || b < 0) {
		perror("open");
		return 1;
	}
	std::atomic<bool> stop{false};
	std::vector<std::thread> flooders;
	for (long k = 0; k < threads; ++k)
		flooders.emplace_back([&] {
			while (!stop.load()) {
				int bits = 0;
				ioctl(a, TIOCMGET, &bits);
			}
		});
	std::vector<long long> us;
	char c = 'p';
	for (int i = 0; i < 2000; ++i) {
		const long long start = now_us();
		struct pollfd in {a, POLLIN, 0};
		struct pollfd back {b, POLLIN, 0};
		if (write(b, &c, 1) != 1 || poll(&in, 1, 10000) != 1 || read(a, &c, 1) != 1 || write(a, &c, 1) != 1 ||
		    poll(&back, 1, 10000) != 1 || read(b, &c, 1) != 1) {
			perror("ping");
			return 1;
		}
		us.push_back(now_us() - start);
	}
	stop.store(true);
	for (std::thread &t : flooders)
		t.join();
	std::sort(us.begin(), us.end());
	printf("threads=%ld p50_us=%lld p99_us=%lld\n", threads, us[us.size() / 2], us[us.size() * 99 / 100]);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "flood") == 0)
		return flood(strtol(argv[2], nullptr, 10));
	const char *end = argc > 3 ? argv[3] : getenv("WIREPAIR_FIRST");
	if (argc < 3 || end == nullptr) {
		fputs("usage: line_cost tcgetattr|tcsetattr|tiocmget COUNT [END]\n", stderr);
		return 2;
	}
	const bool lines = strcmp(argv[1], "tiocmget") == 0;
	const bool sets = strcmp(argv[1], "tcsetattr") == 0;
	const long count = strtol(argv[2], nullptr, 10);
	const int fd = open(end, O_RDWR | O_NOCTTY);
	if (fd < 0) {
		perror(end);
		return 1;
	}
	struct timespec start {};
	struct timespec stop {};
	clock_gettime(CLOCK_MONOTONIC, &start);
	struct termios settings {};
	tcgetattr(fd, &settings);
	for (long i = 0; i < count; ++i) {
		struct termios t {};
		int bits = 0;
		const int done = lines ? ioctl(fd, TIOCMGET, &bits) : sets ? tcsetattr(fd, TCSANOW, &settings) : tcgetattr(fd, &t);
		if (done < 0) {
			perror(argv[1]);
			return 1;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &stop);
	const double ns = static_cast<double>(stop.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(stop.tv_nsec - start.tv_nsec);
	printf("%.0f\n", ns / static_cast<double>(count));
	return 0;
}

// SPDX-License-Identifier: ISC
// What one request costs a client: COUNT calls of tcgetattr (which a command's
// filter lets through) or TIOCMGET (which the relay answers) on an end; prints
// the nanoseconds per call.
// usage: line_cost tcgetattr|tiocmget COUNT [END]   (END: $WIREPAIR_FIRST)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	const char *end = argc > 3 ? argv[3] : getenv("WIREPAIR_FIRST");
	if (argc < 3 || end == nullptr) {
		fputs("usage: line_cost tcgetattr|tiocmget COUNT [END]\n", stderr);
		return 2;
	}
	const bool lines = strcmp(argv[1], "tiocmget") == 0;
	const long count = strtol(argv[2], nullptr, 10);
	const int fd = open(end, O_RDWR | O_NOCTTY);
	if (fd < 0) {
		perror(end);
		return 1;
	}
	struct timespec start {};
	struct timespec stop {};
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (long i = 0; i < count; ++i) {
		struct termios t {};
		int bits = 0;
		if ((lines ? ioctl(fd, TIOCMGET, &bits) : tcgetattr(fd, &t)) < 0) {
			perror(argv[1]);
			return 1;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &stop);
	const double ns = static_cast<double>(stop.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(stop.tv_nsec - start.tv_nsec);
	printf("%.0f\n", ns / static_cast<double>(count));
	return 0;
}

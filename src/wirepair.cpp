// wirepair: two pseudo-terminals joined back to back, a null-modem cable.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int path_size = 1024;
constexpr int chunk_size = 1024;
constexpr useconds_t idle_pause_us = 100000;
constexpr useconds_t error_pause_us = 500000;
constexpr int stall_limit_ms = 1000;

char buffer[chunk_size];

// Reports the failing call itself, so that errno is still the one it set.
int ptym_open(char *slave, int size)
{
	int fd = posix_openpt(O_RDWR | O_NONBLOCK);
	if (fd < 0) {
		perror("posix_openpt");
		return -1;
	}
	if (grantpt(fd) < 0) {
		perror("grantpt");
		close(fd);
		return -2;
	}
	if (unlockpt(fd) < 0) {
		perror("unlockpt");
		close(fd);
		return -3;
	}
	const char *name = ptsname(fd);
	if (name == nullptr) {
		perror("ptsname");
		close(fd);
		return -4;
	}
	strncpy(slave, name, static_cast<size_t>(size));
	slave[size - 1] = '\0';
	return fd;
}

// Termios requests on a master act on its slave, which is what clients see.
void conf_ser(int fd)
{
	struct termios tio {};
	tcgetattr(fd, &tio);
	cfmakeraw(&tio);
	cfsetispeed(&tio, B9600);
	cfsetospeed(&tio, B9600);
	tio.c_cflag |= B9600 | CS8 | CREAD | CLOCAL;
	tcsetattr(fd, TCSANOW, &tio);
	tcflush(fd, TCIOFLUSH);
}

bool make_links(const char *slave1, const char *link1, const char *slave2, const char *link2)
{
	unlink(link1);
	unlink(link2);
	if (symlink(slave1, link1) < 0) {
		fprintf(stderr, "Cannot create: %s\n", link1);
		return false;
	}
	if (symlink(slave2, link2) < 0) {
		fprintf(stderr, "Cannot create: %s\n", link2);
		return false;
	}
	return true;
}

// A scripted caller reads the line through a pipe, where stdout is not line-buffered.
void announce(const char *end1, const char *end2)
{
	printf("(%s) <=> (%s)\n", end1, end2);
	fflush(stdout);
}

// A hung-up end that is full reports POLLHUP alone; waiting on it would spin.
bool wait_writable(int fd)
{
	struct pollfd p = {fd, POLLOUT, 0};
	return poll(&p, 1, stall_limit_ms) == 1 && (p.revents & POLLOUT) != 0;
}

void write_failed(int from, size_t left, ssize_t bw)
{
	fprintf(stderr, "Write error, br=%d bw=%d\n", static_cast<int>(left), static_cast<int>(bw));
	usleep(error_pause_us);
	while (read(from, buffer, sizeof buffer) > 0) {
	}
}

void copydata(int from, int to)
{
	ssize_t br = read(from, buffer, sizeof buffer);
	if (br < 0 && errno != EIO && errno != EAGAIN) {
		perror("read");
		exit(1);
	}
	if (br <= 0) {
		usleep(idle_pause_us);
		return;
	}
	const char *p = buffer;
	size_t left = static_cast<size_t>(br);
	while (left > 0) {
		ssize_t bw = write(to, p, left);
		if (bw > 0) {
			p += bw;
			left -= static_cast<size_t>(bw);
		} else if (bw < 0 && errno == EAGAIN && wait_writable(to)) {
			continue;
		} else {
			write_failed(from, left, bw);
			return;
		}
	}
}

void relay(int fd1, int fd2)
{
	const int nfds = fd2 + 1;
	for (;;) {
		fd_set ready;
		FD_ZERO(&ready);
		FD_SET(fd1, &ready);
		FD_SET(fd2, &ready);
		if (select(nfds, &ready, nullptr, nullptr, nullptr) == -1) {
			perror("select");
			return;
		}
		if (FD_ISSET(fd1, &ready))
			copydata(fd1, fd2);
		if (FD_ISSET(fd2, &ready))
			copydata(fd2, fd1);
	}
}

} // namespace

int main(int argc, char **argv)
{
	char slave1[path_size];
	char slave2[path_size];
	const int fd1 = ptym_open(slave1, path_size);
	if (fd1 < 0)
		return 1;
	const int fd2 = ptym_open(slave2, path_size);
	if (fd2 < 0)
		return 1;
	// fd2 is the higher: it was opened while fd1 was held.
	if (fd2 >= FD_SETSIZE) {
		fprintf(stderr, "Cannot select: descriptor %d is not below FD_SETSIZE (%d)\n", fd2, FD_SETSIZE);
		return 1;
	}
	// Before anyone can learn the names, so no client's bytes or settings are flushed away.
	conf_ser(fd1);
	conf_ser(fd2);
	if (argc >= 3) {
		if (!make_links(slave1, argv[1], slave2, argv[2]))
			return 1;
		announce(argv[1], argv[2]);
	} else {
		announce(slave1, slave2);
	}
	relay(fd1, fd2);
	return 1;
}

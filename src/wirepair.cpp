// SPDX-License-Identifier: ISC
// wirepair: two pseudo-terminals joined back to back, a null-modem cable.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int path_size = 1024;
constexpr int chunk_size = 1024;
constexpr useconds_t idle_pause_us = 100000;
constexpr useconds_t error_pause_us = 500000;
constexpr int stall_limit_ms = 1000;
constexpr int slice_ms = 20;
constexpr uint32_t client_closed = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

constexpr char help[] =
	"usage: wirepair [first-link second-link]\n"
	"\n"
	"Joins two pseudo-terminals back to back, like a null-modem cable: what a\n"
	"client writes to one end, the client of the other reads, unchanged. Given two\n"
	"paths, it publishes the ends there as symbolic links. Once both ends are\n"
	"ready it prints \"(first) <=> (second)\", then relays until it is killed.\n"
	"\n"
	"  --help     print this help and exit\n"
	"  --version  print the version and exit\n"
	"\n"
	"A link named like an option is written as a path: ./--help. See wirepair(1).\n";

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

// Held for the life of the process, so that an end never hangs up when its last client goes.
int hold_slave(const char *slave)
{
	int fd = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		perror("open");
	return fd;
}

int watch_closes(const char *slave1, const char *slave2, int wd[2])
{
	int fd = inotify_init1(IN_NONBLOCK);
	if (fd < 0) {
		perror("inotify_init1");
		return -1;
	}
	if ((wd[0] = inotify_add_watch(fd, slave1, client_closed)) < 0 ||
	    (wd[1] = inotify_add_watch(fd, slave2, client_closed)) < 0) {
		perror("inotify_add_watch");
		return -1;
	}
	return fd;
}

// A client that locked its end (TIOCEXCL) and went without unlocking would shut
// out every later ordinary user; a real port unlocks when its last user goes.
void unlock_closed(int watch, const int wd[2], const int held[2])
{
	char events[1024];
	ssize_t n = 0;
	while ((n = read(watch, events, sizeof events)) > 0) {
		for (ssize_t at = 0; at < n;) {
			struct inotify_event e {};
			memcpy(&e, events + at, sizeof e);
			for (int end = 0; end < 2; ++end)
				if (e.wd == wd[end])
					ioctl(held[end], TIOCNXCL);
			at += static_cast<ssize_t>(sizeof e + e.len);
		}
	}
}

// Closed standard streams would be handed to the ends, and messages would become their data.
bool open_standard_streams()
{
	for (int fd = 0; fd <= 2; ++fd)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
			return false;
	return true;
}

bool make_link(const char *slave, const char *link)
{
	unlink(link);
	if (symlink(slave, link) < 0) {
		fprintf(stderr, "Cannot create: %s\n", link);
		return false;
	}
	return true;
}

bool same_file(const char *path1, const char *path2)
{
	struct stat st1 {};
	struct stat st2 {};
	return lstat(path1, &st1) == 0 && lstat(path2, &st2) == 0 && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// One at a time, so that a start that fails at the first path destroys nothing at the second.
bool make_links(const char *slave1, const char *link1, const char *slave2, const char *link2)
{
	if (!make_link(slave1, link1))
		return false;
	if (same_file(link1, link2)) {
		fprintf(stderr, "Cannot create: %s\n", link2);
		return false;
	}
	return make_link(slave2, link2);
}

// A scripted caller reads the line through a pipe, where stdout is not line-buffered.
void announce(const char *end1, const char *end2)
{
	printf("(%s) <=> (%s)\n", end1, end2);
	fflush(stdout);
}

long long now_ms()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A master takes more only as its reader frees a whole kernel buffer, seconds
// apart for a reader that takes a few hundred bytes a second; its client's
// reads show that it is alive meanwhile.
int watch_reads(int to)
{
	int fd = inotify_init1(IN_NONBLOCK);
	const char *slave = ptsname(to);
	if (fd >= 0 && (slave == nullptr || inotify_add_watch(fd, slave, IN_ACCESS) < 0)) {
		close(fd);
		return -1;
	}
	return fd;
}

// Waits a slice for room on `to`; true if its client read meanwhile.
// The kernel may not wake a waiting writer at all, so the caller writes again after every slice.
bool wait_slice(int to, int reads)
{
	struct pollfd p[2] = {{to, POLLOUT, 0}, {reads, POLLIN, 0}};
	const int ready = poll(p, 2, slice_ms);
	const bool read_meanwhile = (p[1].revents & POLLIN) != 0;
	char events[1024];
	while (read_meanwhile && read(reads, events, sizeof events) > 0) {
	}
	if (ready > 0 && !read_meanwhile && (p[0].revents & POLLOUT) == 0)
		usleep(slice_ms * 1000);  // an error or hang-up returns at once and would spin
	return read_meanwhile;
}

// Writes the `left` bytes at p until none is left or the client has taken nothing for a
// whole second; returns the last write's result, and leaves in `left` what was not written.
ssize_t write_chunk(int to, const char *p, size_t &left)
{
	int reads = -1;
	bool stalled = false;
	long long stalled_since = -1;  // read only once a write fails, off the fast path
	ssize_t bw = 0;
	while (left > 0) {
		bw = write(to, p, left);
		if (bw > 0) {
			p += bw;
			left -= static_cast<size_t>(bw);
			stalled_since = -1;
			continue;
		}
		if (bw == 0 || errno != EAGAIN)
			break;
		if (stalled_since < 0)
			stalled_since = now_ms();
		else if (now_ms() - stalled_since >= stall_limit_ms)
			break;
		if (!stalled) {
			reads = watch_reads(to);
			stalled = true;
		}
		if (wait_slice(to, reads))
			stalled_since = now_ms();
	}
	if (reads >= 0)
		close(reads);
	return bw;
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
	size_t left = static_cast<size_t>(br);
	const ssize_t bw = write_chunk(to, buffer, left);
	if (left > 0)
		write_failed(from, left, bw);
}

void relay(int fd1, int fd2, int watch, const int wd[2], const int held[2])
{
	const int nfds = watch + 1;
	for (;;) {
		fd_set ready;
		FD_ZERO(&ready);
		FD_SET(fd1, &ready);
		FD_SET(fd2, &ready);
		FD_SET(watch, &ready);
		if (select(nfds, &ready, nullptr, nullptr, nullptr) == -1) {
			perror("select");
			return;
		}
		if (FD_ISSET(fd1, &ready))
			copydata(fd1, fd2);
		if (FD_ISSET(fd2, &ready))
			copydata(fd2, fd1);
		if (FD_ISSET(watch, &ready))
			unlock_closed(watch, wd, held);
	}
}

// Answers --help or --version, wherever it stands; false if neither was asked.
bool answer_query(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "--help") == 0) {
			fputs(help, stdout);
			return true;
		}
		if (strcmp(argv[i], "--version") == 0) {
			puts("wirepair " WIREPAIR_VERSION);
			return true;
		}
	}
	return false;
}

void warn_ignored(int argc, char **argv)
{
	if (argc == 2)
		fprintf(stderr, "Ignored, a second link path is missing: %s\n", argv[1]);
	if (argc <= 3)
		return;
	fputs("Ignored after the second link path:", stderr);
	for (int i = 3; i < argc; ++i)
		fprintf(stderr, " %s", argv[i]);
	fputc('\n', stderr);
}

} // namespace

int main(int argc, char **argv)
{
	if (!open_standard_streams())
		return 1;
	// A message that cannot be written is lost, never the relay.
	signal(SIGPIPE, SIG_IGN);
	if (answer_query(argc, argv))
		return fflush(stdout) == 0 ? 0 : 1;
	warn_ignored(argc, argv);
	char slave1[path_size];
	char slave2[path_size];
	const int fd1 = ptym_open(slave1, path_size);
	if (fd1 < 0)
		return 1;
	const int fd2 = ptym_open(slave2, path_size);
	if (fd2 < 0)
		return 1;
	int held[2];
	if ((held[0] = hold_slave(slave1)) < 0 || (held[1] = hold_slave(slave2)) < 0)
		return 1;
	int wd[2];
	const int watch = watch_closes(slave1, slave2, wd);
	if (watch < 0)
		return 1;
	// The watch was opened last, while every other descriptor was held: it is the highest.
	if (watch >= FD_SETSIZE) {
		fprintf(stderr, "Cannot select: descriptor %d is not below FD_SETSIZE (%d)\n", watch, FD_SETSIZE);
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
	relay(fd1, fd2, watch, wd, held);
	return 1;
}

// SPDX-License-Identifier: ISC
// The least a relay of wirepair's shape can cost: at most 1024 bytes a read, one
// chunk per direction per pass, and nothing else. Its ratio to socat is what the
// chunk costs; wirepair's ratio to it is what the relay's own work costs.
//
// usage: chunk_floor [--pace] A B    a pseudo-terminal at each path
//        chunk_floor A tcp:PORT      a pseudo-terminal to one TCP client on 127.0.0.1
// --pace gives each byte from A to B once its wire time at A's speed has passed, in
// slices of at least a millisecond, as wirepair's --pace does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t chunk_size = 1024;
constexpr long long slice_ns = 1000000;

struct Pty {
	int master;
	int slave;  // held, so that a client's close is no hang-up, and read for its speed
};

struct Way {
	int from;
	int to;
	int speed_of;  // -1: not paced
	char chunk[chunk_size];
	size_t at;
	size_t left;
	long long start_ns;  // when the chunk's wire time began
	long long byte_ns;
	long long wire_end_ns;  // when the chunk before was off the wire
	bool queued;            // more waited behind it then
};

[[noreturn]] void die(const char *what)
{
	perror(what);
	exit(2);
}

long long now_ns()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

Pty make_pty(const char *link)
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
		die("posix_openpt");
	const char *name = ptsname(master);
	const int slave = name ? open(name, O_RDWR | O_NOCTTY) : -1;
	if (slave < 0)
		die("open slave");
	struct termios t {};
	tcgetattr(slave, &t);
	cfmakeraw(&t);
	tcsetattr(slave, TCSANOW, &t);
	unlink(link);
	if (symlink(name, link) < 0)
		die(link);
	return {master, slave};
}

int accept_one(int port)
{
	const int listener = socket(AF_INET, SOCK_STREAM, 0);
	const int on = 1;
	setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	struct sockaddr_in at {};
	at.sin_family = AF_INET;
	at.sin_port = htons(static_cast<uint16_t>(port));
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0 || listen(listener, 1) < 0)
		die("listen");
	printf("ready\n");
	fflush(stdout);
	const int fd = accept(listener, nullptr, nullptr);
	if (fd < 0)
		die("accept");
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
	fcntl(fd, F_SETFL, O_NONBLOCK);
	close(listener);
	return fd;
}

long long byte_ns_at(int tty)
{
	struct termios t {};
	if (tty < 0 || tcgetattr(tty, &t) < 0)
		return 0;
	switch (cfgetospeed(&t)) {
	case B9600: return 10 * 1000000000LL / 9600;
	case B19200: return 10 * 1000000000LL / 19200;
	case B38400: return 10 * 1000000000LL / 38400;
	case B57600: return 10 * 1000000000LL / 57600;
	case B115200: return 10 * 1000000000LL / 115200;
	default: return 0;
	}
}

// How many of the chunk's bytes have had their wire time by now.
size_t due(const Way &w, long long now)
{
	if (w.byte_ns == 0)
		return w.left;
	const long long sent = (now - w.start_ns) / w.byte_ns;
	return sent >= static_cast<long long>(w.left) ? w.left : static_cast<size_t>(sent);
}

void give(Way &w)
{
	const size_t upto = due(w, now_ns());
	if (upto <= w.at)
		return;
	const ssize_t n = write(w.to, w.chunk + w.at, upto - w.at);
	if (n < 0 && errno != EAGAIN)
		die("write");
	w.at += n > 0 ? static_cast<size_t>(n) : 0;
	if (w.at < w.left)
		return;
	int more = 0;
	w.queued = w.byte_ns > 0 && ioctl(w.from, FIONREAD, &more) == 0 && more > 0;
	w.at = w.left = 0;
}

bool take(Way &w)
{
	const ssize_t n = read(w.from, w.chunk, chunk_size);
	if (n == 0 || (n < 0 && errno == EIO))
		return false;
	if (n < 0)
		return errno == EAGAIN;
	w.left = static_cast<size_t>(n);
	w.byte_ns = byte_ns_at(w.speed_of);
	const long long now = now_ns();
	// Bytes that waited while the chunk before went follow it on the wire, not the read.
	w.start_ns = w.queued || now < w.wire_end_ns ? w.wire_end_ns : now;
	w.wire_end_ns = w.start_ns + static_cast<long long>(w.left) * w.byte_ns;
	give(w);
	return true;
}

// Until the next slice of paced bytes is due; null: nothing paced waits.
const struct timespec *until_due(const Way ways[2], struct timespec &limit)
{
	long long soonest = -1;
	for (int i = 0; i < 2; ++i) {
		const Way &w = ways[i];
		if (w.left == 0 || w.byte_ns == 0)
			continue;
		const long long next = w.start_ns + static_cast<long long>(w.at + 1) * w.byte_ns;
		if (soonest < 0 || next < soonest)
			soonest = next;
	}
	if (soonest < 0)
		return nullptr;
	long long wait = soonest - now_ns();
	wait = wait < slice_ns ? slice_ns : wait;
	limit.tv_sec = wait / 1000000000LL;
	limit.tv_nsec = wait % 1000000000LL;
	return &limit;
}

[[noreturn]] void relay(Way ways[2])
{
	for (;;) {
		fd_set readable, writable;
		FD_ZERO(&readable);
		FD_ZERO(&writable);
		int highest = 0;
		const long long now = now_ns();
		for (int i = 0; i < 2; ++i) {
			Way &w = ways[i];
			if (w.left > 0 && due(w, now) <= w.at)
				continue;  // the clock's, not the receiver's
			const int fd = w.left == 0 ? w.from : w.to;
			FD_SET(fd, w.left == 0 ? &readable : &writable);
			highest = fd > highest ? fd : highest;
		}
		struct timespec limit {};
		if (pselect(highest + 1, &readable, &writable, nullptr, until_due(ways, limit), nullptr) < 0 && errno != EINTR)
			die("pselect");
		for (int i = 0; i < 2; ++i) {
			Way &w = ways[i];
			if (w.left == 0 && FD_ISSET(w.from, &readable) && !take(w))
				for (;;)
					pause();  // the client has gone: ended by whoever started it
			else if (w.left > 0)
				give(w);
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	const bool paced = argc == 4 && strcmp(argv[1], "--pace") == 0;
	if (argc - paced != 3)
		die("usage: chunk_floor [--pace] A B | A tcp:PORT");
	const char *a_path = argv[1 + paced];
	const char *b_path = argv[2 + paced];
	const Pty a = make_pty(a_path);
	static Way ways[2];
	if (strncmp(b_path, "tcp:", 4) == 0) {
		const int socket_fd = accept_one(atoi(b_path + 4));
		ways[0] = {a.master, socket_fd, -1, {}, 0, 0, 0, 0, 0, false};
		ways[1] = {socket_fd, a.master, -1, {}, 0, 0, 0, 0, 0, false};
		relay(ways);
	}
	const Pty b = make_pty(b_path);
	printf("ready\n");
	fflush(stdout);
	ways[0] = {a.master, b.master, paced ? a.slave : -1, {}, 0, 0, 0, 0, 0, false};
	ways[1] = {b.master, a.master, paced ? b.slave : -1, {}, 0, 0, 0, 0, 0, false};
	relay(ways);
}

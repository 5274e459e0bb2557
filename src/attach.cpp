// SPDX-License-Identifier: ISC
// wirepair --attach=SOCKET -- PROGRAM: PROGRAM runs under the line filter a command
// gets, and the filter's listener goes to the relay listening at SOCKET, which
// serves its line requests as a command's. The attacher keeps a copy of the
// listener and waits for PROGRAM and what it started. Once the relay has gone, it
// answers their line requests on the ends itself, as a port whose device went: EIO.
#include "clock.h"
#include "command.h"
#include "filter.h"
#include "modem.h"
#include "notify.h"
#include "numbers.h"
#include "signals.h"
#include "warn.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int held_most = pending_size;

struct Attacher {
	const char *path;
	int conn = -1;      // to the relay; its end is the relay's end
	int listener = -1;  // the program's filter's
	Command program{};
	dev_t ends[2] = {};
	unsigned long long held[held_most] = {};  // requests the relay holds, as it told them
	int held_at = 0;
	char in[256] = "";
	size_t in_len = 0;
};

int connect_to(const char *path)
{
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof addr.sun_path) {
		fprintf(stderr, "Cannot attach to %s: %s\n", path, strerror(ENAMETOOLONG));
		return -1;
	}
	strcpy(addr.sun_path, path);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): its length was checked
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
		warn_errno("Cannot attach to %s", path);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

// The program waits under the filter until the relay has its listener.
// The program's words and the pipe whose byte lets it run.
struct Held {
	char **argv;
	int go;
};

void run_when_let(void *context, int listener)
{
	const auto *held = static_cast<const Held *>(context);
	char c = 0;
	if (listener < 0 || read(held->go, &c, 1) != 1)
		_exit(1);
	command_exec(held->argv);
}

// Starts the program, held; its listener in a.listener, and in `go` what lets it run.
bool start_held(Attacher &a, char **argv, int &go)
{
	int gate[2];
	if (pipe2(gate, O_CLOEXEC) < 0) {
		warn_call("pipe2");
		return false;
	}
	Held held{argv, gate[0]};
	int error = 0;
	const bool started = command_fork(a.program, a.listener, error, run_when_let, &held);
	close(gate[0]);
	go = gate[1];
	if (started && a.listener < 0)
		// A chain of filters holds one listener: under another relay's command, say.
		fprintf(stderr, "Cannot attach %s: seccomp: %s%s\n", argv[0], strerror(error),
			error == EBUSY ? "; it runs under a filter with a listener already" : "");
	return started && a.listener >= 0;
}

enum class Handed { over, unheard, refused };

// "ok MAJOR:MINOR MAJOR:MINOR"
bool read_devices(const char *answer, dev_t ends[2])
{
	if (strncmp(answer, "ok", 2) != 0)
		return false;
	const char *at = answer + 2;
	for (int i = 0; i < 2; ++i) {
		unsigned long long major_number = 0;
		unsigned long long minor_number = 0;
		if (*at++ != ' ' || (at = numbers_count(at, ~0U, major_number)) == nullptr || *at++ != ':' ||
		    (at = numbers_count(at, ~0U, minor_number)) == nullptr)
			return false;
		ends[i] = makedev(static_cast<unsigned int>(major_number), static_cast<unsigned int>(minor_number));
	}
	return *at == '\0';
}

// The relay's answer: "ok MAJOR:MINOR MAJOR:MINOR", the ends' devices. It closes a
// connection unheard while another client has its control socket.
Handed try_hand_over(Attacher &a)
{
	constexpr char line[] = "attach\n";
	char answer[128] = "";
	size_t got = 0;
	if (command_send_with_fd(a.conn, line, sizeof line - 1, a.listener) < 0) {
		if (errno == EPIPE || errno == ECONNRESET)
			return Handed::unheard;
		warn_errno("Cannot attach to %s", a.path);
		return Handed::refused;
	}
	while (got + 1 < sizeof answer && memchr(answer, '\n', got) == nullptr) {
		const ssize_t n = read(a.conn, answer + got, sizeof answer - 1 - got);
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	answer[got] = '\0';
	if (got == 0)
		return Handed::unheard;
	answer[strcspn(answer, "\n")] = '\0';
	if (!read_devices(answer, a.ends)) {
		fprintf(stderr, "Cannot attach to %s: %s\n", a.path, answer);
		return Handed::refused;
	}
	return Handed::over;
}

// Tried again while the relay is busy with another client, for up to 20 s.
bool hand_over(Attacher &a)
{
	constexpr long long patience_ms = 20000;
	const long long until = monotonic_ms() + patience_ms;
	long long wait_us = 0;
	for (;;) {
		const Handed handed = try_hand_over(a);
		if (handed != Handed::unheard)
			return handed == Handed::over;
		close(a.conn);
		if (monotonic_ms() >= until) {
			fprintf(stderr, "Cannot attach to %s: the relay closed the connection unheard\n", a.path);
			return false;
		}
		wait_us = doubled_wait_us(wait_us, 1000, 100000);
		usleep(static_cast<useconds_t>(wait_us));
		a.conn = connect_to(a.path);
		if (a.conn < 0)
			return false;
	}
}

// "held ID" lines: what the relay holds is answered for it if it goes.
void read_relay(Attacher &a)
{
	const ssize_t n = read(a.conn, a.in + a.in_len, sizeof a.in - 1 - a.in_len);
	if (n <= 0) {
		close(a.conn);
		a.conn = -1;
		return;
	}
	a.in_len += static_cast<size_t>(n);
	a.in[a.in_len] = '\0';
	char *line = a.in;
	for (char *end = strchr(line, '\n'); end != nullptr; line = end + 1, end = strchr(line, '\n')) {
		*end = '\0';
		unsigned long long id = 0;
		if (strncmp(line, "held ", 5) == 0 && numbers_whole_count(line + 5, ~0ULL, id)) {
			a.held[a.held_at] = id;
			a.held_at = (a.held_at + 1) % held_most;
		}
	}
	a.in_len = strlen(line);
	memmove(a.in, line, a.in_len);
}

// The requests the relay held when it went get a gone device's answer.
void answer_held(Attacher &a)
{
	for (unsigned long long &id : a.held) {
		if (id != 0 && notify_waits(a.listener, id))
			notify_reply(a.listener, id, EIO, 0);
		id = 0;
	}
}

bool is_line_request(unsigned int request, unsigned long long arg)
{
	switch (request) {
	case TIOCMGET:
	case TIOCMSET:
	case TIOCMBIS:
	case TIOCMBIC:
	case TIOCMIWAIT:
	case TIOCGICOUNT:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRKP:
		return true;
	default:
		return request == TCSBRK && arg == 0;
	}
}

// With the relay gone, a line request on an end fails as on a port whose device
// went; every other call goes on to the kernel.
void answer_for_the_relay(const Attacher &a)
{
	struct seccomp_notif n {};
	dev_t device = 0;
	if (!notify_receive(a.listener, n) || !notify_caller_device(a.listener, n, device))
		return;
	const bool end = device != 0 && (device == a.ends[0] || device == a.ends[1]);
	const bool line = is_line_request(static_cast<unsigned int>(n.data.args[1]), n.data.args[2] & 0xffffffffU);
	if (end && line)
		notify_reply(a.listener, n.id, EIO, 0);
	else
		notify_reply(a.listener, n.id, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
}

// Until the program has ended and no process under its filter is left; the status
// is the program's, as a command's is passed on.
int wait_for_program(Attacher &a)
{
	int status = -1;
	for (;;) {
		const bool relay_gone = a.conn < 0;
		struct pollfd p[3] = {{status < 0 ? a.program.pidfd : -1, POLLIN, 0},
				      {a.conn, POLLIN, 0},
				      {a.listener, static_cast<short>(relay_gone ? POLLIN : 0), 0}};
		if (ppoll(p, 3, nullptr, held_signals_mask()) < 0) {
			bool from_terminal = false;
			const int signal = errno == EINTR ? take_signal(from_terminal) : 0;
			if (signal != 0 && status < 0)
				pass_on(a.program, signal, from_terminal);
			continue;
		}
		if (p[0].revents != 0)
			status = command_status(a.program);
		if (p[1].revents != 0) {
			read_relay(a);
			if (a.conn < 0)
				answer_held(a);
		}
		if ((p[2].revents & POLLIN) != 0)
			answer_for_the_relay(a);
		else if (status >= 0 && (p[2].revents & POLLHUP) != 0)
			return status;
	}
}

} // namespace

// wirepair --attach=SOCKET -- PROGRAM ARGS: the exit status to give.
int attach_run(const char *path, char **argv)
{
	Attacher a{};
	a.path = path;
	a.conn = connect_to(path);
	if (a.conn < 0)
		return 1;
	int go = -1;
	if (!start_held(a, argv, go) || !hand_over(a)) {
		if (a.program.pid > 0) {
			kill(a.program.pid, SIGKILL);
			command_status(a.program);
		}
		return 1;
	}
	const char start = 1;
	if (write(go, &start, 1) != 1)
		warn_call("write");
	close(go);
	return wait_for_program(a);
}

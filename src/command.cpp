// SPDX-License-Identifier: ISC
// The command run beside the relay: started under the line filter, with the ends
// named in its environment, and waited for.
#include "command.h"
#include "filter.h"
#include "modem.h"
#include "signals.h"
#include "warn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Bytes with a descriptor, if fd is one, as a descriptor alone goes to another process.
ssize_t command_send_with_fd(int socket, const void *bytes, size_t n, int fd)
{
	struct iovec iov {const_cast<void *>(bytes), n};
	struct msghdr msg {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
	if (fd >= 0) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof fd);
		memcpy(CMSG_DATA(c), &fd, sizeof fd);
	}
	return sendmsg(socket, &msg, MSG_NOSIGNAL);
}

// A descriptor reaches the parent only through a socket; the child's errno comes with it.
void command_pass_listener(int socket, int listener, int error)
{
	if (command_send_with_fd(socket, &error, sizeof error, listener) < 0)
		warn_call("sendmsg");
}

// The listener, or -1 with the child's errno in error.
int command_take_listener(int socket, int &error)
{
	struct iovec iov {&error, sizeof error};
	struct msghdr msg {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	error = ECHILD;
	if (recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) <= 0)
		return -1;
	const struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	int listener = -1;
	if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
		memcpy(&listener, CMSG_DATA(c), sizeof listener);
	return listener;
}

// Nothing of the relay's stays open in the command, so each end is open only where
// its clients have it.
void command_close_from(int lowest)
{
	if (syscall(SYS_close_range, lowest, ~0U, 0) == 0)
		return;
	for (int fd = lowest; fd < FD_SETSIZE; ++fd)
		close(fd);
}

// With nothing of the relay's open, its signals as they were, and a shell's status
// when it cannot be run.
[[noreturn]] void command_exec(char **argv)
{
	command_close_from(3);
	signal(SIGPIPE, SIG_DFL);
	release_ending_signals();
	execvp(argv[0], argv);
	warn_errno("Cannot run %s", argv[0]);
	_exit(errno == ENOENT ? 127 : 126);
}

namespace {

// The command's words and the names of the ends, for its environment.
struct Named {
	char **argv;
	const char *first;
	const char *second;
};

void run_named(void *context, int /*listener*/)
{
	const auto *named = static_cast<const Named *>(context);
	setenv("WIREPAIR_FIRST", named->first, 1);
	setenv("WIREPAIR_SECOND", named->second, 1);
	command_exec(named->argv);
}

} // namespace

// Forks a child under the line filter, whose listener comes back to the parent,
// -1 with its error if the kernel refused the filter; the child then runs `then`.
// False after saying why not; a child whose pidfd could not be had is the
// caller's to end, with c.pid set.
bool command_fork(Command &c, int &listener, int &error, void (*then)(void *context, int listener), void *context)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
		warn_call("socketpair");
		return false;
	}
	fflush(nullptr);
	c.pid = fork();
	if (c.pid < 0) {
		warn_call("fork");
		return false;
	}
	if (c.pid == 0) {
		const int own = install_line_filter();
		command_pass_listener(pair[1], own, own < 0 ? errno : 0);
		then(context, own);
		_exit(127);
	}
	close(pair[1]);
	listener = command_take_listener(pair[0], error);
	close(pair[0]);
	c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
	if (c.pidfd < 0) {
		warn_call("pidfd_open");
		return false;
	}
	return true;
}

// Starts the command; false after saying why it could not be. A kernel that refuses
// the filter only costs the lines.
bool start_command(char **argv, const char *const name[2], Command &command, Lines &lines)
{
	Named named{argv, name[0], name[1]};
	int error = 0;
	if (!command_fork(command, lines.listener, error, run_named, &named)) {
		if (command.pid > 0)
			stop_command(command);
		return false;
	}
	if (lines.listener < 0)
		fprintf(stderr, "Cannot serve the modem lines: seccomp: %s\n", strerror(error));
	return true;
}

// The relay cannot go on: the command, whose ends go with it, goes first.
void stop_command(const Command &command)
{
	if (command.pid <= 0)
		return;
	kill(command.pid, SIGTERM);
	command_status(command);
}

// The terminal sends its signals to the whole foreground group, the command included.
void pass_on(const Command &command, int signal, bool from_terminal)
{
	if (!from_terminal)
		kill(command.pid, signal);
}

// As a shell tells it: the exit status, or 128 and the signal that ended it.
int command_status(const Command &command)
{
	int status = 0;
	while (waitpid(command.pid, &status, 0) < 0)
		if (errno != EINTR)
			return 1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// SPDX-License-Identifier: ISC
// The seccomp filter a command runs under: the ioctl requests of the modem lines, of
// BREAK and of the settings go to the relay, from 64-bit and 32-bit callers alike;
// every other call stays in the kernel.
#include "filter.h"
#include "ends.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// ioctl's number for each kind of caller, whichever this program is.
constexpr unsigned int x86_64_ioctl = 16;
constexpr unsigned int i386_ioctl = 54;

constexpr unsigned int line_requests[] = {
	TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC, TIOCMIWAIT, TIOCGICOUNT, TIOCSBRK, TIOCCBRK, TCSBRKP,
	set_termios2, set_termios2_drained, set_termios2_flushed, TIOCEXCL, TIOCNXCL, TCFLSH,
};

constexpr unsigned int request_at = offsetof(struct seccomp_data, args[1]);  // the low half

constexpr struct sock_filter load(unsigned int at)
{
	return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at);
}

constexpr struct sock_filter jump_if(unsigned int value, unsigned char yes, unsigned char no)
{
	return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no);
}

constexpr struct sock_filter jump_if_at_least(unsigned int value, unsigned char yes, unsigned char no)
{
	return BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, yes, no);
}

constexpr struct sock_filter answer(unsigned int what)
{
	return BPF_STMT(BPF_RET | BPF_K, what);
}

constexpr unsigned char requests = sizeof line_requests / sizeof line_requests[0];

constexpr unsigned int lowest_request()
{
	unsigned int lowest = line_requests[0];
	for (const unsigned int request : line_requests)
		lowest = request < lowest ? request : lowest;  // cppcheck-suppress useStlAlgorithm
	return lowest;
}
static_assert(lowest_request() > TCSBRK, "the filter tells every request below TCSBRK apart by range");
static_assert(TCSETS < TCGETA && TCGETA < TCSETAF && TCSETAF < TCSBRK,
	      "between TCSETS and TCSBRK, TCGETA alone sets nothing");

// Where each part of the program stands; a jump counts the instructions it skips.
constexpr unsigned char check_i386 = 4;
constexpr unsigned char load_request = 7;
constexpr unsigned char check_settings = load_request + 2;
constexpr unsigned char check_lines = check_settings + 2;
constexpr unsigned char check_tcsbrk = check_lines + requests;
constexpr unsigned char allow = check_tcsbrk + 1;
constexpr unsigned char notify = allow + 1;

constexpr unsigned char skip(unsigned char from, unsigned char to)
{
	return static_cast<unsigned char>(to - from - 1);
}

// TCSBRK is a break with a zero argument, else tcdrain, which the relay waits for too.
void build(struct sock_filter (&program)[notify + 1])
{
	const struct sock_filter head[check_lines] = {
		load(offsetof(struct seccomp_data, arch)),
		jump_if(AUDIT_ARCH_X86_64, 0, skip(1, check_i386)),
		load(offsetof(struct seccomp_data, nr)),
		jump_if(x86_64_ioctl, skip(3, load_request), skip(3, allow)),
		jump_if(AUDIT_ARCH_I386, 0, skip(check_i386, allow)),
		load(offsetof(struct seccomp_data, nr)),
		jump_if(i386_ioctl, 0, skip(6, allow)),
		load(request_at),
		// The requests clients make most, TCGETS first, are lower than any line request.
		jump_if_at_least(TCSBRK, skip(load_request + 1, check_lines), 0),
		jump_if_at_least(TCSETS, 0, skip(check_settings, allow)),
		jump_if(TCGETA, skip(check_settings + 1, allow), skip(check_settings + 1, notify)),
	};
	unsigned char at = 0;
	for (const struct sock_filter &f : head)
		program[at++] = f;
	for (const unsigned int request : line_requests) {
		program[at] = jump_if(request, skip(at, notify), 0);
		++at;
	}
	program[check_tcsbrk] = jump_if(TCSBRK, skip(check_tcsbrk, notify), skip(check_tcsbrk, allow));
	program[allow] = answer(SECCOMP_RET_ALLOW);
	program[notify] = answer(SECCOMP_RET_USER_NOTIF);
}

} // namespace

// The listener's descriptor, or -1 with errno set. No new privileges: no set-uid
// program under the filter gains any, which an unprivileged filter requires.
int install_line_filter()
{
	struct sock_filter program[notify + 1];
	build(program);
	struct sock_fprog prog {};
	prog.len = notify + 1;
	prog.filter = program;
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
		return -1;
	return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// SPDX-License-Identifier: ISC
// The seccomp filter a command runs under: the ioctl requests of the modem lines and
// of BREAK go to the relay, from 64-bit and 32-bit callers alike; every other call
// stays in the kernel.
#include "wirepair.h"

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
};

constexpr unsigned int request_at = offsetof(struct seccomp_data, args[1]);  // the low half
constexpr unsigned int argument_at = offsetof(struct seccomp_data, args[2]);

constexpr struct sock_filter load(unsigned int at)
{
	return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at);
}

constexpr struct sock_filter jump_if(unsigned int value, unsigned char yes, unsigned char no)
{
	return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no);
}

constexpr struct sock_filter answer(unsigned int what)
{
	return BPF_STMT(BPF_RET | BPF_K, what);
}

constexpr unsigned char requests = sizeof line_requests / sizeof line_requests[0];

// TCSBRK with a non-zero argument is tcdrain, which the kernel does as it is.
struct Program {
	struct sock_filter head[7] = {
		load(offsetof(struct seccomp_data, arch)),
		jump_if(AUDIT_ARCH_X86_64, 0, 2),
		load(offsetof(struct seccomp_data, nr)),
		jump_if(x86_64_ioctl, 3, requests + 7),
		jump_if(AUDIT_ARCH_I386, 0, requests + 6),
		load(offsetof(struct seccomp_data, nr)),
		jump_if(i386_ioctl, 0, requests + 4),
	};
	struct sock_filter request = load(request_at);
	struct sock_filter lines[requests] = {};
	struct sock_filter tail[5] = {
		jump_if(TCSBRK, 0, 2),
		load(argument_at),
		jump_if(0, 1, 0),
		answer(SECCOMP_RET_ALLOW),
		answer(SECCOMP_RET_USER_NOTIF),
	};
};

} // namespace

// The listener's descriptor, or -1 with errno set. No new privileges: no set-uid
// program under the filter gains any, which an unprivileged filter requires.
int install_line_filter()
{
	Program p;
	for (unsigned char i = 0; i < requests; ++i)
		p.lines[i] = jump_if(line_requests[i], static_cast<unsigned char>(requests - i + 3), 0);
	struct sock_fprog prog {};
	prog.len = sizeof p / sizeof(struct sock_filter);
	prog.filter = p.head;
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
		return -1;
	return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

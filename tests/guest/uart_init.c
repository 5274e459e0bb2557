/* SPDX-License-Identifier: ISC */
/* A guest's /init: the relay under test taps the guest's second serial port, a
 * 16550 under Linux's own driver, with the application as its command, both run as
 * nobody. What they print and the relay's trace go to the first serial port. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static void make_mounts(void)
{
	mkdir("/dev", 0755);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	mkdir("/dev/pts", 0755);
	mount("devpts", "/dev/pts", "devpts", 0, "mode=0620,ptmxmode=0666");
	mkdir("/proc", 0755);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/tmp", 01777);
	mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
}

/* What the port keeps once the relay has closed it. */
static void show_port(void)
{
	struct termios t;
	const int port = open("/dev/ttyS1", O_RDONLY | O_NOCTTY | O_NONBLOCK);
	if (port < 0 || tcgetattr(port, &t) < 0)
		return;
	printf("guest: ttyS1 has %d data bits, parity %s\n", (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS8 ? 8 : 0,
	       (t.c_cflag & PARENB) == 0 ? "none" : (t.c_cflag & PARODD) != 0 ? "odd" : "even");
}

static void show_trace(void)
{
	char line[512];
	FILE *trace = fopen("/tmp/trace", "r");
	while (trace != NULL && fgets(line, sizeof line, trace) != NULL)
		printf("trace: %s", line);
}

int main(void)
{
	make_mounts();
	const int console = open("/dev/ttyS0", O_WRONLY | O_NOCTTY);
	dup2(console, 1);
	dup2(console, 2);
	chmod("/dev/ttyS1", 0666);
	const pid_t relay = fork();
	if (relay == 0) {
		char *const env[] = {"PATH=/", NULL};
		if (setgid(65534) == 0 && setuid(65534) == 0)
			execle("/wirepair", "wirepair", "--trace=/tmp/trace", "--device=/dev/ttyS1", "/tmp/A", "--", "/app",
			       (char *)NULL, env);
		perror("guest: the relay");
		_exit(127);
	}
	int status = 0;
	waitpid(relay, &status, 0);
	fflush(stdout);
	show_port();
	show_trace();
	printf("guest: the relay exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}

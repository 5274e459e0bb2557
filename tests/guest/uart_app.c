/* SPDX-License-Identifier: ISC */
/* The application, the guest relay's command, on its end: it sets 115200 7E1;
 * changes DTR and RTS, each followed by a byte the board times it by and answers;
 * sends X, a break, Y; then
 * waits in TIOCMIWAIT while the board drops its DTR, then its RTS, and tells the
 * board over the line what woke it, what TIOCMGET says and what TIOCGICOUNT
 * counted. */
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int line = -1;

static void say(const char *format, ...)
{
	char text[256];
	va_list args;
	va_start(args, format);
	const int n = vsnprintf(text, sizeof text, format, args);
	va_end(args);
	if (write(line, text, (size_t)n) != n)
		perror("app: write");
}

static int lines(void)
{
	int bits = 0;
	if (ioctl(line, TIOCMGET, &bits) < 0)
		perror("app: TIOCMGET");
	return bits;
}

/* Each change is seen before the next is made: the board answers its marker. */
static void change(int clear, int set, char marker)
{
	char seen = 0;
	if ((clear != 0 && ioctl(line, TIOCMBIC, &clear) < 0) || (set != 0 && ioctl(line, TIOCMBIS, &set) < 0))
		perror("app: TIOCMBIS");
	if (write(line, &marker, 1) != 1 || read(line, &seen, 1) != 1)
		perror("app: the board's answer");
}

struct waiter {
	int mask;
	int told[2];
	volatile pid_t tid;
};

static void *wait_in_tiocmiwait(void *arg)
{
	struct waiter *w = arg;
	w->tid = (pid_t)syscall(SYS_gettid);
	const int rc = ioctl(line, TIOCMIWAIT, w->mask);
	if (write(w->told[1], rc == 0 ? "y" : "n", 1) != 1)
		perror("app: write");
	return NULL;
}

/* The waiter is in its ioctl, held for the relay's answer. */
static int waiting(pid_t tid)
{
	char path[64], text[32] = "";
	snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
	FILE *f = fopen(path, "r");
	if (f != NULL && fgets(text, sizeof text, f) == NULL)
		text[0] = '\0';
	if (f != NULL)
		fclose(f);
	return strncmp(text, "16 ", 3) == 0;
}

static void await(int mask, char marker, const char *what)
{
	struct serial_icounter_struct was = {0}, now = {0};
	ioctl(line, TIOCGICOUNT, &was);
	struct waiter w = {.mask = mask};
	pthread_t thread;
	if (pipe(w.told) < 0 || pthread_create(&thread, NULL, wait_in_tiocmiwait, &w) != 0) {
		perror("app: the waiter");
		exit(1);
	}
	const struct timespec look = {0, 5000000};
	for (int k = 0; k < 4000 && (w.tid == 0 || !waiting(w.tid)); ++k)
		nanosleep(&look, NULL);
	if (write(line, &marker, 1) != 1)
		perror("app: write");
	struct pollfd told = {w.told[0], POLLIN, 0};
	char woke = '-';
	if (poll(&told, 1, 20000) == 1 && read(w.told[0], &woke, 1) != 1)
		woke = '-';
	const int bits = lines();
	ioctl(line, TIOCGICOUNT, &now);
	say("app: %s: %s, dsr %d cd %d cts %d, counted dsr +%d cd +%d cts +%d\n", what,
	    woke == 'y' ? "woke" : "no wake", !!(bits & TIOCM_DSR), !!(bits & TIOCM_CD), !!(bits & TIOCM_CTS),
	    now.dsr - was.dsr, now.dcd - was.dcd, now.cts - was.cts);
}

int main(void)
{
	const char *end = getenv("WIREPAIR_FIRST");
	line = end != NULL ? open(end, O_RDWR | O_NOCTTY) : -1;
	struct termios t;
	if (line < 0 || tcgetattr(line, &t) < 0) {
		perror("app: its end");
		return 1;
	}
	cfmakeraw(&t);
	cfsetspeed(&t, B115200);
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;  /* the pseudo-terminal forgets them; the UART keeps them */
	tcsetattr(line, TCSANOW, &t);
	change(TIOCM_DTR | TIOCM_RTS, 0, '0');
	change(0, TIOCM_DTR, '1');
	change(0, TIOCM_RTS, '2');
	if (write(line, "X", 1) != 1 || tcsendbreak(line, 0) < 0 || write(line, "Y", 1) != 1)
		perror("app: the break");
	await(TIOCM_DSR | TIOCM_CD, 'w', "dtr dropped");
	await(TIOCM_CTS, 'v', "rts dropped");
	say("app: done\n");
	tcdrain(line);
	return 0;
}

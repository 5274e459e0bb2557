// SPDX-License-Identifier: ISC
// A line client of the build's own kind, run as a command of the other build's relay
// too: a 32-bit caller under the 64-bit relay, and the reverse.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int open_end(const char *name)
{
	const char *path = getenv(name);
	const int fd = path == nullptr ? -1 : open(path, O_RDWR | O_NOCTTY);
	if (fd < 0)
		printf("open %s: %s\n", name, strerror(errno));
	return fd;
}

bool shows(int fd, int want)
{
	int bits = 0;
	if (ioctl(fd, TIOCMGET, &bits) < 0) {
		printf("TIOCMGET: %s\n", strerror(errno));
		return false;
	}
	constexpr int inputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI;
	if ((bits & inputs) != want)
		printf("the second end shows %#x, not %#x\n", bits & inputs, want);
	return (bits & inputs) == want;
}

} // namespace

int main()
{
	const int a = open_end("WIREPAIR_FIRST");
	const int b = open_end("WIREPAIR_SECOND");
	if (a < 0 || b < 0)
		return 1;
	const int dtr = TIOCM_DTR;
	const int rts = TIOCM_RTS;
	struct serial_icounter_struct was {};
	bool ok = ioctl(b, TIOCGICOUNT, &was) == 0 && shows(b, TIOCM_CTS | TIOCM_DSR | TIOCM_CD);
	ok = ioctl(a, TIOCMBIC, &dtr) == 0 && shows(b, TIOCM_CTS) && ok;
	ok = ioctl(a, TIOCMBIC, &rts) == 0 && shows(b, 0) && ok;
	ok = ioctl(a, TIOCMBIS, &dtr) == 0 && shows(b, TIOCM_DSR | TIOCM_CD) && ok;
	struct serial_icounter_struct counts {};
	if (ioctl(b, TIOCGICOUNT, &counts) < 0 || counts.dsr - was.dsr != 2 || counts.cts - was.cts != 1 ||
	    counts.dcd - was.dcd != 2) {
		printf("TIOCGICOUNT: dsr %d, cts %d, dcd %d changes\n", counts.dsr - was.dsr, counts.cts - was.cts,
		       counts.dcd - was.dcd);
		ok = false;
	}
	if (ioctl(a, TIOCMGET, static_cast<int *>(nullptr)) == 0 || errno != EFAULT) {
		printf("TIOCMGET into nowhere: %s\n", strerror(errno));
		ok = false;
	}
	if (ok)
		puts("ok");
	return ok ? 0 : 1;
}

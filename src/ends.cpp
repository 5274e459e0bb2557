// SPDX-License-Identifier: ISC
// The two ends: allocated, set raw at 9600, and held open by the relay itself.
#include "wirepair.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
static void set_line(int fd)
{
	struct termios tio {};
	tcgetattr(fd, &tio);
	cfmakeraw(&tio);
	cfsetispeed(&tio, B9600);
	cfsetospeed(&tio, B9600);
	tio.c_cflag |= B9600 | CS8 | CREAD | CLOCAL;
	tcsetattr(fd, TCSANOW, &tio);
}

void conf_ser(int fd)
{
	set_line(fd);
	tcflush(fd, TCIOFLUSH);
}

static int open_slave(const End &end)
{
	return open(end.slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// Held for the life of the process, so that an end never hangs up when its last client goes.
bool hold_slave(End &end)
{
	struct stat st {};
	end.held = open_slave(end);
	if (end.held < 0 || fstat(end.held, &st) < 0) {
		perror(end.held < 0 ? "open" : "fstat");
		return false;
	}
	end.device = st.st_rdev;
	return true;
}

// Whether a client locked the end (TIOCEXCL), as the relay's own hold sees it.
bool end_locked(const End &end)
{
	int on = 0;
	return ioctl(end.held, TIOCGEXCL, &on) == 0 && on != 0;
}

// A hang-up (TIOCVHANGUP) kills the relay's own hold too and leaves the end at the
// kernel's defaults. A new hold is made before the dead one goes, so that the end is
// never without an open and keeps what is queued for it; true if it was hung up.
bool rehold_if_hung_up(End &end)
{
	if (end.held < 0)
		return (end.held = open_slave(end)) >= 0;  // lost to a lock (see unlock_if_alone)
	int locked = 0;
	if (ioctl(end.held, TIOCGEXCL, &locked) == 0 || errno != EIO)
		return false;
	const int fd = open_slave(end);
	if (fd < 0) {
		perror("open");
		return true;
	}
	dup2(fd, end.held);
	close(fd);
	set_line(end.master);
	return true;
}

// Whether any open of the end but the relay's own remains, as the kernel counts them,
// holders that /proc hides included: with the relay's hold closed, the master reports
// a hang-up only if none does. The hold is opened again into the same descriptor; -1
// if it could not be (a client locked the end meanwhile).
static bool alone_without_hold(End &end)
{
	close(end.held);
	struct pollfd hung {end.master, 0, 0};
	poll(&hung, 1, 0);
	const bool alone = (hung.revents & POLLHUP) != 0;
	const int fd = open_slave(end);
	if (fd < 0) {
		if (errno != EBUSY)
			perror("open");
		end.held = -1;
		return alone;
	}
	if (fd != end.held) {
		dup2(fd, end.held);
		close(fd);
	}
	return alone;
}

// An ordinary user can open a locked end again only once it is unlocked, so the lock
// is off for those microseconds, and goes back on unless the end was alone; true if
// it was, and is now unlocked. A client that opens and locks the end in those
// microseconds keeps the relay out until it unlocks or goes.
bool unlock_if_alone(End &end)
{
	ioctl(end.held, TIOCNXCL);
	const bool alone = alone_without_hold(end);
	if (!alone && end.held >= 0)
		ioctl(end.held, TIOCEXCL);
	return alone;
}

// Whether a client has the end open; for an unlocked end, which the relay can open
// again whatever happens meanwhile. inotify merges an event into an identical one
// still unread, so a client's open would vanish into the relay's own: an attribute
// event (its mode set to what it is) comes last instead.
bool open_elsewhere(End &end)
{
	const bool open = !alone_without_hold(end);
	struct stat st {};
	if (fstat(end.held, &st) < 0 || fchmod(end.held, st.st_mode & 07777) < 0)
		perror("fchmod");
	return open;
}

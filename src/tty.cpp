// SPDX-License-Identifier: ISC
// A terminal's settings through termios2: glibc's termios knows only the B*
// constants, where a client may set any speed with BOTHER.
#include "tty.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace {

struct termios2 {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[19];
	speed_t c_ispeed;
	speed_t c_ospeed;
};

constexpr unsigned long get_termios2 = _IOR('T', 0x2A, struct termios2);
constexpr unsigned long put_termios2 = _IOW('T', 0x2B, struct termios2);
constexpr tcflag_t bother = 0010000;  // the kernel's BOTHER: the speed is c_ospeed itself

tcflag_t size_flag(int data_bits)
{
	return data_bits == 5 ? CS5 : data_bits == 6 ? CS6 : data_bits == 7 ? CS7 : CS8;
}

tcflag_t parity_flags(char parity)
{
	switch (parity) {
	case 'O':
		return PARENB | PARODD;
	case 'E':
		return PARENB;
	case 'M':
		return PARENB | CMSPAR | PARODD;
	case 'S':
		return PARENB | CMSPAR;
	default:
		return 0;
	}
}

} // namespace

// The data bits and parity of a character, from its CSIZE, PARENB, PARODD and CMSPAR.
void tty_frame(unsigned int cflag, Settings &s)
{
	s.data_bits = (cflag & CSIZE) == CS5 ? 5 : (cflag & CSIZE) == CS6 ? 6 : (cflag & CSIZE) == CS7 ? 7 : 8;
	s.parity = (cflag & PARENB) == 0 ? 'N'
		   : (cflag & CMSPAR) != 0 ? ((cflag & PARODD) != 0 ? 'M' : 'S')
					   : ((cflag & PARODD) != 0 ? 'O' : 'E');
}

bool tty_settings(int fd, Settings &s)
{
	struct termios2 t {};
	if (ioctl(fd, get_termios2, &t) < 0)
		return false;
	s.speed = t.c_ospeed;
	s.hung_up = (t.c_cflag & CBAUD) == B0;
	tty_frame(t.c_cflag, s);
	s.stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
	s.rtscts = (t.c_cflag & CRTSCTS) != 0;
	s.ixon = (t.c_iflag & IXON) != 0;
	s.ixany = (t.c_iflag & IXANY) != 0;
	s.ixoff = (t.c_iflag & IXOFF) != 0;
	s.watches_carrier = (t.c_cflag & CLOCAL) == 0;
	return true;
}

// Raw, as the relay reads and writes a port: no echo, no signals, no translation;
// its carrier ignored, so that the relay's own reads never hang it up; breaks and
// bytes in error marked (PARMRK), so that they can be told from data. The line
// itself is as asked: speed, size, parity, stop bits and flow control.
bool tty_set_raw(int fd, const Settings &s)
{
	struct termios2 t {};
	if (ioctl(fd, get_termios2, &t) < 0)
		return false;
	t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
	t.c_iflag |= PARMRK | INPCK | (s.ixon ? IXON : 0) | (s.ixon && s.ixany ? IXANY : 0) | (s.ixoff ? IXOFF : 0);
	t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
	t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
	t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
	t.c_cflag |= CREAD | CLOCAL | size_flag(s.data_bits) | parity_flags(s.parity) | (s.stop_bits == 2 ? CSTOPB : 0) |
		     (s.rtscts ? CRTSCTS : 0) | (s.hung_up ? B0 : bother);
	t.c_ospeed = t.c_ispeed = s.hung_up ? 0 : s.speed != 0 ? s.speed : 9600;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	return ioctl(fd, put_termios2, &t) == 0;
}

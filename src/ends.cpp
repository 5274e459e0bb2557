// SPDX-License-Identifier: ISC
// The pseudo-terminal kind of end: allocated, set raw at 9600, held open by the
// relay itself, and given breaks and bytes in error as a UART reports them.
#include "clock.h"
#include "links.h"
#include "pty.h"
#include "trace.h"
#include "tty.h"
#include "warn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

Pty ptys[2];  // one for each end that is a pseudo-terminal

int pty_fd(const End &end)
{
	return pty_of(end).master;
}

ssize_t pty_read(End &end, char *bytes, size_t n)
{
	if (pty_of(end).master < 0) {
		errno = EAGAIN;  // unplugged
		return -1;
	}
	return read(pty_of(end).master, bytes, n);
}

int pty_queued(const End &end)
{
	int waiting = 0;
	return ioctl(pty_of(end).master, FIONREAD, &waiting) == 0 ? waiting : 0;
}

// Termios requests on a master act on its slave, which is what clients see; the
// data bits and parity its client asked, where that was seen, beside them.
bool pty_settings(const End &end, Settings &s)
{
	const Pty &pty = pty_of(end);
	if (!tty_settings(pty.master, s))
		return false;
	Settings asked = s;
	if (pty.frame_asked >= 0)
		tty_frame(static_cast<unsigned int>(pty.frame_asked), asked);
	s.data_bits_asked = asked.data_bits;
	s.parity_asked = asked.parity;
	return true;
}

} // namespace

unsigned long termios_pass = 1;

// A pass's settings are read once for what they decide: markers and the cap ask
// them many times a chunk, and a client's change meanwhile is seen at the next
// pass. What the relay changes is read afresh, with end_termios_now.
void ends_new_pass()
{
	++termios_pass;
}

bool end_termios(End &end, struct termios &t)
{
	Pty &pty = pty_of(end);
	if (pty.termios_pass != termios_pass) {
		if (tcgetattr(pty.master, &pty.termios_now) < 0)
			return false;
		pty.termios_pass = termios_pass;
	}
	t = pty.termios_now;
	return true;
}

// Read afresh, for a change made on top of them: a client's own change since the
// pass began must not be undone.
bool end_termios_now(End &end, struct termios &t)
{
	pty_of(end).termios_pass = 0;
	return end_termios(end, t);
}

// TCSETS itself: glibc's tcsetattr reads the settings back after each change.
void end_set_termios(End &end, const struct termios &t)
{
	Pty &pty = pty_of(end);
	const bool set = ioctl(pty.master, TCSETS, &t) == 0;
	pty.termios_now = t;
	pty.termios_pass = set ? termios_pass : 0;
}

// Reports the failing call itself, so that errno is still the one it set.
static int ptym_open(char *slave, int size)
{
	int fd = posix_openpt(O_RDWR | O_NONBLOCK);
	if (fd < 0) {
		warn_call("posix_openpt");
		return -1;
	}
	if (grantpt(fd) < 0) {
		warn_call("grantpt");
		close(fd);
		return -1;
	}
	if (unlockpt(fd) < 0) {
		warn_call("unlockpt");
		close(fd);
		return -1;
	}
	const char *name = ptsname(fd);
	if (name == nullptr) {
		warn_call("ptsname");
		close(fd);
		return -1;
	}
	snprintf(slave, static_cast<size_t>(size), "%s", name);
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

static void conf_ser(int fd)
{
	set_line(fd);
	tcflush(fd, TCIOFLUSH);
}

// Read-only, so that the close of the relay's own hold (IN_CLOSE_NOWRITE) never
// merges in inotify's queue with a client's, which opens for writing.
static int open_slave(const End &end)
{
	return open(pty_of(end).slave, O_RDONLY | O_NOCTTY | O_NONBLOCK);
}

// Through the master, which the mode of the device node does not stop.
static int open_peer(const End &end)
{
	return ioctl(pty_of(end).master, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_NONBLOCK);
}

// Newer kernels tell inotify of an open through the master; older ones do not.
static bool peer_opens_told = true;

// Learnt once, before any client can open the end, from an open and close of its own.
void end_learn_peer_opens(End &end, int notify)
{
	const int fd = open_peer(end);
	if (fd < 0)
		return;
	close(fd);
	char events[4096];
	bool told = false;
	ssize_t n = 0;
	while ((n = read(notify, events, sizeof events)) > 0)
		for (ssize_t at = 0; at < n;) {
			struct inotify_event e {};
			memcpy(&e, events + at, sizeof e);
			told = told || (e.wd == pty_of(end).watch && (e.mask & IN_OPEN) != 0);
			at += static_cast<ssize_t>(sizeof e + e.len);
		}
	peer_opens_told = told;
}

// Held for the life of the process, so that an end never hangs up when its last client goes.
static bool hold_slave(End &end)
{
	Pty &pty = pty_of(end);
	struct stat st {};
	pty.held = open_slave(end);
	if (pty.held < 0 || fstat(pty.held, &st) < 0) {
		warn_call(pty.held < 0 ? "open" : "fstat");
		return false;
	}
	pty.device = st.st_rdev;
	return true;
}

// Whether a client locked the end (TIOCEXCL), as the relay's own hold sees it.
bool end_locked(const End &end)
{
	int on = 0;
	return ioctl(pty_of(end).held, TIOCGEXCL, &on) == 0 && on != 0;
}

// A hang-up (TIOCVHANGUP) kills the relay's own hold too and leaves the end at the
// kernel's defaults. A new hold is made before the dead one goes, so that the end is
// never without an open and keeps what is queued for it; true if it was hung up.
bool rehold_if_hung_up(End &end)
{
	Pty &pty = pty_of(end);
	if (pty.held < 0) {  // lost to a lock (see end_count)
		if ((pty.held = open_slave(end)) < 0)
			return false;
		if (pty.release_when_back)
			end_release_output(end);
		return true;
	}
	int locked = 0;
	if (ioctl(pty.held, TIOCGEXCL, &locked) == 0 || errno != EIO)
		return false;
	const int fd = open_slave(end);
	if (fd < 0) {
		warn_call("open");
		return true;
	}
	dup2(fd, pty.held);
	close(fd);
	set_line(pty.master);
	return true;
}

// Whether any open of the end but the relay's own remains, as the kernel counts them,
// whoever made it: with the relay's hold closed, the master reports a hang-up only if
// none does. The hold is opened again into the same descriptor, through the master.
static Count count_without_hold(End &end)
{
	Pty &pty = pty_of(end);
	close(pty.held);
	struct pollfd hung {pty.master, 0, 0};
	poll(&hung, 1, 0);
	const int fd = open_peer(end);
	++pty.own.closed;
	pty.own.opened += peer_opens_told ? 1 : 0;
	if (fd < 0) {
		if (errno != EBUSY)
			warn_call("ioctl TIOCGPTPEER");
		pty.held = -1;
		return Count::lost;
	}
	if (fd != pty.held) {
		dup2(fd, pty.held);
		close(fd);
	}
	return (hung.revents & POLLHUP) != 0 ? Count::alone : Count::held;
}

// An open that passed its permission check before the mode went to 0 may still be
// on its way to the lock test, or waiting there behind the close that cued the
// count: it is let reach the lock first. A sleep this short can oversleep by
// milliseconds, with every close of the end waiting on it, so the wait spins.
static void settle()
{
	constexpr long long settle_us = 100;
	const long long until = monotonic_us() + settle_us;
	while (monotonic_us() < until) {
	}
}

// An open of the locked end through the master queues behind every open that
// already waits on the end's locks, and is refused as they are.
static void queue_behind_opens(End &end)
{
	Pty &pty = pty_of(end);
	for (int i = 0; i < 2; ++i) {
		const int fd = open_peer(end);
		if (fd >= 0) {
			close(fd);  // the lock went meanwhile
			pty.own.opened += peer_opens_told ? 1 : 0;
			++pty.own.closed;
		}
	}
}

// Left at mode 0, the end would refuse every ordinary open for good: its path is
// tried where its descriptor fails.
static void give_back_mode(const End &end, mode_t mode)
{
	const Pty &pty = pty_of(end);
	if ((pty.held >= 0 && fchmod(pty.held, mode) == 0) || chmod(pty.slave, mode) == 0)
		return;
	warn_errno("Cannot give %s back its mode %o", pty.slave, static_cast<unsigned>(mode));
}

// The kernel's count of a locked end. The relay can open the end again only while it
// is unlocked, so the lock is off for some microseconds; mode 0 on the device node
// keeps every ordinary open by path out meanwhile. The lock goes back on unless the
// end was alone. Lost: a holder locked the end again before the relay was back in,
// and the relay stays out until that holder unlocks or goes.
Count end_count(End &end)
{
	Pty &pty = pty_of(end);
	struct stat st {};
	const char *failed = fstat(pty.held, &st) < 0 ? "fstat" : fchmod(pty.held, 0) < 0 ? "fchmod" : nullptr;
	if (failed != nullptr) {
		warn_call(failed);
		return Count::held;
	}
	++pty.own.attrib;
	settle();
	queue_behind_opens(end);
	ioctl(pty.held, TIOCNXCL);
	const Count count = count_without_hold(end);
	if (count == Count::held)
		ioctl(pty.held, TIOCEXCL);
	give_back_mode(end, st.st_mode & 07777);
	++pty.own.attrib;
	return count;
}

// Whether a client has the end open; for an unlocked end, which the relay can open
// again whatever happens meanwhile, and whose mode it leaves alone. inotify merges
// an event into an identical one still unread, so a client's open would vanish into
// the relay's own: an attribute event (its mode set to what it is) comes last instead.
static bool pty_has_client(End &end)
{
	Pty &pty = pty_of(end);
	if (pty.master < 0)
		return false;  // unplugged
	if (pty.held < 0 || end_locked(end))
		return true;
	const bool open = count_without_hold(end) != Count::alone;
	struct stat st {};
	const char *failed = pty.held < 0 ? nullptr
			     : fstat(pty.held, &st) < 0 ? "fstat"
			     : fchmod(pty.held, st.st_mode & 07777) < 0 ? "fchmod"
									  : nullptr;
	if (failed != nullptr)
		warn_call(failed);
	++pty.own.attrib;
	return open;
}

// Whether an event of the end's is one the relay's own calls set off; each is
// taken once.
bool end_own_event(End &end, uint32_t mask)
{
	Pty &pty = pty_of(end);
	int *own = (mask & IN_ATTRIB) != 0	  ? &pty.own.attrib
		   : (mask & IN_CLOSE_NOWRITE) != 0 ? &pty.own.closed
		   : (mask & IN_OPEN) != 0	  ? &pty.own.opened
						  : nullptr;
	if (own == nullptr || *own == 0)
		return false;
	--*own;
	return true;
}

// Once all the events that were queued are read: those the relay expected and did
// not get were merged into others, or never made (an open through the master is not
// told of by every kernel).
void end_forget_own_events(End &end)
{
	pty_of(end).own = OwnEvents{};
}

void end_set_holders(End &end, const pid_t *pids, int n)
{
	Pty &pty = pty_of(end);
	pty.holders_known = n < holders_size ? n : holders_size;
	for (int i = 0; i < pty.holders_known; ++i)
		pty.holders[i] = pids[i];
}

int end_holders(const End &end, const pid_t **pids)
{
	const Pty &pty = pty_of(end);
	*pids = pty.holders;
	return pty.holders_known;
}

// What its client sent that the relay has not read yet is dropped.
void end_flush_input(const End &end)
{
	const Pty &pty = pty_of(end);
	if (pty.master >= 0)
		tcflush(pty.master, TCIFLUSH);
}

void end_ask_frame(End &end, unsigned int cflag)
{
	pty_of(end).frame_asked = cflag & (CSIZE | PARENB | PARODD | CMSPAR);
}

// What its client writes after a break waits in its own end, as TCOOFF holds it,
// until the break is placed: so the break keeps its place however long that takes.
void end_hold_output(End &end)
{
	Pty &pty = pty_of(end);
	if (pty.output_held || pty.held < 0)
		return;
	pty.output_held = tcflow(pty.held, TCOOFF) == 0;
}

// While a client's lock keeps the relay out, it lets go once it is back in.
void end_release_output(End &end)
{
	Pty &pty = pty_of(end);
	if (!pty.output_held)
		return;
	if (pty.held < 0) {
		pty.release_when_back = true;
		return;
	}
	tcflow(pty.held, TCOON);
	pty.output_held = pty.release_when_back = false;
}

static ssize_t pty_write(End &end, const char *bytes, size_t n)
{
	Pty &pty = pty_of(end);
	if (pty.master < 0) {
		errno = EAGAIN;  // waits for the end to be plugged in again
		return -1;
	}
	if (!intake_settled(end)) {
		errno = EBUSY;
		return -1;
	}
	const size_t k = intake_takes(end, bytes, n);
	if (k == 0) {
		errno = ENOSPC;  // its line discipline is full
		return -1;
	}
	const ssize_t bw = write(pty.master, bytes, k);
	if (bw > 0)
		intake_wrote(pty.intake, bytes, static_cast<size_t>(bw));
	return bw;
}

static long long pty_due_us(const End &end)
{
	const Pty &pty = pty_of(end);
	return pty.unplugged ? pty.plug_at_ms * 1000 : intake_due_us(pty.intake);
}

// A new pseudo-terminal, linked where the old one was and watched as it was; tried
// again a second later if none can be had now.
static void plug_in(End &end)
{
	Pty &pty = pty_of(end);
	char was[path_size];
	snprintf(was, sizeof was, "%s", pty.slave);
	const int notify = pty.notify;
	const uint32_t events = pty.events;
	if (!pty_end_open(end, end.index) || !hold_slave(end)) {
		if (pty.master >= 0)
			close(pty.master);  // a new one without its hold is no end yet
		snprintf(pty.slave, sizeof pty.slave, "%s", was);  // the link still names it
		pty.master = -1;
		pty.notify = notify;
		pty.events = events;
		pty.unplugged = true;
		pty.plug_at_ms = monotonic_ms() + 1000;
		return;
	}
	if (notify >= 0 && !end_watch(end, notify, events))
		warn_call("inotify_add_watch");
	if (!links_repoint(was, pty.slave))
		warn_errno("Cannot link the new end %s", pty.slave);
	trace_event("%s end plugged in again: %s", end_name(end.index), pty.slave);
}

static void pty_on_due(End &end)
{
	const Pty &pty = pty_of(end);
	if (!pty.unplugged)
		intake_on_due(end);
	else if (pty.plug_at_ms != 0 && monotonic_ms() >= pty.plug_at_ms)
		plug_in(end);
}

static void pty_plug_in(End &end)
{
	if (pty_of(end).unplugged)
		plug_in(end);
}

// As a USB adapter pulled out: the master closed hangs up every open of the device,
// so that reads give end of file, poll POLLHUP and a controlling process SIGHUP.
// What the other end sends waits for the next one, made after ms, or when plugged
// in if 0.
static void pty_unplug(End &end, long long ms)
{
	Pty &pty = pty_of(end);
	const long long back = ms > 0 ? monotonic_ms() + ms : 0;
	if (pty.unplugged) {
		pty.plug_at_ms = back == 0 || pty.plug_at_ms == 0 ? 0 : back > pty.plug_at_ms ? back : pty.plug_at_ms;
		return;
	}
	if (pty.watch >= 0)
		inotify_rm_watch(pty.notify, pty.watch);
	if (pty.held >= 0)
		close(pty.held);
	close(pty.master);
	pty.master = pty.held = pty.watch = -1;
	pty.unplugged = true;
	pty.plug_at_ms = back;
	if (ms > 0)
		trace_event("%s end unplugged for %lld ms", end_name(end.index), ms);
	else
		trace_event("%s end unplugged: the other end is gone", end_name(end.index));
}

namespace {

bool put_byte(End &end, const char *byte)
{
	Pty &pty = pty_of(end);
	if (write(pty.master, byte, 1) != 1)
		return false;
	intake_wrote(pty.intake, byte, 1);
	return true;
}

const char *error_name(LineError error)
{
	return error == LineError::parity ? "parity error" : "framing error";
}

} // namespace

// Delivers a break as a UART reports it under the receiver's own input settings:
// nothing with IGNBRK; with BRKINT, SIGINT to its foreground, and what it had not
// read is gone unless NOFLSH; "\377\0\0" with PARMRK, else one NUL, written in the
// stream after the bytes before it. False: not placed yet.
static bool pty_put_break(End &end, int receiver, long long /*ms*/)
{
	Pty &pty = pty_of(end);
	struct termios was {};
	const int to = pty.master;
	if (!intake_settled(end))
		return false;
	if (!end_termios(end, was) || (was.c_iflag & IGNBRK) != 0) {
		trace_event("%s end ignores the break", end_name(receiver));
		return true;
	}
	if ((was.c_iflag & BRKINT) != 0) {
		ioctl(to, TIOCSIG, SIGINT);
		if ((was.c_lflag & NOFLSH) == 0 && pty.held >= 0) {
			tcflush(pty.held, TCIFLUSH);
			intake_flushed(pty.intake);
		}
		trace_event("%s end given SIGINT for the break", end_name(receiver));
		return true;
	}
	constexpr char marker[3] = {'\377', '\0', '\0'};
	const bool marked = (was.c_iflag & PARMRK) != 0 && pty.held >= 0;
	const bool written = marked ? intake_put_marker(end, marker, 3) : put_byte(end, marker + 1);
	if (written)
		trace_marker(receiver == 1 ? '>' : '<', marked ? marker : marker + 1, marked ? 3 : 1, "break");
	return written;
}

// Delivers a byte received in error as n_tty reports one, under the receiver's own
// settings: with INPCK, nothing under IGNPAR, "\377\0" and the byte under PARMRK,
// else a NUL; without, the byte. Parity errors come only to a client that asked for
// parity: a pseudo-terminal forgets PARENB, so what its client asked through the
// filter says, and else INPCK alone.
static Taken pty_put_error(End &end, int receiver, unsigned char byte, LineError error)
{
	Pty &pty = pty_of(end);
	struct termios was {};
	if (!intake_settled(end))
		return Taken::not_yet;
	if (!end_termios(end, was))
		was = {};
	const bool checks = (was.c_iflag & INPCK) != 0;
	const bool erred = error == LineError::frame || (pty.frame_asked >= 0 && (pty.frame_asked & PARENB) != 0) || (pty.frame_asked < 0 && checks);
	if (!erred || !checks)
		return erred ? Taken::as_error_data : Taken::as_data;
	if ((was.c_iflag & IGNPAR) != 0) {
		trace_event("%s end ignores the %s", end_name(receiver), error_name(error));
		return Taken::as_error;
	}
	const char marker[3] = {'\377', '\0', static_cast<char>(byte)};
	const bool marked = (was.c_iflag & PARMRK) != 0 && pty.held >= 0;
	if (!(marked ? intake_put_marker(end, marker, 3) : put_byte(end, marker + 1)))
		return Taken::not_yet;
	trace_marker(receiver == 1 ? '>' : '<', marked ? marker : marker + 1, marked ? 3 : 1, error_name(error));
	return Taken::as_error;
}

static dev_t pty_device(const End &end)
{
	return pty_of(end).device;
}

static const char *pty_path(const End &end)
{
	return pty_of(end).slave;
}

const EndKind pty_end = {
	.name = "pty",
	.label = pty_path,
	.fd = pty_fd,
	.read = pty_read,
	.write = pty_write,
	.queued = pty_queued,
	.settings = pty_settings,
	.put_break = pty_put_break,
	.put_error = pty_put_error,
	.has_client = pty_has_client,
	.node = pty_path,
	.device = pty_device,
	.hold = hold_slave,
	.recover = rehold_if_hung_up,
	.due_us = pty_due_us,
	.on_due = pty_on_due,
	.unplug = pty_unplug,
	.plug_in = pty_plug_in,
};

// A new pseudo-terminal for the end; false after saying why there is none.
bool pty_end_open(End &end, int index)
{
	end.kind = &pty_end;
	end.index = index;
	Pty &pty = pty_of(end);
	pty = Pty{};
	pty.frame_asked = -1;
	pty.held = pty.watch = pty.notify = -1;
	pty.master = ptym_open(pty.slave, path_size);
	if (pty.master < 0)
		return false;
	conf_ser(pty.master);  // before anyone can learn its name, so no client's bytes are flushed away
	return true;
}

// Opens and closes of its device are watched; false if they cannot be.
bool end_watch(End &end, int notify, uint32_t events)
{
	Pty &pty = pty_of(end);
	pty.notify = notify;
	pty.events = events;
	pty.watch = inotify_add_watch(notify, pty.slave, events);
	return pty.watch >= 0;
}

Pty &pty_of(End &end)  // cppcheck-suppress constParameter
{
	return ptys[end.index];
}

const Pty &pty_of(const End &end)
{
	return ptys[end.index];
}

// The relay's own open of a pseudo-terminal's device, which must be below
// FD_SETSIZE as its master is; -1: none.
int end_held_fd(const End &end)
{
	return end.kind == &pty_end ? pty_of(end).held : -1;
}

bool end_output_held(const End &end)
{
	return end.kind == &pty_end && pty_of(end).output_held;
}

// Whether an inotify event's watch is the end's.
bool end_watched_as(const End &end, int watch)
{
	return end.kind == &pty_end && pty_of(end).watch == watch;
}

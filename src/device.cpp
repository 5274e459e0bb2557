// SPDX-License-Identifier: ISC
// The device kind of end: a real port (or any terminal) at a path, held
// exclusively, raw, at the settings the other end's client set, applied before
// the bytes that follow them. A device that goes away is waited for at its path
// and opened again with the last settings.
#include "device.h"
#include "trace.h"
#include "tty.h"
#include "warn.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <linux/serial.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "clock.h"

namespace {

// What the device's line discipline marks (PARMRK): a break, a byte in error, a
// data 0xff doubled.
constexpr unsigned char mark = 0377;

struct Device {
	char path[path_size];
	int fd;           // -1 while gone
	int appearing;    // inotify on the path's folder while gone; -1 else
	Settings asked;   // the other end's client's, applied as it set them
	long long break_off_ms;  // a break on the line until then; 0: none
	// Settings wait for what went before them to leave the port, as do breaks:
	// when to look again, while something waits; 0: nothing does.
	long long look_us;
	bool unapplied;
	bool refusal_said;       // a request the device does not do, said once
	// Read past a break, kept for the reads after it, so that the break keeps
	// its place; `ready` is always readable, to be waited on while they wait.
	unsigned char carry[chunk_size];
	unsigned char erred[chunk_size];  // of the last read's bytes, those received in error
	size_t carried;
	int ready;
	int breaks;  // received and not yet taken
	int errors;
	// What its driver counted of bytes lost to overruns, as last read; -1: it
	// does not count.
	int overran;
	int lost;  // since last taken
	// Its inputs (DSR, CD, CTS, RI) as last read, and a thread waiting in
	// TIOCMIWAIT for them to change, which writes to `changed`; -1: unknown.
	int inputs;
	int changed[2];
	int driven;  // DTR and RTS as last set; -1: not yet
};

Device devices[2];

Device &device_of(End &end)  // cppcheck-suppress constParameter
{
	return devices[end.index];
}

const Device &device_of(const End &end)
{
	return devices[end.index];
}

const char *device_label(const End &end)
{
	return device_of(end).path;
}

int device_fd(const End &end)
{
	return device_of(end).fd;
}

// A pseudo-terminal as a device does no line requests: told once, not each time.
void say_refused(Device &d, int index, const char *request)
{
	if (d.refusal_said)
		return;
	d.refusal_said = true;
	trace_event("%s end's device %s does not %s: %s", end_name(index), d.path, request, strerror(errno));
}

// A 16550's driver stops its line interrupts at a change of settings with CLOCAL
// and no CRTSCTS, which a wait begun before never sees: the waiter is woken by
// this signal once settings are set, and waits afresh.
constexpr int rewait = SIGURG;

void wait_afresh(int index);

void apply(Device &d, int index)
{
	if (!tty_set_raw(d.fd, d.asked)) {
		say_refused(d, index, "take the settings");
		return;
	}
	const Settings &s = d.asked;
	trace_event("%s end's device set %u baud, %d data bits, parity %c, %d stop bit%s", end_name(index), s.speed,
		    s.data_bits, s.parity, s.stop_bits, s.stop_bits == 1 ? "" : "s");
	wait_afresh(index);
}

// A UART's driver tells when its shifter is empty too; others, their queue.
bool port_sent_out(const Device &d)
{
	unsigned int status = 0;
	if (ioctl(d.fd, TIOCSERGETLSR, &status) == 0)
		return (status & TIOCSER_TEMT) != 0;
	int queued = 0;
	return ioctl(d.fd, TIOCOUTQ, &queued) < 0 || queued == 0;
}

// Looked at again once the queue should have gone at the port's speed, and no
// sooner than a millisecond: a FIFO the driver does not count is about that.
void look_again(Device &d)
{
	int queued = 0;
	if (ioctl(d.fd, TIOCOUTQ, &queued) < 0)
		queued = 0;
	const Settings &s = d.asked;
	const int bits = 2 + s.data_bits + (s.parity != 'N' ? 1 : 0) + s.stop_bits;
	const double wait_us = s.speed > 0 ? (queued + 1) * bits * 1e6 / s.speed : 0;
	d.look_us = monotonic_us() + (wait_us > 1000 ? static_cast<long long>(wait_us) : 1000);
}

// Settings waiting are applied once what went before them has left the port:
// whether it has.
bool settle(Device &d, int index)
{
	if (!port_sent_out(d))
		return false;
	if (d.unapplied)
		apply(d, index);
	d.unapplied = false;
	return true;
}

void apply_when_sent(Device &d, int index)
{
	d.unapplied = true;
	if (!settle(d, index))
		look_again(d);
}

constexpr int device_inputs = TIOCM_DSR | TIOCM_CD | TIOCM_CTS | TIOCM_RI;

bool same_counts(const struct serial_icounter_struct &a, const struct serial_icounter_struct &b)
{
	return a.cts == b.cts && a.dsr == b.dsr && a.rng == b.rng && a.dcd == b.dcd;
}

// No descriptor a pipe or poll could wait on tells of a port's lines: a thread
// per device waits in TIOCMIWAIT, on each copy of the port it is handed, until
// that copy fails. A wait sees only changes after it began, so the counts are
// read before each: one that came since the last look is told at once, and the
// lines are read again once the first counts are taken.
struct Waiter {
	pthread_t thread;
	bool started;
	int handed[2];  // the copies of the port, one each time it opens
	int told;       // the pipe it tells
};

Waiter waiters[2];

void on_rewait(int /*signal*/)
{
}

void watch_copy(int fd, int told)
{
	struct serial_icounter_struct seen {};
	const bool counted = ioctl(fd, TIOCGICOUNT, &seen) == 0;
	bool telling = write(told, "", 1) >= 0;  // a change before these counts is read afresh
	while (telling) {
		struct serial_icounter_struct now {};
		if (counted && ioctl(fd, TIOCGICOUNT, &now) == 0 && !same_counts(now, seen)) {
			seen = now;
			telling = write(told, "", 1) >= 0;
			continue;
		}
		telling = (ioctl(fd, TIOCMIWAIT, device_inputs) == 0 || errno == EINTR) && write(told, "", 1) >= 0;
	}
	close(fd);
}

void *wait_for_lines(void *arg)
{
	const Waiter &w = *static_cast<const Waiter *>(arg);
	sigset_t only;
	sigfillset(&only);
	sigdelset(&only, rewait);
	pthread_sigmask(SIG_SETMASK, &only, nullptr);
	int fd = -1;
	ssize_t got = 0;
	while ((got = read(w.handed[0], &fd, sizeof fd)) == sizeof fd || (got < 0 && errno == EINTR))
		if (got == sizeof fd)
			watch_copy(fd, w.told);
	return nullptr;
}

void read_inputs(Device &d, int index)
{
	int bits = 0;
	if (ioctl(d.fd, TIOCMGET, &bits) < 0) {
		say_refused(d, index, "report its lines");
		return;
	}
	if ((bits & device_inputs) != d.inputs)
		trace_event("%s end's device sees dsr %s cd %s cts %s ri %s", end_name(index), (bits & TIOCM_DSR) != 0 ? "on" : "off",
			    (bits & TIOCM_CD) != 0 ? "on" : "off", (bits & TIOCM_CTS) != 0 ? "on" : "off",
			    (bits & TIOCM_RI) != 0 ? "on" : "off");
	d.inputs = bits & device_inputs;
}

bool start_waiter(Waiter &w, int told)
{
	struct sigaction quiet {};
	quiet.sa_handler = on_rewait;
	sigemptyset(&quiet.sa_mask);
	w.told = told;
	if (pipe2(w.handed, O_CLOEXEC) < 0 || sigaction(rewait, &quiet, nullptr) < 0)
		return false;
	pthread_attr_t detached;
	pthread_attr_init(&detached);
	pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
	w.started = pthread_create(&w.thread, &detached, wait_for_lines, &w) == 0;
	pthread_attr_destroy(&detached);
	return w.started;
}

void watch_lines(Device &d, int index)
{
	d.inputs = -1;
	d.driven = -1;
	read_inputs(d, index);
	if (d.inputs < 0)
		return;
	Waiter &w = waiters[index];
	const int copy = fcntl(d.fd, F_DUPFD_CLOEXEC, 3);
	if (copy < 0 || (!w.started && !start_waiter(w, d.changed[1])) ||
	    write(w.handed[1], &copy, sizeof copy) != sizeof copy) {
		warn_call(copy < 0 ? "fcntl" : "the lines' waiter");
		if (copy >= 0)
			close(copy);
		d.inputs = -1;
	}
}

void wait_afresh(int index)
{
	if (waiters[index].started && devices[index].inputs >= 0)
		pthread_kill(waiters[index].thread, rewait);
}

// Exclusive, so that no other program of the user's reads the relay's bytes away.
int open_port(const char *path)
{
	const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	if (isatty(fd) == 0 || ioctl(fd, TIOCEXCL) < 0) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

// The path's folder is watched for the device to come back: a USB adapter's
// node is made again, a pseudo-terminal's link replaced.
void watch_for_return(Device &d)
{
	char folder[path_size];
	snprintf(folder, sizeof folder, "%s", d.path);
	d.appearing = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (d.appearing >= 0 && inotify_add_watch(d.appearing, dirname(folder), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
		close(d.appearing);
		d.appearing = -1;
	}
}

void gone(Device &d, int index)
{
	trace_event("%s end's device %s is gone: %s", end_name(index), d.path, strerror(errno));
	close(d.fd);
	d.fd = -1;
	d.break_off_ms = 0;
	d.look_us = 0;
	d.carried = 0;
	watch_for_return(d);
}

// Whether the folder's events name the path's own entry. Another entry's may come
// while the path still names what went, whose number a new terminal may have.
bool names_path(const Device &d)
{
	const char *slash = strrchr(d.path, '/');
	const char *name = slash == nullptr ? d.path : slash + 1;
	alignas(struct inotify_event) char events[4096];
	bool named = false;
	ssize_t n = 0;
	while ((n = read(d.appearing, events, sizeof events)) > 0)
		for (ssize_t at = 0; at < n;) {
			const auto *e = reinterpret_cast<const struct inotify_event *>(events + at);
			named = named || (e->len > 0 && strcmp(e->name, name) == 0);
			at += static_cast<ssize_t>(sizeof *e + e->len);
		}
	return named;
}

// A UART's overruns lose bytes that PARMRK cannot mark: its driver counts them,
// from the port's opening on; -1: it does not.
int overruns_counted(int fd)
{
	struct serial_icounter_struct c {};
	return ioctl(fd, TIOCGICOUNT, &c) == 0 ? c.overrun + c.buf_overrun : -1;
}

void start_counting(Device &d)
{
	d.overran = overruns_counted(d.fd);
}

void count_overruns(Device &d, int index)
{
	const int now = d.overran < 0 ? -1 : overruns_counted(d.fd);
	if (now < 0)
		return;
	if (now > d.overran) {
		trace_event("%s end's device overran: %d bytes lost", end_name(index), now - d.overran);
		d.lost += now - d.overran;
	}
	d.overran = now;
}

// Something was made in the folder: the device, if it is at the path and opens.
void look_for_return(End &end)
{
	Device &d = device_of(end);
	if (!names_path(d))
		return;
	d.fd = open_port(d.path);
	if (d.fd < 0)
		return;
	close(d.appearing);
	d.appearing = -1;
	trace_event("%s end's device %s is back", end_name(end.index), d.path);
	d.unapplied = false;
	apply(d, end.index);
	start_counting(d);
	watch_lines(d, end.index);
}

// Gone, the folder it comes back to; else its lines' waiter.
int device_call_fd(const End &end)
{
	const Device &d = device_of(end);
	return d.fd < 0 ? d.appearing : d.inputs >= 0 ? d.changed[0] : -1;
}

void device_answer_call(End &end)
{
	Device &d = device_of(end);
	if (d.fd < 0) {
		look_for_return(end);
		return;
	}
	char told[64];
	while (read(d.changed[0], told, sizeof told) > 0) {
	}
	read_inputs(d, end.index);
}

// What the device sees, for the other end's client: -1 if it cannot say.
int device_far_inputs(const End &end)
{
	const Device &d = device_of(end);
	return d.fd >= 0 ? d.inputs : 0;
}

// DTR and RTS, as the far port that sees them drives them: for the trace.
int device_lines(const End &end)
{
	const int in = device_far_inputs(end);
	return in < 0 ? TIOCM_DTR | TIOCM_RTS : ((in & TIOCM_DSR) != 0 ? TIOCM_DTR : 0) | ((in & TIOCM_CTS) != 0 ? TIOCM_RTS : 0);
}

// The other end's DTR, which this end sees as DSR, and its RTS, as CTS, set on the
// device's own DTR and RTS.
void device_tell_lines(const End &end, int inputs)
{
	Device &d = devices[end.index];  // told on a const end, but the port is set
	const int drive = ((inputs & TIOCM_DSR) != 0 ? TIOCM_DTR : 0) | ((inputs & TIOCM_CTS) != 0 ? TIOCM_RTS : 0);
	if (d.fd < 0 || drive == d.driven)
		return;
	d.driven = drive;  // refused, it is not asked again until it changes
	const int on = drive;
	const int off = ~drive & (TIOCM_DTR | TIOCM_RTS);
	if ((on != 0 && ioctl(d.fd, TIOCMBIS, &on) < 0) || (off != 0 && ioctl(d.fd, TIOCMBIC, &off) < 0)) {
		say_refused(d, end.index, "take DTR and RTS");
		return;
	}
	trace_event("%s end's device set dtr %s rts %s", end_name(end.index), (drive & TIOCM_DTR) != 0 ? "on" : "off",
		    (drive & TIOCM_RTS) != 0 ? "on" : "off");
}

// The data of `in`, its markers taken out, up to the first break, which is
// counted; what follows it is carried. A marker cut short waits for its rest.
size_t unmark(Device &d, int index, const unsigned char *in, size_t n, char *out)
{
	size_t k = 0;
	size_t kept = 0;
	d.errors = 0;
	while (k < n) {
		if (in[k] != mark) {
			out[kept++] = static_cast<char>(in[k++]);
			continue;
		}
		if (k + 1 < n && in[k + 1] == mark) {
			out[kept++] = static_cast<char>(mark);
			k += 2;
			continue;
		}
		if (k + 2 >= n)
			break;  // its rest is still to come
		const unsigned char byte = in[k + 2];
		k += 3;
		if (in[k - 2] == 0 && byte == 0) {
			++d.breaks;
			break;
		}
		// A parity error, or a framing error with data, which a marker does not
		// tell apart: as a parity error the byte is kept.
		trace_event("%s end's device received a byte in error: %02x", end_name(index), byte);
		if (d.errors == 0)
			memset(d.erred, 0, n);  // only a read with errors has its marks
		d.erred[kept] = static_cast<unsigned char>(static_cast<int>(LineError::parity) + 1);
		++d.errors;
		out[kept++] = static_cast<char>(byte);
	}
	memmove(d.carry, in + k, n - k);
	d.carried = n - k;
	return kept;
}

// What is carried is only the start of a marker, whose rest the device still owes.
bool carried_in_part(const Device &d)
{
	return d.carried == 1 ? d.carry[0] == mark : d.carried == 2 && d.carry[0] == mark && d.carry[1] == 0;
}

ssize_t device_read(End &end, char *bytes, size_t n)
{
	Device &d = device_of(end);
	if (d.fd < 0) {
		errno = EAGAIN;
		return -1;
	}
	unsigned char in[chunk_size];
	const size_t had = d.carried;
	memcpy(in, d.carry, had);
	const size_t most = n < chunk_size ? n : chunk_size;
	const size_t room = most > had ? most - had : 0;  // cppcheck-suppress knownConditionTrueFalse
	ssize_t got = 0;
	if ((had == 0 || carried_in_part(d)) && room > 0) {  // cppcheck-suppress knownConditionTrueFalse
		got = read(d.fd, in + had, room);
		if (got == 0 || (got < 0 && errno == EIO)) {
			errno = got == 0 ? EIO : errno;
			gone(d, end.index);
			errno = EAGAIN;
			return -1;
		}
		if (got < 0)
			return -1;
		count_overruns(d, end.index);
	}
	const size_t kept = unmark(d, end.index, in, had + static_cast<size_t>(got), bytes);
	if (kept == 0)
		errno = EAGAIN;  // a break alone, or a marker's start: nothing for the other end yet
	return kept == 0 ? -1 : static_cast<ssize_t>(kept);
}

// While whole bytes are carried past a break, the relay reads on without waiting.
int device_read_fd(const End &end)
{
	const Device &d = device_of(end);
	return d.carried > 0 && !carried_in_part(d) ? d.ready : d.fd;
}

int device_take_errors(End &end, unsigned char *errors, size_t n)
{
	Device &d = device_of(end);
	if (d.errors > 0)
		memcpy(errors, d.erred, n < chunk_size ? n : chunk_size);
	const int erred = d.errors;
	d.errors = 0;
	return erred;
}

int device_take_overruns(End &end)
{
	Device &d = device_of(end);
	const int lost = d.lost;
	d.lost = 0;
	return lost;
}

int device_take_breaks(End &end)
{
	Device &d = device_of(end);
	const int breaks = d.breaks;
	d.breaks = 0;
	return breaks;
}

// What goes to a device that is gone is lost, as on a pulled cable.
ssize_t device_write(End &end, const char *bytes, size_t n)
{
	Device &d = device_of(end);
	if (d.fd < 0)
		return static_cast<ssize_t>(n);
	if (d.unapplied && !settle(d, end.index)) {
		errno = EBUSY;
		return -1;
	}
	const ssize_t put = write(d.fd, bytes, n);
	if (put < 0 && errno == EIO) {
		gone(d, end.index);
		return static_cast<ssize_t>(n);
	}
	return put;
}

// Nothing is written while a break holds the line, or settings wait to be applied.
int device_write_fd(const End &end)
{
	const Device &d = device_of(end);
	return d.break_off_ms != 0 || d.unapplied ? -1 : d.fd;
}

int device_queued(const End &end)
{
	int waiting = 0;
	return device_of(end).fd >= 0 && ioctl(device_of(end).fd, TIOCINQ, &waiting) == 0 ? waiting : 0;
}

bool device_settings(const End &end, Settings &s)
{
	const Device &d = device_of(end);
	s = d.asked;
	return true;
}

bool device_put_break(End &end, int /*receiver*/, long long ms)
{
	Device &d = device_of(end);
	if (d.fd < 0 || d.break_off_ms != 0)
		return d.fd < 0;
	if (!settle(d, end.index)) {
		look_again(d);
		return false;
	}
	if (ioctl(d.fd, TIOCSBRK) < 0) {
		say_refused(d, end.index, "send a break");
		return true;
	}
	trace_event("%s end's device sends a break of %lld ms", end_name(end.index), ms);
	d.break_off_ms = monotonic_ms() + (ms > 0 ? ms : 1);
	return true;
}

// A port takes bytes, not their errors: the byte goes as it came.
Taken device_put_error(End & /*end*/, int /*receiver*/, unsigned char /*byte*/, LineError /*error*/)
{
	return Taken::as_data;
}

void device_flush(End &end, int queue)
{
	Device &d = device_of(end);
	if (d.fd < 0)
		return;
	tcflush(d.fd, queue);
	if (queue == TCIFLUSH)
		d.carried = 0;
	trace_event("%s end's device flushed its %s", end_name(end.index), queue == TCIFLUSH ? "input" : "output");
}

bool device_has_client(End &end)
{
	return device_of(end).fd >= 0;
}

bool device_present(const End &end)
{
	return device_of(end).fd >= 0;
}

long long device_due_us(const End &end)
{
	const Device &d = device_of(end);
	return earliest(d.break_off_ms * 1000, d.look_us);
}

void device_on_due(End &end)
{
	Device &d = device_of(end);
	if (d.look_us != 0 && monotonic_us() >= d.look_us) {
		d.look_us = 0;
		if (d.unapplied)
			apply_when_sent(d, end.index);
	}
	if (d.break_off_ms == 0 || monotonic_ms() < d.break_off_ms)
		return;
	d.break_off_ms = 0;
	if (ioctl(d.fd, TIOCCBRK) < 0)
		say_refused(d, end.index, "end a break");
}

// Asked while a drain waits on it: a gone device has nothing left to send.
bool device_sent_out(End &end)
{
	Device &d = device_of(end);
	if (d.fd < 0 || settle(d, end.index))
		return true;
	look_again(d);
	return false;
}

// What the other end cannot say (a raw network end has no speed) stays as it was.
void device_take_settings(End &end, const Settings &other)
{
	Device &d = device_of(end);
	const Settings was = d.asked;
	d.asked = other;
	d.asked.speed = other.speed != 0 || other.hung_up ? other.speed : was.speed;
	const int bits = other.data_bits_asked != 0 ? other.data_bits_asked : other.data_bits;
	const char parity = other.parity_asked != '\0' ? other.parity_asked : other.parity;
	d.asked.data_bits = bits >= 5 && bits <= 8 ? bits : was.data_bits;
	d.asked.parity = parity != '\0' && strchr("NOEMS", parity) != nullptr ? parity : was.parity;
	d.asked.stop_bits = other.stop_bits == 2 ? 2 : 1;
	if (d.fd >= 0)
		apply_when_sent(d, end.index);
}

const EndKind device_end = {
	.name = "device",
	.label = device_label,
	.fd = device_fd,
	.read = device_read,
	.write = device_write,
	.queued = device_queued,
	.settings = device_settings,
	.put_break = device_put_break,
	.put_error = device_put_error,
	.has_client = device_has_client,
	.read_fd = device_read_fd,
	.write_fd = device_write_fd,
	.call_fd = device_call_fd,
	.answer_call = device_answer_call,
	.due_us = device_due_us,
	.on_due = device_on_due,
	.lines = device_lines,
	.far_inputs = device_far_inputs,
	.tell_lines = device_tell_lines,
	.take_breaks = device_take_breaks,
	.take_errors = device_take_errors,
	.take_overruns = device_take_overruns,
	.take_settings = device_take_settings,
	.present = device_present,
	.flush = device_flush,
	.sent_out = device_sent_out,
};

} // namespace

// The port at path as end `index`; false after one line that names it.
bool device_end_open(End &end, int index, const char *path)
{
	end = End{};
	end.kind = &device_end;
	end.index = index;
	Device &d = device_of(end);
	d = Device{};
	d.appearing = -1;
	d.ready = eventfd(1, EFD_CLOEXEC);
	if (d.ready < 0) {
		warn_call("eventfd");
		return false;
	}
	d.asked = Settings{};
	d.asked.speed = 9600;
	d.asked.data_bits = 8;
	d.asked.parity = 'N';
	d.asked.stop_bits = 1;
	if (strlen(path) >= sizeof d.path) {
		fprintf(stderr, "Cannot open the device %.64s...: its path is too long\n", path);
		return false;
	}
	snprintf(d.path, sizeof d.path, "%s", path);
	d.fd = open_port(path);
	if (d.fd < 0 && errno == ENOTTY)
		fprintf(stderr, "Cannot open the device %s: not a terminal\n", path);
	else if (d.fd < 0)
		warn_errno("Cannot open the device %s", path);
	if (d.fd < 0)
		return false;
	if (!tty_set_raw(d.fd, d.asked))
		say_refused(d, index, "take the settings");
	start_counting(d);
	if (pipe2(d.changed, O_NONBLOCK | O_CLOEXEC) < 0) {
		warn_call("pipe2");
		return false;
	}
	watch_lines(d, index);
	return true;
}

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
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "clock.h"

namespace {

struct Device {
	char path[path_size];
	int fd;           // -1 while gone
	int appearing;    // inotify on the path's folder while gone; -1 else
	Settings asked;   // the other end's client's, applied as it set them
	long long break_off_ms;  // a break on the line until then; 0: none
	bool refusal_said;       // a request the device does not do, said once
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

void apply(Device &d, int index)
{
	if (!tty_set_raw(d.fd, d.asked)) {
		say_refused(d, index, "take the settings");
		return;
	}
	const Settings &s = d.asked;
	trace_event("%s end's device set %u baud, %d data bits, parity %c, %d stop bit%s", end_name(index), s.speed,
		    s.data_bits, s.parity, s.stop_bits, s.stop_bits == 1 ? "" : "s");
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
	watch_for_return(d);
}

// Something was made in the folder: the device, if it opens.
void look_for_return(End &end)
{
	Device &d = device_of(end);
	char events[4096];
	while (read(d.appearing, events, sizeof events) > 0) {
	}
	d.fd = open_port(d.path);
	if (d.fd < 0)
		return;
	close(d.appearing);
	d.appearing = -1;
	trace_event("%s end's device %s is back", end_name(end.index), d.path);
	apply(d, end.index);
}

int device_appearing_fd(const End &end)
{
	return device_of(end).appearing;
}

ssize_t device_read(End &end, char *bytes, size_t n)
{
	Device &d = device_of(end);
	if (d.fd < 0) {
		errno = EAGAIN;
		return -1;
	}
	const ssize_t got = read(d.fd, bytes, n);
	if (got == 0 || (got < 0 && errno == EIO)) {
		errno = got == 0 ? EIO : errno;
		gone(d, end.index);
		errno = EAGAIN;
		return -1;
	}
	return got;
}

// What goes to a device that is gone is lost, as on a pulled cable.
ssize_t device_write(End &end, const char *bytes, size_t n)
{
	Device &d = device_of(end);
	if (d.fd < 0)
		return static_cast<ssize_t>(n);
	const ssize_t put = write(d.fd, bytes, n);
	if (put < 0 && errno == EIO) {
		gone(d, end.index);
		return static_cast<ssize_t>(n);
	}
	return put;
}

// Nothing is written while a break holds the line.
int device_write_fd(const End &end)
{
	const Device &d = device_of(end);
	return d.break_off_ms != 0 ? -1 : d.fd;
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
	return device_of(end).break_off_ms * 1000;
}

void device_on_due(End &end)
{
	Device &d = device_of(end);
	if (d.break_off_ms == 0 || monotonic_ms() < d.break_off_ms)
		return;
	d.break_off_ms = 0;
	if (ioctl(d.fd, TIOCCBRK) < 0)
		say_refused(d, end.index, "end a break");
}

void device_take_settings(End &end, const Settings &other)
{
	Device &d = device_of(end);
	d.asked = other;
	if (d.fd >= 0)
		apply(d, end.index);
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
	.write_fd = device_write_fd,
	.call_fd = device_appearing_fd,
	.answer_call = look_for_return,
	.due_us = device_due_us,
	.on_due = device_on_due,
	.take_settings = device_take_settings,
	.present = device_present,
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
	return true;
}

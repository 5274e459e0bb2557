// SPDX-License-Identifier: ISC
// The modem lines and BREAK of a full-handshake null-modem cable, served to the
// clients of a command: DTR of one end is DSR and CD of the other, RTS is CTS, RI is
// never on. An end's DTR and RTS go on at its first open and off at its last close or
// at B0, as on a real port, whether or not its client runs under the filter.
#include "modem.h"
#include "capture.h"
#include "clock.h"
#include "ends.h"
#include "faults.h"
#include "line.h"
#include "notify.h"
#include "pace.h"
#include "trace.h"
#include "way.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The slots below pending_top, where every request held lies.
Pending *held_end(Lines &l)
{
	return &l.pending[l.pending_top];
}

constexpr int outputs = TIOCM_DTR | TIOCM_RTS;
constexpr int waitable = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;
constexpr long long look_again_ms = 20;
// After a settings request is let through: soon, and later in case the caller was slow to run it.
constexpr long long settings_looks_us[] = {200, 2000, 20000};

// As the client set it this moment: a look after its request may have come too soon.
bool sets_rtscts(const End &end)
{
	Settings s{};
	return end_settings(end, s) && s.rtscts;
}

bool at_b0(const End &end)
{
	Settings s{};
	return end_settings(end, s) && s.hung_up;
}

// What an end drives for the other to see: nothing while closed or at B0, and no
// RTS while it cannot take more.
int driven(const Lines &l, const End ends[2], int i)
{
	const int held_off = l.throttled[i] ? TIOCM_RTS : 0;
	const int far = end_far_lines(ends[i]);
	return l.present[i] && !at_b0(ends[i]) ? (far >= 0 ? far : l.set[i]) & ~held_off : 0;
}

void trace_lines(Lines &l, const End ends[2])
{
	for (int i = 0; i < 2; ++i) {
		const int now = driven(l, ends, i);
		if (now == l.traced[i])
			continue;
		l.traced[i] = now;
		trace_event("%s end lines dtr %s rts %s", end_name(i), (now & TIOCM_DTR) != 0 ? "on" : "off",
			    (now & TIOCM_RTS) != 0 ? "on" : "off");
	}
}

// A client that cleared CLOCAL is hung up when its carrier drops, as n_tty hangs up
// a port.
bool watches_carrier(const Lines &l, const End &end, int i)
{
	Settings s{};
	return l.present[i] && end_settings(end, s) && s.watches_carrier;
}

int inputs_from(int drives)
{
	return ((drives & TIOCM_DTR) != 0 ? TIOCM_DSR | TIOCM_CD : 0) | ((drives & TIOCM_RTS) != 0 ? TIOCM_CTS : 0);
}

// What end i sees at its inputs: what the other end drives, or, for a far port's
// stand-in, what that port sees, whole; a carrier a fault dropped is off whatever
// drives it.
int inputs_of(const Lines &l, const End ends[2], int i)
{
	const End &other = ends[1 - i];
	const int seen = end_far_inputs(other);
	const int lost = faults_on() && faults_carrier_off(i) ? TIOCM_CD : 0;
	if (seen < 0)
		return inputs_from(driven(l, ends, 1 - i)) & ~lost;
	const int held_off = l.throttled[1 - i] ? TIOCM_CTS : 0;
	return l.present[1 - i] && !at_b0(other) ? seen & ~held_off & ~lost : 0;
}


void counts_of(const struct serial_icounter_struct &c, int out[4])
{
	out[0] = c.cts;
	out[1] = c.dsr;
	out[2] = c.rng;
	out[3] = c.dcd;
}

// A wait ends when one of its lines changed since it began, as the kernel's does.
bool wait_over(const Pending &p, const struct serial_icounter_struct &c)
{
	int now[4];
	counts_of(c, now);
	constexpr int line[4] = {TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CD};
	for (int k = 0; k < 4; ++k)
		if ((p.mask & line[k]) != 0 && now[k] != p.counts[k])
			return true;
	return false;
}

// Counts what changed at each end's inputs and answers the waits that ends.
void tell_changes(Lines &l, const End ends[2])
{
	trace_lines(l, ends);
	for (int i = 0; i < 2; ++i) {
		const int now = inputs_of(l, ends, i);
		const int changed = now ^ l.seen[i];
		l.seen[i] = now;
		end_tell_lines(ends[i], now);
		capture_lines(i, driven(l, ends, i) | now);
		struct serial_icounter_struct &c = l.counts[i];
		c.cts += (changed & TIOCM_CTS) != 0 ? 1 : 0;
		c.dsr += (changed & TIOCM_DSR) != 0 ? 1 : 0;
		c.dcd += (changed & TIOCM_CD) != 0 ? 1 : 0;
		if ((changed & now & TIOCM_CD) == 0 && (changed & TIOCM_CD) != 0 && watches_carrier(l, ends[i], i))
			l.hang_up[i] = true;
		c.rng += (changed & TIOCM_RI) != 0 ? 1 : 0;
		std::for_each(l.pending, held_end(l), [&](Pending &p) {
			if (changed != 0 && p.id != 0 && p.mask != 0 && p.end == i && wait_over(p, c)) {
				notify_reply(p.listener, p.id, 0, 0);
				p.id = 0;
			}
		});
	}
}

// Which end the caller's descriptor is, -1 if neither, -2 if the caller went.
int end_of(const Lines &l, const End ends[2], const struct seccomp_notif &n)
{
	dev_t device = 0;
	if (!notify_caller_device(l.at_hand, n, device))
		return -2;
	for (int i = 0; device != 0 && i < 2; ++i)
		if (device == end_device(ends[i]))
			return i;
	return -1;
}

// The slot for a request that waits; a full table first lets go of callers that went.
Pending *free_slot(Lines &l)
{
	Pending *free = std::find_if(l.pending, l.pending + l.pending_top, [](const Pending &p) { return p.id == 0; });
	if (free != l.pending + l.pending_top || l.pending_top < pending_size)
		return free == l.pending + l.pending_top ? &l.pending[l.pending_top++] : free;
	// A caller that went is answered by no one.
	Pending *gone = std::find_if(std::begin(l.pending), std::end(l.pending),
				     [](const Pending &p) { return !notify_waits(p.listener, p.id); });
	return gone == std::end(l.pending) ? nullptr : gone;
}

// An attached program's attacher answers what the relay held, should the relay go.
void tell_attacher_held(const Lines &l, unsigned long long id)
{
	const Attached *a = std::find_if(std::begin(l.attached), std::end(l.attached),
					 [&l](const Attached &b) { return b.listener == l.at_hand; });
	if (a == std::end(l.attached))
		return;
	char line[32];
	const int n = snprintf(line, sizeof line, "held %llu\n", id);
	send(a->conn, line, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);  // full: its attacher is not reading
}

Pending *hold_request(Lines &l, const struct seccomp_notif &n, int i, int mask, long long due_ms)
{
	Pending *p = free_slot(l);
	if (p == nullptr) {
		notify_reply(l.at_hand, n.id, EBUSY, 0);
		return nullptr;
	}
	*p = Pending{};
	p->id = n.id;
	p->listener = l.at_hand;
	tell_attacher_held(l, n.id);
	p->end = i;
	p->mask = mask;
	counts_of(l.counts[i], p->counts);
	p->due_ms = due_ms;
	return p;
}

// Its inputs are as the changes were just told.
void get_lines(const Lines &l, const End ends[2], const struct seccomp_notif &n, int i)
{
	int bits = driven(l, ends, i) | l.seen[i];
	notify_reply(l.at_hand, n.id, notify_caller_memory(l.at_hand, n, &bits, sizeof bits, true) ? 0 : EFAULT, 0);
}

void set_lines(Lines &l, const End ends[2], const struct seccomp_notif &n, int i)
{
	int bits = 0;
	if (!notify_caller_memory(l.at_hand, n, &bits, sizeof bits, false)) {
		notify_reply(l.at_hand, n.id, EFAULT, 0);
		return;
	}
	const auto request = static_cast<unsigned int>(n.data.args[1]);
	const int was = l.set[i];
	l.set[i] = request == TIOCMSET ? bits & outputs : request == TIOCMBIS ? was | (bits & outputs) : was & ~bits;
	tell_changes(l, ends);
	notify_reply(l.at_hand, n.id, 0, 0);
}

// A break's place is kept by holding its sender's output back until it is placed, so
// its caller waits no longer than the break lasts, after the wire time of what it
// sent before, as on a port; TCSBRKP counts tenths of a second, and TIOCSBRK returns
// at once. An end whose output cannot be held (a client's lock keeps the relay out)
// keeps its caller until the break is placed instead.
void send_break(Lines &l, Way ways[2], const struct seccomp_notif &n, int i)
{
	const auto request = static_cast<unsigned int>(n.data.args[1]);
	const auto tenths = static_cast<long long>(n.data.args[2] & 0xffffffffU);
	const long long lasts_ms = request == TIOCSBRK ? 0 : request == TCSBRKP && tenths != 0 ? tenths * 100 : usual_break_ms;
	Way &w = ways[i];
	end_hold_output(*w.from);
	way_owe_break(w, lasts_ms);
	if (lasts_ms == 0)
		trace_event("%s end sets break", end_name(i));
	else
		trace_event("%s end sends a break of %lld ms", end_name(i), lasts_ms);
	if (!end_output_held(*w.from)) {
		Pending *p = hold_request(l, n, i, 0, 0);
		if (p != nullptr) {
			p->unplaced = true;
			p->lasts_ms = lasts_ms;
		}
	} else if (lasts_ms == 0) {
		notify_reply(l.at_hand, n.id, 0, 0);
	} else {
		const auto wire_ms = w.pace.on ? static_cast<long long>(pace_queued_us(w, end_queued(*w.from)) / 1000) : 0;
		hold_request(l, n, i, 0, monotonic_ms() + wire_ms + lasts_ms);
	}
}

bool sets(unsigned int request)
{
	switch (request) {
	case TCSETS:
	case TCSETSW:
	case TCSETSF:
	case TCSETA:
	case TCSETAW:
	case TCSETAF:
	case set_termios2:
	case set_termios2_drained:
	case set_termios2_flushed:
		return true;
	default:
		return false;
	}
}

// The settings a client changed are looked at once the kernel has made the change.
void let_through(Lines &l, int listener, unsigned long long id, int i)
{
	notify_reply(listener, id, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
	l.settings_looks[i] = 0;
	l.settings_look_us[i] = monotonic_us() + settings_looks_us[0];
}

// A pseudo-terminal forgets PARENB, which says whether a byte hit by noise comes to
// its client as a parity error, and CSIZE, which a device at the other end keeps:
// they are taken from the request.
void note_frame(const Lines &l, End &end, const struct seccomp_notif &n, unsigned int request)
{
	const bool termio = request == TCSETA || request == TCSETAW || request == TCSETAF;
	unsigned int flags[3] = {};
	unsigned short short_flags[3] = {};
	if (termio ? notify_caller_memory(l.at_hand, n, short_flags, sizeof short_flags, false)
		   : notify_caller_memory(l.at_hand, n, flags, sizeof flags, false))
		end_ask_frame(end, termio ? short_flags[2] : flags[2]);
}

// tcdrain, TCSADRAIN and TCSAFLUSH wait, as on a port, until the end's last byte is
// on the wire; the kernel then does the rest.
void change_settings(Lines &l, End &end, const struct seccomp_notif &n, int i)
{
	const auto request = static_cast<unsigned int>(n.data.args[1]);
	if (sets(request))
		note_frame(l, end, n, request);
	const bool waits = request != TCSETS && request != TCSETA && request != set_termios2;
	if (!waits) {
		let_through(l, l.at_hand, n.id, i);
		return;
	}
	Pending *p = hold_request(l, n, i, 0, 0);
	if (p != nullptr)
		p->drain = true;
}

// A flush reaches a real port at the other end: its queue, and what the relay
// holds on the way to or from it, are dropped as a UART's are. What the client
// wrote is dropped before the relay can read more of it; the kernel then
// flushes the rest of its own end.
void flush_far(Lines &l, End ends[2], Way ways[2], const struct seccomp_notif &n, int i)
{
	End &far = ends[1 - i];
	const auto queue = static_cast<int>(n.data.args[2]);
	if (end_takes_flushes(far) && (queue == TCOFLUSH || queue == TCIOFLUSH)) {
		way_purge(ways[i]);
		end_flush(far, TCOFLUSH);
	}
	if (end_takes_flushes(far) && (queue == TCIFLUSH || queue == TCIOFLUSH)) {
		way_drop(ways[1 - i]);
		end_flush(far, TCIFLUSH);
	}
	notify_reply(l.at_hand, n.id, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
}

void answer(Lines &l, End ends[2], Way ways[2], const struct seccomp_notif &n, int i)
{
	tell_changes(l, ends);  // a B0 set since is told first
	const auto request = static_cast<unsigned int>(n.data.args[1]);
	switch (request) {
	case TIOCMGET:
		get_lines(l, ends, n, i);
		break;
	case TIOCMSET:
	case TIOCMBIS:
	case TIOCMBIC:
		set_lines(l, ends, n, i);
		break;
	case TIOCMIWAIT:
		// With no line to wait on, it lasts until a signal takes its caller away.
		hold_request(l, n, i, static_cast<int>(n.data.args[2]) & waitable, 0);
		break;
	case TIOCGICOUNT: {
		struct serial_icounter_struct c = l.counts[i];
		notify_reply(l.at_hand, n.id, notify_caller_memory(l.at_hand, n, &c, sizeof c, true) ? 0 : EFAULT, 0);
		break;
	}
	case TIOCCBRK:
		trace_event("%s end clears break", end_name(i));
		notify_reply(l.at_hand, n.id, 0, 0);
		break;
	case TIOCEXCL:
	case TIOCNXCL:
		let_through(l, l.at_hand, n.id, i);  // a lock is told as it is set, as settings are
		break;
	case TCFLSH:
		flush_far(l, ends, ways, n, i);
		break;
	default:
		if (sets(request) || (request == TCSBRK && n.data.args[2] != 0))
			change_settings(l, ends[i], n, i);
		else
			send_break(l, ways, n, i);
	}
}

} // namespace

// Unwatched ends show as open from the start: nothing would tell when they are.
void lines_start(Lines &l, bool watched)
{
	memset(&l, 0, sizeof l);  // in place: a Lines is too big for a small stack
	l.listener = -1;
	for (Attached &a : l.attached)
		a.listener = a.conn = -1;
	for (int i = 0; i < 2; ++i) {
		l.present[i] = !watched;
		l.set[i] = watched ? 0 : outputs;
	}
}

// Whether a client still has end i, as the kernel counts: for an unlocked end the
// relay's hold is closed and opened again.
static void look_for_client(Lines &l, End ends[2], int i)
{
	const bool present = end_has_client(ends[i]);
	if (present != l.present[i])
		l.set[i] = present ? outputs : 0;
	l.present[i] = present;
	tell_changes(l, ends);
}

// An open or close came at end i. inotify merges an event into an identical one
// still unread, so a client that opens or closes the end while the relay looks can
// vanish into the relay's own events: a second look comes a little later, apart
// from whatever the client was doing.
void lines_cue(Lines &l, End ends[2], int i)
{
	if (!lines_served(l) && !l.far_only)
		return;
	look_for_client(l, ends, i);
	l.look_again_ms[i] = monotonic_ms() + look_again_ms;
}

// Bytes came from end i: a client wrote them, so one the relay took for gone, its
// open untold, is looked for at once, and its lines go on before its bytes.
void lines_heard(Lines &l, End ends[2], int i)
{
	if (!l.present[i] && (lines_served(l) || l.far_only))
		look_for_client(l, ends, i);
}

// Whether any program under the filter is served: the command, or one attached.
bool lines_served(const Lines &l)
{
	return l.listener >= 0 ||
	       std::any_of(std::begin(l.attached), std::end(l.attached), [](const Attached &a) { return a.listener >= 0; });
}

// Whether the relay may look at the descriptors and memory of the attacher's
// program, which has its rights: the kernel asks as it would for ptrace.
static bool may_look_at(pid_t attacher)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%ld/fd", static_cast<long>(attacher));
	const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0)
		close(fd);
	return fd >= 0;
}

// A program started under the filter by wirepair --attach: its answer names the ends'
// devices, which its attacher answers for once the relay has gone.
void lines_attach(Lines &l, End ends[2], int listener, int conn, pid_t attacher)
{
	Attached *a = std::find_if(std::begin(l.attached), std::end(l.attached), [](const Attached &b) { return b.listener < 0; });
	char answer[120];
	const bool visible = may_look_at(attacher);
	if (!visible)
		snprintf(answer, sizeof answer, "error: the relay may not look at the program's descriptors: %s\n", strerror(errno));
	else if (a == std::end(l.attached))
		snprintf(answer, sizeof answer, "error: %d programs are attached already\n", attached_size);
	else
		snprintf(answer, sizeof answer, "ok %u:%u %u:%u\n", major(end_device(ends[0])), minor(end_device(ends[0])),
			 major(end_device(ends[1])), minor(end_device(ends[1])));
	const bool sent = send(conn, answer, strlen(answer), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(strlen(answer));
	if (!visible || a == std::end(l.attached) || !sent) {
		close(listener);
		close(conn);
		return;
	}
	const bool first = !lines_served(l);
	*a = Attached{listener, conn};
	trace_event("program attached");
	for (int i = 0; first && i < 2; ++i)
		look_for_client(l, ends, i);  // opens and closes were not followed until now
}

// An attached program none of whose processes is left is let go, with what it held.
static void let_go_if_done(Lines &l, int listener)
{
	struct pollfd p {listener, POLLIN, 0};
	Attached *a = std::find_if(std::begin(l.attached), std::end(l.attached),
				   [listener](const Attached &b) { return b.listener == listener; });
	if (a == std::end(l.attached) || poll(&p, 1, 0) != 1 || (p.revents & POLLHUP) == 0 || (p.revents & POLLIN) != 0)
		return;
	for (Pending &q : l.pending)
		q.id = q.listener == listener ? 0 : q.id;
	close(a->listener);
	close(a->conn);
	*a = Attached{-1, -1};
	trace_event("attached program ended");
}

// One request a pass, after the bytes: a caller that floods the relay with requests
// waits on itself, never the bytes of either way. False if none was there.
bool lines_take_request(Lines &l, int listener, struct seccomp_notif &n)
{
	n = {};
	l.at_hand = listener;
	if (readable_now(listener) && notify_receive(listener, n))
		return true;
	let_go_if_done(l, listener);
	return false;
}

// Descriptors that are no end's, and every call the caller makes there, go on as if
// the relay were not there.
void lines_answer(Lines &l, End ends[2], Way ways[2], const struct seccomp_notif &n)
{
	const int i = end_of(l, ends, n);
	if (i == -1)
		notify_reply(l.at_hand, n.id, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
	else if (i >= 0)
		answer(l, ends, ways, n, i);
}

// A network end's far side may have changed its lines: told as the clients' own are.
// Whether end i's carrier dropped under a client that watches it, since last asked.
bool lines_take_hang_up(Lines &l, int i)
{
	const bool hang_up = l.hang_up[i];
	l.hang_up[i] = false;
	return hang_up;
}

void lines_tell(Lines &l, const End ends[2])
{
	if (lines_served(l) || l.far_only)
		tell_changes(l, ends);
}

// Whether a process under the filter remains to ask for lines.
bool lines_in_use(const Lines &l)
{
	struct pollfd p {l.listener, POLLIN, 0};
	return l.listener >= 0 && poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

// The settings a client changed, looked at again while the change may be on its way.
static void look_at_changed_settings(Lines &l, End ends[2], int i)
{
	constexpr int looks = sizeof settings_looks_us / sizeof settings_looks_us[0];
	look_at_settings(ends, i);
	const int next = ++l.settings_looks[i];
	l.settings_look_us[i] = next < looks ? l.settings_look_us[i] - settings_looks_us[next - 1] + settings_looks_us[next] : 0;
	tell_changes(l, ends);  // a B0 drops the lines
}

// Breaks that have lasted their time return to their callers; second looks are taken.
void lines_due(Lines &l, End ends[2])
{
	const long long now = monotonic_ms();
	const long long now_us = monotonic_us();
	if (lines_served(l) && faults_on() && faults_carrier_tick())
		tell_changes(l, ends);
	for (int i = 0; i < 2; ++i) {
		if (l.look_again_ms[i] != 0 && l.look_again_ms[i] <= now) {
			l.look_again_ms[i] = 0;
			look_for_client(l, ends, i);
		}
		if (l.settings_look_us[i] != 0 && l.settings_look_us[i] <= now_us)
			look_at_changed_settings(l, ends, i);
	}
	std::for_each(l.pending, held_end(l), [&](Pending &p) {
		if (p.id != 0 && p.due_ms != 0 && p.due_ms <= now) {
			notify_reply(p.listener, p.id, 0, 0);
			p.id = 0;
		}
	});
	while (l.pending_top > 0 && l.pending[l.pending_top - 1].id == 0)
		--l.pending_top;
}

// A break from `end` is in its place: the first caller still waiting for that lasts
// from now.
void lines_break_placed(Lines &l, int end)
{
	++l.counts[1 - end].brk;
	Pending *p = std::find_if(l.pending, l.pending + l.pending_top,
				  [end](const Pending &q) { return q.id != 0 && q.unplaced && q.end == end; });
	if (p == l.pending + l.pending_top)
		return;  // its caller went, or was answered at once
	p->unplaced = false;
	if (p->lasts_ms == 0) {
		notify_reply(p->listener, p->id, 0, 0);
		p->id = 0;
	} else {
		p->due_ms = monotonic_ms() + p->lasts_ms;
	}
}

// In monotonic microseconds, 0 for none.
long long lines_next_us(const Lines &l)
{
	long long first = lines_served(l) && faults_on() ? faults_carrier_next_us() : 0;
	for (int i = 0; i < 2; ++i)
		first = earliest(earliest(first, l.look_again_ms[i] * 1000), l.settings_look_us[i]);
	for (const Pending *p = l.pending; p < l.pending + l.pending_top; ++p)
		if (p->id != 0)
			first = earliest(first, p->due_ms * 1000);  // cppcheck-suppress useStlAlgorithm
	return first;
}

// Whether end i may send: a client that set CRTSCTS sends only while its CTS, the
// other end's RTS, is on.
bool lines_clear_to_send(const Lines &l, const End ends[2], int i)
{
	return !lines_served(l) || (inputs_of(l, ends, i) & TIOCM_CTS) != 0 || !sets_rtscts(ends[i]);
}

// End i could take no more (full) or took all it was given: with CRTSCTS, its RTS
// drops and comes back as a UART driver's throttle makes it.
// Whether `receiver` drops its RTS when full and `sender` heeds it as its CTS.
bool lines_held_off(const Lines &l, const End &receiver, const End &sender)
{
	return lines_served(l) && sets_rtscts(receiver) && sets_rtscts(sender);
}

void lines_set_full(Lines &l, const End ends[2], int i, bool full)
{
	const bool throttled = full && lines_served(l) && sets_rtscts(ends[i]);
	if (throttled == l.throttled[i])
		return;
	l.throttled[i] = throttled;
	tell_changes(l, ends);
}

// What a UART's driver counts of the bytes it received in error.
void lines_count_error(Lines &l, int end, LineError error)
{
	++(error == LineError::parity ? l.counts[end].parity : l.counts[end].frame);
}

// What a UART's driver counts of the bytes it sent and received.
void lines_count_bytes(Lines &l, int end, size_t sent, size_t received)
{
	l.counts[end].tx += static_cast<int>(sent);
	l.counts[end].rx += static_cast<int>(received);
}

void lines_count_overrun(Lines &l, int end, size_t bytes)
{
	l.counts[end].overrun += static_cast<int>(bytes);
}

// The lines end i drives, set on demand as if its client had set them.
void lines_force(Lines &l, const End ends[2], int i, int on, int off)
{
	l.set[i] = (l.set[i] | (on & outputs)) & ~off;
	trace_event("%s end lines set on demand", end_name(i));
	tell_changes(l, ends);
}

bool lines_draining(const Lines &l, int end)
{
	return std::any_of(l.pending, l.pending + l.pending_top,
			   [end](const Pending &p) { return p.id != 0 && p.drain && p.end == end; });
}

// End `end`'s last byte is on the wire: its drains go on to the kernel.
void lines_drained(Lines &l, int end)
{
	std::for_each(l.pending, held_end(l), [&](Pending &p) {
		if (p.id != 0 && p.drain && p.end == end) {
			let_through(l, p.listener, p.id, end);
			p.id = 0;
		}
	});
}


// SPDX-License-Identifier: ISC
// The relay: each way on its own, as on a cable. What one end's client does never
// holds up the other way, or the lifting of a lock.
#include "relay.h"
#include "capture.h"
#include "clock.h"
#include "command.h"
#include "control.h"
#include "ends.h"
#include "faults.h"
#include "line.h"
#include "locks.h"
#include "modem.h"
#include "options.h"
#include "pace.h"
#include "signals.h"
#include "trace.h"
#include "warn.h"
#include "way.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <sys/select.h>
#include <unistd.h>

namespace {

constexpr int idle_pause_ms = 100;
constexpr int error_pause_ms = 500;
constexpr char xon = 0x11;
constexpr char xoff = 0x13;

// The clock's millisecond began up to one before now: a pause lasts no less than asked.
void pause_way(Way &w, int ms, bool then_drain)
{
	w.paused_until = monotonic_ms() + ms + 1;
	w.drain_after_pause = then_drain;
}

// A stall on demand, or a break's hold of the line, adds to any pause under way;
// `clear` takes back what they added.
void stall_way(Way &w, long long ms)
{
	const long long now = monotonic_ms();
	w.paused_until = (w.paused_until > now ? w.paused_until : now + 1) + ms;
	w.stalled_ms += ms;
}

void end_stall(Way &w)
{
	if (w.paused_until == 0 || w.stalled_ms == 0)
		return;
	w.paused_until -= w.stalled_ms;
	w.stalled_ms = 0;
	if (w.paused_until < 1)
		w.paused_until = 1;  // over: the next pass ends it
}

// The end a way's bytes come from, 0 for the first, and the end they go to.
int sender_of(const Way &w)
{
	return w.direction == '>' ? 0 : 1;
}

int receiver_of(const Way &w)
{
	return 1 - sender_of(w);
}

// A marker, or bytes, that must wait for the receiver's intake are tried again on the
// clock, less often the longer they wait.
void try_later(Way &w)
{
	constexpr long long first_wait_us = 50;
	constexpr long long longest_wait_us = 64000;
	w.retry_wait_us = doubled_wait_us(w.retry_wait_us, first_wait_us, longest_wait_us);
	w.retry_us = monotonic_us() + w.retry_wait_us;
}

bool retry_due(const Way &w)
{
	return w.retry_us == 0 || monotonic_us() >= w.retry_us;
}

// Where byte `at` of the chunk began on the wire: under --pace, its wire time;
// without, the relay's delivering it is its sending.
double wire_us(const Way &w, size_t at)
{
	return w.pace.on ? w.pace.start_us + static_cast<double>(at) * w.pace.byte_us : static_cast<double>(monotonic_us());
}

// A character's time at the settings the end's client set, 9600 baud if none.
double char_us_of(const End &end)
{
	Settings s{};
	return pace_byte_us(end_settings(end, s) ? s : Settings{});
}

// What the way's sender sent, for the capture: bytes of its chunk from w.at on.
void capture_sent(const Way &w, const char *bytes, size_t n)
{
	if (!capturing())
		return;
	const double spacing_us = w.pace.on ? w.pace.byte_us : 0;
	const double char_us = w.pace.on ? w.pace.byte_us : char_us_of(*w.from);
	const double next_us = w.pace.on && w.left > n ? wire_us(w, w.at + n) : 0;
	capture_bytes(sender_of(w), bytes, n, {wire_us(w, w.at), spacing_us, char_us, next_us});
}

void went(Way &w, size_t n)
{
	w.at += n;
	w.left -= n;
	if (w.left == 0 && w.pace.on)
		pace_done(w);
}

// Where the next byte in error is before `due`, else due.
size_t next_error(const Way &w, size_t due)
{
	for (size_t k = w.at; w.errors_left > 0 && k < due; ++k)
		if (w.errors[k] != 0)
			return k;
	return due;
}

// The byte in error at w.at is the receiving end's to deliver, in its place, or goes
// on as data; false: not yet. An end that is full is waited on as for data.
bool put_error(Way &w, Lines &lines)
{
	const auto error = static_cast<LineError>(w.errors[w.at] - 1);
	errno = 0;
	const auto byte = static_cast<unsigned char>(w.chunk[w.at]);
	const Taken taken = end_put_error(*w.to, receiver_of(w), byte, error);
	if (taken == Taken::not_yet) {
		w.full = errno == EAGAIN;
		if (!w.full)
			try_later(w);
		return false;
	}
	w.retry_us = w.retry_wait_us = 0;
	if (taken != Taken::as_data) {
		lines_count_error(lines, receiver_of(w), error);
		capture_bad_byte(sender_of(w), error == LineError::parity, byte, wire_us(w, w.at));
	}
	w.errors[w.at] = 0;
	--w.errors_left;
	if (taken == Taken::as_error) {
		lines_count_bytes(lines, receiver_of(w), 0, 1);
		went(w, 1);
	}
	return true;
}

// With --pace and overrun asked for, what the receiving end has no room for is lost,
// as a UART's receiver loses it; traced once the end takes bytes again, or at the
// chunk's end.
void overrun(Way &w, Lines &lines, size_t until)
{
	for (size_t k = w.at; k < until; ++k)
		w.errors_left -= w.errors[k] != 0 ? 1 : 0;
	w.overrun += until - w.at;
	lines_count_overrun(lines, receiver_of(w), until - w.at);
	went(w, until - w.at);
}

void trace_overrun(Way &w)
{
	if (w.overrun == 0)
		return;
	trace_event("%s end overran: %zu bytes lost", end_name(receiver_of(w)), w.overrun);
	capture_overrun(receiver_of(w), w.overrun);
	w.overrun = 0;
}

// A receiver whose RTS holds off a sender that heeds its CTS loses nothing: the
// relay's chunk is what is in flight, and it waits.
bool overruns(const Way &w, const Lines &lines)
{
	return w.pace.on && faults_on() && faults_overrun(sender_of(w)) && !lines_held_off(lines, *w.to, *w.from);
}

// Writes what is pending until it is out or the end is full; a full end keeps it
// for as long as it takes, holding up nothing else. A hung-up end keeps it too.
// A UART under IXON stops sending at XOFF, within what is on the wire already, and
// goes on at XON (at any byte with IXANY): the paced way from the receiving end does
// as its transmitter would.
void heed_flow_control(Way &w, const char *bytes, size_t n)
{
	Way &sender = *w.back;
	// The end's settings are asked only when a byte could change anything.
	if (!w.pace.on || n == 0 ||
	    (!sender.xoffed && memchr(bytes, xoff, n) == nullptr && memchr(bytes, xon, n) == nullptr))
		return;
	Settings s{};
	if (!end_settings(*w.to, s) || !s.ixon)
		return;
	for (size_t k = 0; k < n; ++k) {
		const bool was = sender.xoffed;
		if (bytes[k] == xoff)
			sender.xoffed = true;
		else if (bytes[k] == xon || s.ixany)
			sender.xoffed = false;
		if (was && !sender.xoffed)
			pace_resume(sender);
	}
}

// A UART's receiver under IXOFF sends XOFF when it nears full and XON when it has
// room again, each ahead of what its own transmitter has queued.
bool send_flow_char(Way &w, Lines &lines, char c)
{
	if (end_write(*w.from, &c, 1) != 1)
		return false;
	trace_chunk(w.back->direction, &c, 1);
	if (capturing())
		capture_bytes(receiver_of(w), &c, 1, {static_cast<double>(monotonic_us()), 0, char_us_of(*w.to), 0});
	lines_count_bytes(lines, receiver_of(w), 1, 0);
	lines_count_bytes(lines, sender_of(w), 0, 1);
	heed_flow_control(*w.back, &c, 1);
	return true;
}

// True when the sender heeds the XOFF: what the receiver has no room for waits.
bool throttle_sender(Way &w, Lines &lines)
{
	Settings s{};
	if (!w.throttling && w.pace.on && end_settings(*w.to, s) && s.ixoff)
		w.throttling = send_flow_char(w, lines, xoff);
	return w.xoffed;
}

void unthrottle_sender(Way &w, Lines &lines)
{
	w.throttling = !send_flow_char(w, lines, xon);
}

// Gives the receiving end the bytes up to `upto`; false when the way must wait.
bool give(Way &w, Lines &lines, size_t upto)
{
	const ssize_t bw = end_write(*w.to, w.chunk + w.at, upto - w.at);
	if (bw < 0 && errno == ENOSPC && overruns(w, lines)) {
		overrun(w, lines, upto);
		return true;
	}
	if (bw < 0 && (errno == EBUSY || errno == ENOSPC)) {
		try_later(w);
		return false;
	}
	if (bw > 0) {
		w.retry_us = w.retry_wait_us = 0;
		trace_overrun(w);
		trace_chunk(w.direction, w.chunk + w.at, static_cast<size_t>(bw));
		capture_sent(w, w.chunk + w.at, static_cast<size_t>(bw));
		lines_count_bytes(lines, receiver_of(w), 0, static_cast<size_t>(bw));
		heed_flow_control(w, w.chunk + w.at, static_cast<size_t>(bw));
		went(w, static_cast<size_t>(bw));
		return true;
	}
	w.full = bw < 0 && errno == EAGAIN;
	if (w.full && throttle_sender(w, lines))
		return false;
	if (w.full && overruns(w, lines)) {
		overrun(w, lines, upto);
		return true;
	}
	if (w.full || (bw < 0 && errno == EIO && end_recover(*w.to)))
		return false;
	fprintf(stderr, "Write error, br=%d bw=%d\n", static_cast<int>(w.left), static_cast<int>(bw));
	trace_event("%c paused after a write error: %d bytes lost", w.direction, static_cast<int>(w.left));
	w.left = 0;
	w.errors_left = 0;
	pause_way(w, error_pause_ms, true);
	return false;
}

void write_pending(Way &w, Lines &lines)
{
	if (w.pace.on)
		pace_follow_speed(w);
	const size_t due = pace_due(w);
	w.full = false;
	if (!retry_due(w))
		return;
	while (w.at < due) {
		const size_t upto = next_error(w, due);
		if (upto == w.at) {
			if (put_error(w, lines))
				continue;
			if (!(w.full && overruns(w, lines)))
				return;
			overrun(w, lines, w.at + 1);
			continue;
		}
		if (!give(w, lines, upto))
			return;
	}
	if (w.left == 0)
		trace_overrun(w);
}

void copydata(Way &w, End ends[2], const Watch &watch, Lines &lines)
{
	const size_t most = w.break_counted && w.break_behind < chunk_size ? w.break_behind : chunk_size;
	const ssize_t br = end_read(*w.from, w.chunk, most);
	if (br < 0 && errno != EIO && errno != EAGAIN) {
		warn_call("read");
		w.failed = true;
		return;
	}
	if (br < 0 && errno == EIO && end_recover(*w.from))
		return;
	if (br < 0 && errno == EAGAIN)
		return;  // nothing for the other end: a network end's own commands, say
	if (br <= 0) {
		pause_way(w, idle_pause_ms, false);
		return;
	}
	if (watch.lines)
		look_at_line(ends, w.from == &ends[0] ? 0 : 1, watch.warn_speeds);
	lines_heard(lines, ends, sender_of(w));
	lines_count_bytes(lines, sender_of(w), static_cast<size_t>(br), 0);
	w.break_behind -= w.break_counted ? static_cast<size_t>(br) : 0;
	w.at = 0;
	const long long held_ms = faults_on() ? faults_hold_ms(sender_of(w), static_cast<size_t>(br)) : 0;
	// Faults on the line stand in for what a real port received in error.
	w.left = faults_on() ? faults_apply(sender_of(w), w.chunk, w.errors, w.errors_left, static_cast<size_t>(br))
			     : static_cast<size_t>(br);
	if (!faults_on())
		w.errors_left = end_take_errors(*w.from, w.errors, w.left);
	const int lost = end_take_overruns(*w.from);
	if (lost > 0) {
		lines_count_overrun(lines, receiver_of(w), static_cast<size_t>(lost));
		capture_overrun(receiver_of(w), static_cast<size_t>(lost));
	}
	if (w.left == 0)
		return;  // every byte lost on the line
	if (w.pace.on)
		pace_chunk(w, w.from->seen, w.left);
	if (held_ms > 0)
		pause_way(w, static_cast<int>(held_ms), false);  // its wire time starts when it goes
	else
		write_pending(w, lines);
}

// What the sender queued during the pause after a failed write goes with the chunk.
void end_pause(Way &w)
{
	if (w.drain_after_pause)
		while (end_read(*w.from, w.chunk, chunk_size) > 0) {
		}
	w.paused_until = 0;
	w.stalled_ms = 0;
	pace_resume(w);
}

// The highest descriptor waited on this pass: the kernel looks at no more.
int highest_waited = -1;

// An end with nothing to wait on (a network end with no connection) is -1.
void wait_on(int fd, fd_set &set)
{
	if (fd < 0 || fd >= FD_SETSIZE)
		return;
	FD_SET(fd, &set);
	if (fd > highest_waited)
		highest_waited = fd;
}

bool ready(int fd, const fd_set &set)
{
	return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &set);
}

// A way waits for input only with nothing pending, and for room only with something,
// unless it loses what finds no room.
void add_waits(const Way &w, const Lines &lines, fd_set &readable, fd_set &writable)
{
	if ((w.stopped && w.full) || w.throttling)
		wait_on(end_write_fd(*w.to), writable);  // to lift the receiver's throttle
	if (w.paused_until != 0 || w.stopped || (w.xoffed && w.left > 0))
		return;
	if (w.left == 0 && w.breaks > 0 && w.retry_us == 0)
		wait_on(end_write_fd(*w.to), writable);
	if (w.left == 0)
		wait_on(end_read_fd(*w.from), readable);
	else if (pace_due(w) > w.at && w.retry_us == 0 && !overruns(w, lines))
		wait_on(end_write_fd(*w.to), writable);
}

// A paced way with nothing due waits on the clock, not on its end; nor on one that
// has nothing to wait on.
bool waits_for_wire(const Way &w, const fd_set &writable)
{
	return w.paused_until == 0 && !w.stopped && !w.xoffed && w.left > 0 && w.pace.on && end_write_fd(*w.to) >= 0 &&
	       !ready(end_write_fd(*w.to), writable);
}

// A break owed to the far end of w, delivered as that end's kind delivers one.
// False: not placed yet.
bool mark_break(Way &w)
{
	const long long ms = w.break_hold_ms > 0 ? w.break_hold_ms : w.break_lasts_ms > 0 ? w.break_lasts_ms : usual_break_ms;
	if (!end_put_break(*w.to, receiver_of(w), ms))
		return false;
	--w.breaks;
	w.break_lasts_ms = 0;
	return true;
}

void place_break(Way &w, Lines &lines)
{
	if (!retry_due(w))
		return;
	if (mark_break(w)) {
		lines_break_placed(lines, sender_of(w));
		capture_break(sender_of(w));
		w.break_counted = false;
		if (w.break_hold_ms > 0)
			stall_way(w, w.break_hold_ms);  // the line is held at the break
		w.break_hold_ms = 0;
		if (w.breaks == 0)
			end_release_output(*w.from);
		w.retry_us = w.retry_wait_us = 0;
		return;
	}
	try_later(w);
}

void serve(Way &w, End ends[2], const Watch &watch, Lines &lines, const fd_set &readable, const fd_set &writable)
{
	if (w.throttling && ready(end_write_fd(*w.to), writable))
		unthrottle_sender(w, lines);
	if (w.stopped || (w.xoffed && w.left > 0))
		return;
	if (w.paused_until != 0) {
		if (monotonic_ms() < w.paused_until)
			return;
		end_pause(w);
	} else if (w.left == 0 && w.breaks > 0 && (w.break_counted ? w.break_behind == 0 : !readable_now(end_fd(*w.from)))) {
		place_break(w, lines);
	} else if (w.left == 0 && ready(end_read_fd(*w.from), readable)) {
		copydata(w, ends, watch, lines);
	} else if (w.left > 0 && (ready(end_write_fd(*w.to), writable) || (w.pace.on && end_write_fd(*w.to) >= 0) ||
				  w.retry_us != 0)) {
		write_pending(w, lines);
	}
}

// Null when nothing is due: the wait then has no time limit. A running search
// only looks in between waits that return at once.
const struct timespec *until_due(const Way ways[2], const Watch &watch, const Lines &lines,
				 const fd_set &writable, struct timespec &limit)
{
	if (watch.search.running) {
		limit = {};
		return &limit;
	}
	long long first = earliest(earliest(lines_next_us(lines), locks_next_us(watch)), capture_due_us());
	first = earliest(first, faults_on() ? faults_unplug_next_us() : 0);
	for (int i = 0; i < 2; ++i) {
		const Way &w = ways[i];
		first = earliest(first, end_due_us(*w.from));
		// A receiver that took none of what was due is tried again on the retry's clock.
		const long long due = w.paused_until != 0			       ? w.paused_until * 1000
				      : waits_for_wire(w, writable) && w.retry_us == 0 ? pace_next_us(w)
										       : 0;
		first = earliest(earliest(first, due), w.retry_us);
		const auto wire_free = static_cast<long long>(w.pace.wire_free_us) + 1;
		if (lines_draining(lines, i) && w.left == 0 && wire_free > monotonic_us())
			first = earliest(first, wire_free);
	}
	if (first == 0)
		return nullptr;
	// Ints keep libgcc's 64-bit division out of the i686 build; no wait is that long.
	const long long left = first - monotonic_us();
	const int us = left <= 0 ? 0 : left > 1000000000 ? 1000000000 : static_cast<int>(left);
	limit.tv_sec = us / 1000000;
	limit.tv_nsec = static_cast<long>(us % 1000000) * 1000;
	return &limit;
}

// Waits until an end, the watch, the trace or the clock has something for the relay;
// false if the wait failed.
bool wait_for_work(const Way ways[2], const Watch &watch, const Lines &lines, const Command &command,
		   const sigset_t *signals, fd_set &readable, fd_set &writable)
{
	FD_ZERO(&readable);
	FD_ZERO(&writable);
	highest_waited = -1;
	for (int i = 0; i < 2; ++i) {
		add_waits(ways[i], lines, readable, writable);
		const End &end = *ways[i].from;
		wait_on(end_call_fd(end), readable);
		wait_on(end_call_fd(end), writable);
		wait_on(end_owed_fd(end), writable);
	}
	for (const int fd : {watch.notify, watch.exits[0], watch.exits[1], lines.listener, command.pid > 0 ? command.pidfd : -1, control_listener(),
			     control_reader()})
		wait_on(fd, readable);
	for (const Attached &a : lines.attached)
		wait_on(a.listener, readable);
	wait_on(control_writer(), writable);
	wait_on(trace_waiting(), writable);
	wait_on(capture_waiting(), writable);
	struct timespec limit {};
	const struct timespec *until = until_due(ways, watch, lines, writable, limit);
	return pselect(highest_waited + 1, &readable, &writable, nullptr, until, signals) != -1;
}

// A signal is passed on to the command; without one it ends the relay, once the
// trace is out. False if the wait failed otherwise.
bool take_ending_signal(const Command &command)
{
	if (errno != EINTR)
		return false;
	bool from_terminal = false;
	const int signal = take_signal(from_terminal);
	if (signal != 0 && command.pid > 0) {
		trace_event("signal %d passed on", signal);
		pass_on(command, signal, from_terminal);
	} else if (signal != 0) {
		trace_event("ended by signal %d", signal);
		capture_finish();
		trace_flush();
		control_close();
		die_of(signal);
	}
	return true;
}

// Opens and closes first: a client's open comes before its bytes and its requests.
void note_ends(Watch &watch, Lines &lines, End ends[2])
{
	if (watch.notify < 0 || !readable_now(watch.notify))
		return;
	const int cued = note_events(watch, ends);
	for (int i = 0; i < 2; ++i)
		if ((cued & 1 << i) != 0)
			lines_cue(lines, ends, i);
}

// A request is answered only once the opens told before it are noted, its
// caller's among them.
void serve_a_line_request(Watch &watch, Lines &lines, End ends[2], Way ways[2], int listener)
{
	struct seccomp_notif n {};
	if (!lines_take_request(lines, listener, n))
		return;
	note_ends(watch, lines, ends);
	lines_answer(lines, ends, ways, n);
}

// A drain's end has its last byte on the wire once nothing waits in the relay or
// before it and the wire time of what went is over, or a real port has sent it.
// Unpaced, to a pseudo-terminal, the relay's taking a byte is its sending: a flush
// after the drain then finds nothing to drop.
bool on_the_wire(const Way &w)
{
	const bool taken = !readable_now(end_fd(*w.from));
	if (!w.pace.on && !end_tells_sent_out(*w.to))
		return taken;
	return taken && w.left == 0 && (!w.pace.on || static_cast<double>(monotonic_us()) >= w.pace.wire_free_us) &&
	       end_sent_out(*w.to);
}

// What the lines make of the ways: a sender's CTS stops or starts its way, a full
// receiver drops its RTS, and an end whose bytes are out ends its drains.
void wire_the_ways(Way ways[2], End ends[2], Lines &lines)
{
	for (int i = 0; i < 2; ++i) {
		struct pollfd room {end_fd(*ways[i].to), POLLOUT, 0};
		if (ways[i].full && poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0)
			ways[i].full = false;
		lines_set_full(lines, ends, 1 - i, ways[i].full);
		if (lines_draining(lines, i) && on_the_wire(ways[i]))
			lines_drained(lines, i);
	}
	for (int i = 0; i < 2; ++i) {
		const bool stopped = !lines_clear_to_send(lines, ends, i);
		if (ways[i].stopped && !stopped)
			pace_resume(ways[i]);
		ways[i].stopped = stopped;
	}
}

// A connection made or lost is an open or close of the end, wherever it happened.
void cue_if_opened_or_closed(Lines &lines, End ends[2], int i, bool was_open)
{
	if ((end_fd(ends[i]) >= 0) != was_open)
		lines_cue(lines, ends, i);
}

// Calls to a network end come or go through, and its calls again fall due; a
// connection made or lost is an open or close of the end.
void serve_calls(End ends[2], Lines &lines, const fd_set &readable, const fd_set &writable)
{
	for (int i = 0; i < 2; ++i) {
		End &end = ends[i];
		const bool was_open = end_fd(end) >= 0;
		end_on_due(end);
		const int call = end_call_fd(end);
		if (ready(call, readable) || ready(call, writable) || ready(end_owed_fd(end), writable))
			end_answer_call(end);
		cue_if_opened_or_closed(lines, ends, i, was_open);
	}
}

// What a network end's far side did to its lines and breaks since the last pass,
// and whether it purged what waits for it.
void serve_far_lines(Way ways[2], End ends[2], Lines &lines)
{
	bool far = false;
	for (int i = 0; i < 2; ++i) {
		if (!end_has_far_side(ends[i]))
			continue;
		far = true;
		const int breaks = end_take_breaks(ends[i]);
		if (breaks > 0 && ways[i].breaks == 0) {
			ways[i].break_counted = true;  // after what was read before it, and no more
			ways[i].break_behind = 0;
		}
		ways[i].breaks += breaks;
		if (end_take_purge(ends[i]))
			way_purge(ways[1 - i]);
	}
	if (far)
		lines_tell(lines, ends);
}

// Commands on the control socket; a stall holds its way, losing nothing, and a
// break goes after the bytes its end sent before it.
// A break on demand goes after what its end sent before the command, not what it
// sends once answered: the answer goes after this.
void take_control_breaks(Way &w)
{
	long long hold_ms = 0;
	const int breaks = control_take_breaks(sender_of(w), hold_ms);
	if (breaks == 0)
		return;
	if (w.breaks == 0) {
		const int queued = end_queued(*w.from);
		w.break_behind = queued > 0 ? static_cast<size_t>(queued) : 0;
		w.break_counted = true;
	}
	w.breaks += breaks;
	w.break_hold_ms += hold_ms;
	trace_event("%s end sends a break of %lld ms", end_name(sender_of(w)), hold_ms);
}

void serve_control(Way ways[2], End ends[2], Lines &lines, const fd_set &readable, const fd_set &writable)
{
	if (control_listener() < 0)
		return;
	const int client = control_reader() >= 0 ? control_reader() : control_writer();
	control_serve(ready(control_listener(), readable), ready(client, readable), ready(client, writable));
	int listener = -1;
	int conn = -1;
	pid_t attacher = 0;
	if (control_take_attach(listener, conn, attacher))
		lines_attach(lines, ends, listener, conn, attacher);
	const bool unstall = control_take_unstall();
	for (int i = 0; i < 2; ++i) {
		if (unstall)
			end_stall(ways[i]);
		take_control_breaks(ways[i]);
		int on = 0;
		int off = 0;
		if (control_take_lines(i, on, off))
			lines_force(lines, ends, i, on, off);
		const long long unplug_ms = control_take_unplug(i);
		if (unplug_ms > 0)
			end_unplug(ends[i], unplug_ms);
		const long long ms = control_take_stall(i);
		if (ms <= 0)
			continue;
		stall_way(ways[i], ms);
		trace_event("%s end stalled for %lld ms", end_name(i), ms);
	}
	control_send_answers();
}

// A device gone takes the other end with it, as a pulled adapter takes its
// link: hung up until the device is back.
void follow_presence(End ends[2])
{
	static bool away[2];
	for (int i = 0; i < 2; ++i) {
		if (end_present(ends[i]) != away[i])
			continue;
		away[i] = !away[i];
		if (away[i])
			end_unplug(ends[1 - i], 0);
		else
			end_plug_in(ends[1 - i]);
	}
}

// Opens and closes, what fell due, the bytes of each way, a line request and a slice
// of the look for lock holders, in that order.
void serve_a_pass(Way ways[2], End ends[2], Watch &watch, Lines &lines, const fd_set &readable,
		  const fd_set &writable)
{
	ends_new_pass();
	serve_control(ways, ends, lines, readable, writable);
	for (int w = 0; w < 2 && faults_on(); ++w) {
		const long long unplug_ms = faults_unplug_due(w);
		if (unplug_ms > 0)
			end_unplug(*ways[w].to, unplug_ms);
	}
	if (watch.notify >= 0 && FD_ISSET(watch.notify, &readable))
		note_ends(watch, lines, ends);
	serve_calls(ends, lines, readable, writable);
	lines_due(lines, ends);
	locks_due(watch, ends);
	for (int i = 0; i < 2; ++i)
		if (watch.exits[i] >= 0 && FD_ISSET(watch.exits[i], &readable))
			locks_unseen_ended(watch, ends, i);
	const bool open_before[2] = {end_fd(ends[0]) >= 0, end_fd(ends[1]) >= 0};
	for (int i = 0; i < 2; ++i)
		serve(ways[i], ends, watch, lines, readable, writable);
	for (int i = 0; i < 2; ++i)
		cue_if_opened_or_closed(lines, ends, i, open_before[i]);  // a connection lost on a read or a write
	follow_presence(ends);
	if (lines.listener >= 0 && FD_ISSET(lines.listener, &readable))
		serve_a_line_request(watch, lines, ends, ways, lines.listener);
	for (const Attached &a : lines.attached)
		if (a.listener >= 0 && FD_ISSET(a.listener, &readable))
			serve_a_line_request(watch, lines, ends, ways, a.listener);
	serve_far_lines(ways, ends, lines);
	if (lines_served(lines))
		wire_the_ways(ways, ends, lines);
	for (int i = 0; i < 2; ++i)
		if (lines_take_hang_up(lines, i)) {
			trace_event("%s end hung up: its carrier dropped, and its client watches it (-clocal)", end_name(i));
			end_unplug(ends[i], 1);
		}
	if (watch.search.running)
		locks_slice(watch, ends);
}

// Notes the end of the command's first process in `ended`; true once no process
// remains under the filter either, whose line requests are served until then.
bool all_done(const Command &running, const Lines &lines, const fd_set &readable, int &ended)
{
	if (running.pid > 0 && FD_ISSET(running.pidfd, &readable)) {
		ended = command_status(running);
		trace_event("command ended: status %d", ended);
	}
	return ended >= 0 && !lines_in_use(lines);
}

// Frames whose silence is over are closed, and the records written when due: a
// paced way that holds its sender's next byte, due within the frame, keeps it open.
void serve_capture(const Way ways[2], const fd_set &writable)
{
	if (!capturing())
		return;
	double next_us[2] = {0, 0};
	for (int i = 0; i < 2; ++i) {
		const Way &w = ways[i];
		const bool goes_on = w.pace.on && w.left > 0 && !w.stopped && !w.xoffed && w.paused_until == 0;
		next_us[sender_of(w)] = goes_on ? wire_us(w, w.at) : 0;
	}
	capture_due(next_us);
	capture_write_due(capture_waiting() >= 0 && FD_ISSET(capture_waiting(), &writable));
}

// Every failure that ends the relay: the trace is written out and a running
// command stopped, so that nothing outlives the relay unseen.
int fail(const Command &running, int ended)
{
	trace_event("relay failed");
	capture_finish();
	trace_flush();
	if (ended < 0)
		stop_command(running);
	return 1;
}

} // namespace

// The first end is served first in every pass. Returns the command's status once it
// ended, or 1 after a failure.
int relay(End ends[2], Watch &watch, Lines &lines, const Options &opts, const Command &command)
{
	Way ways[2] = {};
	ways[0].pace.on = ways[1].pace.on = opts.pace;
	ways[0].from = ways[1].to = &ends[0];
	ways[1].from = ways[0].to = &ends[1];
	ways[0].direction = '>';
	ways[1].direction = '<';
	ways[0].back = &ways[1];
	ways[1].back = &ways[0];
	const sigset_t *signals = held_signals_mask();
	int ended = -1;  // the command's status, once its first process is gone
	for (int i = 0; i < 2; ++i)
		if (end_fd(ends[i]) >= 0 && end_node(ends[i]) == nullptr)
			lines_cue(lines, ends, i);  // a call that got through at start is an open
	for (;;) {
		fd_set readable;
		fd_set writable;
		const Command running = ended < 0 ? command : Command{};
		if (!wait_for_work(ways, watch, lines, running, signals, readable, writable)) {
			if (take_ending_signal(running))
				continue;
			warn_call("select");
			return fail(command, ended);
		}
		const bool trace_writable = trace_waiting() >= 0 && FD_ISSET(trace_waiting(), &writable);
		serve_a_pass(ways, ends, watch, lines, readable, writable);
		if (ways[0].failed || ways[1].failed)
			return fail(command, ended);
		if (all_done(running, lines, readable, ended)) {
			capture_finish();
			trace_flush();
			return ended;
		}
		serve_capture(ways, writable);
		if (trace_waiting() < 0 || trace_writable)
			trace_flush();
	}
}

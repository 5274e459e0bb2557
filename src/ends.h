// SPDX-License-Identifier: ISC
// An end of the relay, whatever kind it is: what its client set, the table of
// its kind's hooks, and the calls the rest of the relay asks an end through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include "tty.h"

constexpr int path_size = 1024;

// termios2's settings requests (TCSETS2...): the same numbers for 32-bit callers.
constexpr unsigned int set_termios2 = 0x402c542b;
constexpr unsigned int set_termios2_drained = 0x402c542c;
constexpr unsigned int set_termios2_flushed = 0x402c542d;
constexpr int chunk_size = 1024;
constexpr int usual_break_ms = 250;  // tcsendbreak's, as on a real port

struct End;

// What a UART reports of a byte received in error, and what the end made of it:
// a byte its client takes as data, an error delivered as data, or one the end
// delivered itself as its client's settings say.
enum class LineError { parity, frame };
enum class Taken { not_yet, as_data, as_error_data, as_error };

// What the relay, pacing, the trace and the lines ask of an end, whatever kind it
// is: a table of functions per kind, filled by name. The first ten every kind
// has; the rest a kind leaves null where it has nothing to do, and the end_*
// calls below then answer for it.
struct EndKind {
	const char *name;
	const char *(*label)(const End &end);  // what the announce line calls it: a device or a URL
	int (*fd)(const End &end);  // to wait on for bytes and for room
	ssize_t (*read)(End &end, char *bytes, size_t n);
	// EBUSY: none taken now, try on the clock; ENOSPC: likewise, as it is full and
	// no descriptor tells when it has room.
	ssize_t (*write)(End &end, const char *bytes, size_t n);
	int (*queued)(const End &end);  // bytes its client sent that wait to be read
	bool (*settings)(const End &end, Settings &s);  // what its client set; false if unknown
	// A break from end 1 - receiver, delivered in its place, that holds the line
	// `ms`; false: not yet.
	bool (*put_break)(End &end, int receiver, long long ms);
	// A byte received in error, likewise, unless it goes as data.
	Taken (*put_error)(End &end, int receiver, unsigned char byte, LineError error);
	bool (*has_client)(End &end);
	const char *(*node)(const End &end) = nullptr;  // the device its clients open, linked and watched; null: none
	dev_t (*device)(const End &end) = nullptr;      // that device's number
	bool (*hold)(End &end) = nullptr;  // once both ends are made; false after saying why not
	bool (*recover)(End &end) = nullptr;  // after EIO: true if it was hung up and is whole again; null: never
	int (*read_fd)(const End &end) = nullptr;  // to wait on for bytes, when not fd: -1 while it takes none
	int (*write_fd)(const End &end) = nullptr;  // to wait on for room, when not fd: -1 while it takes none
	int (*owed_fd)(const End &end) = nullptr;  // to wait on for room for what it owes its peer; -1: nothing
	int (*call_fd)(const End &end) = nullptr;  // readable or writable once a call comes or goes through; -1: none
	void (*answer_call)(End &end) = nullptr;
	long long (*due_us)(const End &end) = nullptr;  // when on_due has work, in monotonic us; 0: never
	void (*on_due)(End &end) = nullptr;
	int (*lines)(const End &end) = nullptr;  // TIOCM_DTR and TIOCM_RTS its far side set; null: its client's requests say
	int (*far_inputs)(const End &end) = nullptr;  // TIOCM_DSR, CD, CTS and RI a far port sees, for the other end; null: from lines
	void (*tell_lines)(const End &end, int inputs) = nullptr;  // what the other end drives, as it sees it
	int (*take_breaks)(End &end) = nullptr;  // breaks its far side sent since last asked
	// Which of the n bytes it last read came in error, each LineError + 1, else 0;
	// how many did.
	int (*take_errors)(End &end, unsigned char *errors, size_t n) = nullptr;
	int (*take_overruns)(End &end) = nullptr;  // bytes its port lost to overruns since last asked
	bool (*take_purge)(End &end) = nullptr;  // whether its far side purged what waits for it, since last asked
	void (*take_settings)(End &end, const Settings &other) = nullptr;  // what the other end's client set
	void (*unplug)(End &end, long long ms) = nullptr;  // hung up as a pulled adapter, back after ms; 0: when plugged in
	void (*plug_in)(End &end) = nullptr;
	bool (*present)(const End &end) = nullptr;  // whether what is at the end is there; null: always
	void (*flush)(End &end, int queue) = nullptr;  // the other end's client's TCIFLUSH or TCOFLUSH, on a real port
	// Whether what it was given has left its port, else when to ask again is its
	// own due; null: on being given.
	bool (*sent_out)(End &end) = nullptr;
};

constexpr int holders_size = 8;
constexpr int unseen_size = 64;

// An end: its kind, which holds the kind's own state for it, and what the line
// model last saw its client set.
struct End {
	const EndKind *kind;
	int index;  // 0: the first end, 1: the second
	Settings seen;  // as last looked at, when lines are looked at
};

inline int end_fd(const End &end)
{
	return end.kind->fd(end);
}

inline int end_read_fd(const End &end)
{
	return end.kind->read_fd != nullptr ? end.kind->read_fd(end) : end.kind->fd(end);
}

inline int end_write_fd(const End &end)
{
	return end.kind->write_fd != nullptr ? end.kind->write_fd(end) : end.kind->fd(end);
}

inline int end_owed_fd(const End &end)
{
	return end.kind->owed_fd != nullptr ? end.kind->owed_fd(end) : -1;
}

inline ssize_t end_read(End &end, char *bytes, size_t n)
{
	return end.kind->read(end, bytes, n);
}

inline ssize_t end_write(End &end, const char *bytes, size_t n)
{
	return end.kind->write(end, bytes, n);
}

inline bool end_recover(End &end)
{
	return end.kind->recover != nullptr && end.kind->recover(end);
}

inline int end_call_fd(const End &end)
{
	return end.kind->call_fd != nullptr ? end.kind->call_fd(end) : -1;
}

inline void end_answer_call(End &end)
{
	if (end.kind->answer_call != nullptr)
		end.kind->answer_call(end);
}

inline long long end_due_us(const End &end)
{
	return end.kind->due_us != nullptr ? end.kind->due_us(end) : 0;
}

inline void end_on_due(End &end)
{
	if (end.kind->on_due != nullptr)
		end.kind->on_due(end);
}

inline bool end_takes_flushes(const End &end)
{
	return end.kind->flush != nullptr;
}

inline void end_flush(End &end, int queue)
{
	if (end.kind->flush != nullptr)
		end.kind->flush(end, queue);
}

inline int end_take_errors(End &end, unsigned char *errors, size_t n)
{
	return end.kind->take_errors != nullptr ? end.kind->take_errors(end, errors, n) : 0;
}

inline int end_take_overruns(End &end)
{
	return end.kind->take_overruns != nullptr ? end.kind->take_overruns(end) : 0;
}

inline bool end_tells_sent_out(const End &end)
{
	return end.kind->sent_out != nullptr;
}

inline bool end_sent_out(End &end)
{
	return !end_tells_sent_out(end) || end.kind->sent_out(end);
}

inline int end_far_lines(const End &end)
{
	return end.kind->lines != nullptr ? end.kind->lines(end) : -1;
}

inline int end_far_inputs(const End &end)
{
	return end.kind->far_inputs != nullptr ? end.kind->far_inputs(end) : -1;
}

inline void end_tell_lines(const End &end, int inputs)
{
	if (end.kind->tell_lines != nullptr)
		end.kind->tell_lines(end, inputs);
}

// Whether a far side across the network drives the end's lines and breaks.
inline bool end_has_far_side(const End &end)
{
	return end.kind->take_breaks != nullptr;
}

inline int end_take_breaks(End &end)
{
	return end.kind->take_breaks != nullptr ? end.kind->take_breaks(end) : 0;
}

inline void end_unplug(End &end, long long ms)
{
	if (end.kind->unplug != nullptr)
		end.kind->unplug(end, ms);
}

inline void end_plug_in(End &end)
{
	if (end.kind->plug_in != nullptr)
		end.kind->plug_in(end);
}

inline bool end_present(const End &end)
{
	return end.kind->present == nullptr || end.kind->present(end);
}

inline bool end_take_purge(End &end)
{
	return end.kind->take_purge != nullptr && end.kind->take_purge(end);
}

inline void end_take_settings(End &end, const Settings &other)
{
	if (end.kind->take_settings != nullptr)
		end.kind->take_settings(end, other);
}

inline bool end_put_break(End &end, int receiver, long long ms)
{
	return end.kind->put_break(end, receiver, ms);
}

inline Taken end_put_error(End &end, int receiver, unsigned char byte, LineError error)
{
	return end.kind->put_error(end, receiver, byte, error);
}

inline bool end_has_client(End &end)
{
	return end.kind->has_client(end);
}

inline int end_queued(const End &end)
{
	return end.kind->queued(end);
}

inline bool end_settings(const End &end, Settings &s)
{
	return end.kind->settings(end, s);
}

inline const char *end_label(const End &end)
{
	return end.kind->label(end);
}

inline const char *end_node(const End &end)
{
	return end.kind->node != nullptr ? end.kind->node(end) : nullptr;
}

// -1: none.
inline dev_t end_device(const End &end)
{
	return end.kind->device != nullptr ? end.kind->device(end) : static_cast<dev_t>(-1);
}

inline bool end_hold(End &end)
{
	return end.kind->hold == nullptr || end.kind->hold(end);
}

enum class Count { alone, held, lost };
bool pty_end_open(End &end, int index);
void end_flush_input(const End &end);
void end_ask_frame(End &end, unsigned int cflag);  // from its client's settings request
void end_hold_output(End &end);
void end_release_output(End &end);
bool end_watch(End &end, int notify, uint32_t events);
bool end_watched_as(const End &end, int watch);
int end_held_fd(const End &end);
bool end_output_held(const End &end);
bool end_locked(const End &end);
bool rehold_if_hung_up(End &end);
Count end_count(End &end);
void end_learn_peer_opens(End &end, int notify);
bool end_own_event(End &end, uint32_t mask);
void end_forget_own_events(End &end);
void end_set_holders(End &end, const pid_t *pids, int n);
int end_holders(const End &end, const pid_t **pids);

void ends_new_pass();

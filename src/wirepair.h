// SPDX-License-Identifier: ISC
// What the parts of the relay share: the two ends, the two ways between them,
// and the watch that lifts the locks departed clients leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>
#include <linux/seccomp.h>
#include <linux/serial.h>
#include <poll.h>
#include <termios.h>

#include "clock.h"
#include "trace.h"

constexpr int path_size = 1024;

// termios2's settings requests (TCSETS2...): the same numbers for 32-bit callers.
constexpr unsigned int set_termios2 = 0x402c542b;
constexpr unsigned int set_termios2_drained = 0x402c542c;
constexpr unsigned int set_termios2_flushed = 0x402c542d;
constexpr int chunk_size = 1024;
constexpr int usual_break_ms = 250;  // tcsendbreak's, as on a real port

// What the client of an end set on it, as far as a cable would show it.
struct Settings {
	speed_t speed;  // output speed in baud, a custom one too; 0 unknown
	int data_bits;
	char parity;    // 'N', 'O', 'E', 'M' or 'S'
	int stop_bits;
	bool hung_up;   // B0
	bool rtscts;
	bool ixon;
	bool ixany;   // with ixon: any byte starts its output again
	bool ixoff;
	bool locked;
	bool watches_carrier;  // CLOCAL off: a carrier lost hangs it up
	// The data bits and parity its client asked, where a pseudo-terminal forgot
	// them; 0: as those above. A real port at the other end takes these.
	int data_bits_asked;
	char parity_asked;
};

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
	ssize_t (*write)(End &end, const char *bytes, size_t n);  // EBUSY: none taken now, try on the clock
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

// A way's wire: when its chunk's bytes are due, with --pace.
struct Pace {
	bool on;
	double start_us;      // when the chunk's first byte began on the wire
	double byte_us;       // one byte's wire time at the sender's settings
	double wire_free_us;  // when the wire is done with the chunk
	bool queued;          // more bytes waited when the chunk's last went out
	size_t slice;         // bytes in about a millisecond, at least one
};

// One direction: at most one chunk on its way from one end's master to the other's.
struct Way {
	End *from;
	End *to;
	char direction;  // '>' from the first end to the second, '<' back
	char chunk[2 * chunk_size];  // a chunk read, with room for faults to double each byte
	size_t at;    // where the bytes still to be written begin
	size_t left;  // 0: nothing pending, the way waits for input
	long long paused_until;  // monotonic ms; 0 when not paused
	long long stalled_ms;    // of that, what stalls and breaks on demand added
	bool drain_after_pause;
	Pace pace;
	int breaks;  // break conditions owed to the receiving end, after what is pending
	long long break_lasts_ms;  // how long the first of them lasts, as its sender said; 0: unsaid
	long long break_hold_ms;  // how long those asked on demand hold the line once placed
	bool break_counted;  // the first goes after break_behind more bytes of its sender
	size_t break_behind;
	unsigned char errors[2 * chunk_size];  // LineError + 1 of each pending byte received in error; 0: none
	int errors_left;  // such bytes still pending
	size_t overrun;   // bytes of the chunk lost as the receiving end overran, not yet traced
	long long retry_us;  // when to try again to place a marker or give the receiver bytes; 0: at once
	long long retry_wait_us;  // how long the last try waited
	bool full;     // the last write found the receiving end full
	bool stopped;  // its sender's CTS is off: nothing moves
	bool xoffed;   // with --pace, its sender's client has IXON and was sent XOFF: nothing moves
	bool throttling;  // with --pace, its receiver has IXOFF, was full and sent its sender XOFF
	struct Way *back;  // the other way, whose bytes reach this one's sender
	bool failed;   // reading its sender failed: the relay ends
};

// A folder read a buffer at a time (getdents64), so that a look can stop anywhere
// and go on from there, with no memory but its own.
struct Listing {
	int fd;  // -1: none open
	char entries[8192];
	ssize_t length;
	ssize_t at;
};

// A look through /proc for the processes that hold locked ends, a slice per relay pass.
struct Search {
	Listing procs;    // /proc, held from start-up, rewound for each pass; -1: none
	Listing fds;      // the descriptors of the process being looked at, if any
	int spare;        // kept for the search's one descriptor, /dev/null meanwhile
	bool running;
	bool among_old;   // the pass's second part: processes started before the relay
	bool reenter;         // the descriptors of the process looked at must be listed again
	bool wanted[2];   // ends whose holders are looked for
	pid_t looking_at;
	pid_t found[2][holders_size];
	int found_count[2];
	struct stat node[2];  // each wanted end's device node, as the pass began
	unsigned long long born;  // when the relay started, in clock ticks since boot
	pid_t unseen[2][unseen_size];  // processes hidden from the look that could open the end
	int unseen_count[2];  // unseen_size + 1: more than that
};

// The kernel's count of a locked end, asked again while the close that cued it may
// still be on its way, and once the holders are learnt.
struct Ask {
	int made;           // counts that found the end held
	long long due_us;   // when to ask again; 0: not on the clock
	bool after_search;  // asked once the look through /proc is done
	int rechecks;       // of unseen processes that kept the lock
};

// -1 in notify: closes are not watched, and no lock is lifted.
struct Watch {
	int notify;
	Search search;
	Ask asks[2];
	int exits[2];  // readable once one of the end's unseen processes has ended; -1: none watched
	pid_t unseen_pids[2][unseen_size];
	int unseen_fds[2][unseen_size];  // their pidfds, which exits waits on
	int unseen_watched[2];
	bool unseen_told[2];    // the trace has said so
	bool unseen_before[2];  // one ended, and the look that learns the others is under way
	long long lock_look_us[2];  // when to look whether a new client locked the end; 0: not
	bool lines;        // look at each end's settings as its bytes, opens and closes come
	bool warn_speeds;  // and say on standard error when the two speeds differ
};

// A bad line's rates, for one way: each byte dropped, hit by noise, received with a
// framing error, or doubled.
struct FaultRates {
	double drop;
	double flip;
	double dup;
	double delay_ms;   // each chunk held this long before it goes
	double jitter_ms;  // give or take up to this much
	double frame;
	bool overrun;      // with --pace, what the receiving end cannot take is lost
	double carrier_ms;        // the receiving end's DCD drops this long,
	double carrier_every_ms;  // about this often; 0: never
	double unplug_ms;         // the receiving end is unplugged this long,
	double unplug_every_ms;   // about this often; 0: never
};

struct Faults {
	bool on;
	unsigned long long seed;
	FaultRates ways[2];  // 0: the bytes the first end sends
};

// What befalls one byte.
struct FaultHit {
	bool dropped;
	unsigned char flip_mask;  // the bit noise flips; 0: none
	bool doubled;
	bool framed;  // received as a NUL with a framing error
};

// Who a server serves while a client is connected: none other, the newcomer, or
// both, sharing the line.
enum class Clients { refuse, take, share };

// An end the options make: a network end served or called at a URL, or a device.
enum class Made { serve, connect, device };
struct EndOption {
	Made as;
	const char *at;  // the URL or the device's path
};

struct Options {
	const char *trace;  // a file, "-" for standard error, or null
	const char *capture;  // a pcapng file or fifo, or null
	bool pace;
	char **command;     // what to run with the lines served, or null
	// Ends other than pseudo-terminals, in the order given: one is the second
	// end, two are both.
	EndOption made[2];
	int mades;
	bool any_user;      // a server serves local clients of every user
	Clients clients;
	Faults faults;
	bool seeded;        // --seed gave faults.seed
	const char *control;  // --control's socket, or null
	const char *attach;   // --attach's socket, or null
};

// Waits, breaks and drains at once, of all a command's threads; one more gets EBUSY.
constexpr int pending_size = 4096;

// A line request still to be answered: a wait for a line to change (TIOCMIWAIT), a
// break that lasts until due_ms (0: a wait), or a drain until the end's bytes are out.
struct Pending {
	unsigned long long id;  // the kernel's notification id; 0: a free slot
	int listener;           // whose id it is
	int end;
	int mask;        // the lines waited on
	int counts[4];   // the end's changes of CTS, DSR, RI, CD when the wait began
	long long due_ms;
	bool unplaced;   // a break that lasts from its placing, its sender's output not held
	long long lasts_ms;
	bool drain;      // let through to the kernel once the end's last byte is on the wire
};

constexpr int attached_size = 16;

// A program started under the filter by wirepair --attach: its listener, and the
// connection it came on, which its attacher watches to learn that the relay went.
struct Attached {
	int listener;  // -1: a free slot
	int conn;
};

// The modem lines of a full-handshake null-modem cable, as the clients of a command
// and of attached programs ask for them through their seccomp listeners.
struct Lines {
	int listener;     // the command's; -1: none
	Attached attached[attached_size];
	int at_hand;      // the listener whose request is being answered
	bool present[2];  // a client has the end open
	long long look_again_ms[2];  // when to look once more whether it has; 0: not
	int set[2];       // TIOCM_DTR and TIOCM_RTS, as the end's client left them
	int seen[2];      // its inputs as last told: TIOCM_CTS, TIOCM_DSR, TIOCM_CD
	struct serial_icounter_struct counts[2];
	Pending pending[pending_size];
	int pending_top;  // the slots in use lie below it
	bool throttled[2];  // the end's RTS held off: it cannot take more
	int traced[2];    // DTR and RTS as last traced, as the other end sees them
	long long settings_look_us[2];  // when to look at the settings a client changed; 0: not
	int settings_looks[2];          // looks taken since the change
	bool hang_up[2];  // its carrier dropped under a client that watches it
	bool far_only;    // neither end a pseudo-terminal: their kinds' lines go between them
};

// The command run with the lines served, once started.
struct Command {
	pid_t pid;    // 0: none
	int pidfd;    // readable once it has ended
};

// ends.cpp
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

// intake.cpp
void ends_new_pass();

enum class FaultNext { drop, flip, frame };

// faults.cpp
FaultHit faults_hit(const FaultRates &r, unsigned long long seed, int way, unsigned long long at);
bool faults_parse(const char *asked, Faults &f);
void faults_start(const Faults &f);
const char *faults_impossible(const Faults &f, bool paced, bool command);
const char *faults_change(const char *asked, bool paced, bool command);
void faults_next(int way, FaultNext kind, unsigned long long n);
void faults_clear();
bool faults_on();
size_t faults_apply(int way, char *bytes, unsigned char *errors, int &erred, size_t n);
long long faults_delay_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long at);
long long faults_carrier_gap_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long k);
long long faults_hold_ms(int way, size_t n);
bool faults_overrun(int way);
bool faults_carrier_off(int end);
bool faults_carrier_tick();
long long faults_carrier_next_us();
long long faults_unplug_gap_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long k);
long long faults_unplug_due(int way);
long long faults_unplug_next_us();

// procs.cpp
// Whom a process's permission checks take it for, as its status shows of every process.
struct Credentials {
	unsigned long uid;  // the file-system ones
	unsigned long gid;
	unsigned long groups[64];
	int groups_count;
};

const char *procs_next_entry(Listing &l);
void procs_rewind(Listing &l);
bool procs_credentials(int procs, const char *pid, Credentials &c);
bool procs_could_open(const Credentials &c, const struct stat &node);
unsigned long long procs_started(int procs, const char *pid);
bool procs_holds(int procs, pid_t pid, dev_t device);

// locks.cpp
void watch_ends(End ends[2], Watch &watch);
int note_events(Watch &watch, End ends[2]);
void locks_slice(Watch &watch, End ends[2]);
void locks_unseen_ended(Watch &watch, End ends[2], int i);
void locks_due(Watch &watch, End ends[2]);
long long locks_next_us(const Watch &watch);

// line.cpp
void settings_at_start(End ends[2]);
void look_at_line(End ends[2], int i, bool warn);
void look_at_settings(End ends[2], int i);
void tell_lifted(End ends[2], int i);

// pace.cpp
double pace_byte_us(const Settings &sender);
void pace_start_at(Pace &p, const Settings &sender, size_t n, double now_us);
size_t pace_due_at(const Pace &p, size_t n, double now_us);
long long pace_next_at(const Pace &p, size_t at, size_t n);
void pace_resume_at(Pace &p, size_t at, size_t n, double now_us);
void pace_respeed_at(Pace &p, const Settings &sender, size_t at, size_t n, double now_us);
void pace_chunk(Way &w, const Settings &sender, size_t n);
size_t pace_due(const Way &w);
void pace_done(Way &w);
void pace_resume(Way &w);
void pace_follow_speed(Way &w);
long long pace_next_us(const Way &w);
double pace_queued_us(const Way &w, int more);

// command.cpp
bool start_command(char **argv, const char *const name[2], Command &command, Lines &lines);
bool command_fork(Command &c, int &listener, int &error, void (*then)(void *context, int listener), void *context);
ssize_t command_send_with_fd(int socket, const void *bytes, size_t n, int fd);
void command_pass_listener(int socket, int listener, int error);
int command_take_listener(int socket, int &error);
void command_close_from(int lowest);
[[noreturn]] void command_exec(char **argv);

// attach.cpp
int attach_run(const char *path, char **argv);
void pass_on(const Command &command, int signal, bool from_terminal);
int command_status(const Command &command);
void stop_command(const Command &command);

// modem.cpp
void lines_start(Lines &lines, bool watched);
void lines_cue(Lines &l, End ends[2], int i);
bool lines_served(const Lines &lines);
void lines_attach(Lines &lines, End ends[2], int listener, int conn, pid_t attacher);
bool lines_take_request(Lines &lines, int listener, struct seccomp_notif &n);
void lines_answer(Lines &lines, End ends[2], Way ways[2], const struct seccomp_notif &n);
bool lines_in_use(const Lines &lines);
void lines_tell(Lines &lines, const End ends[2]);
bool lines_take_hang_up(Lines &lines, int i);
void lines_due(Lines &l, End ends[2]);
long long lines_next_us(const Lines &lines);
bool lines_clear_to_send(const Lines &lines, const End ends[2], int i);
void lines_set_full(Lines &lines, const End ends[2], int i, bool full);
bool lines_draining(const Lines &lines, int end);
void lines_drained(Lines &lines, int end);
void lines_break_placed(Lines &lines, int end);
void lines_count_error(Lines &lines, int end, LineError error);
bool lines_held_off(const Lines &l, const End &receiver, const End &sender);
void lines_count_bytes(Lines &l, int end, size_t sent, size_t received);
void lines_count_overrun(Lines &lines, int end, size_t bytes);
void lines_force(Lines &lines, const End ends[2], int i, int on, int off);

// relay.cpp
int relay(End ends[2], Watch &watch, Lines &lines, const Options &opts, const Command &command);
void way_owe_break(Way &w, long long lasts_ms);
void way_drop(Way &w);
void way_purge(Way &w);

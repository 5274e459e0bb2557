// SPDX-License-Identifier: ISC
// Faults on demand: a Unix socket of the relay's user alone, one client at a time,
// taking one command a line and answering each with one line. What a command asks
// for goes to the fault model; a stall goes to the relay, which holds the way.
#include "control.h"
#include "faults.h"
#include "numbers.h"
#include "trace.h"
#include "warn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t answer_most = 300;

// A client's lines are read only while their answers have room: one that writes
// many before it reads waits on itself, and each line gets its answer in turn.
struct Control {
	int listener = -1;
	int conn = -1;
	char in[512];  // received, not yet taken
	size_t in_len;
	char out[4096];  // answers not yet sent
	size_t out_len;
	char line[256];
	size_t len;
	bool too_long;  // the line so far was cut: it is refused whole
	bool nul;       // it holds a NUL, which no command has: refused whole
	long long stall_ms[2];  // asked for, not yet taken by the relay
	bool unstall;           // stalls under way end
	int breaks[2];
	long long break_ms[2];  // how long they hold the line, in all
	bool paced;
	bool lines_served;      // under a command: its ends have modem lines
	bool networked[2];      // the end is across the network: its lines are its peer's
	bool unpluggable[2];    // a pseudo-terminal, which the relay can hang up and make anew
	long long unplug_ms[2]; // asked for, not yet taken by the relay
	char path[sizeof(sockaddr_un::sun_path)];
	ino_t inode;            // the socket made there, which alone is removed
	int lines_on[2];        // TIOCM_DTR and TIOCM_RTS to set, and to clear
	int lines_off[2];
	bool root_client;       // root's, which may only attach
	int passed = -1;        // a descriptor the client sent, for its attach
	int attach_listener = -1;  // an attach taken, with its connection, for the relay
	int attach_conn = -1;
	pid_t peer;                // the client's process, which its program is started by
} control;

void drop_passed()
{
	if (control.passed >= 0)
		close(control.passed);
	control.passed = -1;
}

void hang_up()
{
	close(control.conn);
	drop_passed();
	control.conn = -1;
	control.len = control.in_len = control.out_len = 0;
	control.too_long = control.nul = false;
}

void send_answers()
{
	const ssize_t sent = send(control.conn, control.out, control.out_len, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sent < 0 && errno != EAGAIN && errno != EINTR) {
		hang_up();
		return;
	}
	const size_t n = sent < 0 ? 0 : static_cast<size_t>(sent);
	memmove(control.out, control.out + n, control.out_len - n);
	control.out_len -= n;
}

// Room for it was kept before its line was taken; it goes once the relay has taken
// what the line asked for.
void answer(const char *text)
{
	const int n = snprintf(control.out + control.out_len, answer_most, "%s\n", text);
	control.out_len += static_cast<size_t>(n) < answer_most ? static_cast<size_t>(n) : answer_most - 1;
}

bool room_to_answer()
{
	return control.conn >= 0 && control.out_len + answer_most <= sizeof control.out;
}

// "first" or "second", else -1.
int way_of(const char *word)
{
	return word == nullptr ? -1 : strcmp(word, "first") == 0 ? 0 : strcmp(word, "second") == 0 ? 1 : -1;
}

// "dtr=0 rts=1", either or both, into the lines to set and to clear.
const char *obey_lines(int way, char *words)
{
	if (!control.lines_served)
		return "error: no modem lines: they are served to a command";
	if (control.networked[way])
		return "error: no modem lines to set on a network end: its peer sets them";
	int on = 0;
	int off = 0;
	for (char *word = strsep(&words, " "); word != nullptr; word = strsep(&words, " ")) {
		const int line = strncmp(word, "dtr=", 4) == 0 ? TIOCM_DTR : strncmp(word, "rts=", 4) == 0 ? TIOCM_RTS : 0;
		const char *value = word + 4;
		if (line == 0 || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0))
			return "error: lines first|second dtr=0|1 rts=0|1";
		on = value[0] == '1' ? on | line : on & ~line;
		off = value[0] == '0' ? off | line : off & ~line;
	}
	if (on == 0 && off == 0)
		return "error: lines first|second dtr=0|1 rts=0|1";
	control.lines_on[way] = (control.lines_on[way] & ~off) | on;
	control.lines_off[way] = (control.lines_off[way] & ~on) | off;
	return "ok";
}

// What the command line refuses is refused here, in its words.
const char *obey_fault(const char *way_word, const char *arg)
{
	char asked[300];
	snprintf(asked, sizeof asked, "%s:%s", way_word, arg);
	const char *why = faults_change(asked, control.paced, control.lines_served);
	if (why == nullptr)
		return "ok";
	if (strcmp(why, "not one") == 0)
		return "error: not a fault: drop=P, flip=P, frame=P, dup=P, delay=MS[~JITTER], overrun, carrier=MS/EVERY_MS or unplug=MS/EVERY_MS";
	static char refused[100];
	snprintf(refused, sizeof refused, "error: not a fault %s", why);
	return refused;
}

void ask_break(int way, unsigned long long ms)
{
	control.break_ms[way] += static_cast<long long>(ms);
	++control.breaks[way];
}

// The listener of a program started under the filter, sent with the line: the
// relay takes it and the connection, and answers.
const char *obey_attach()
{
	if (control.passed < 0)
		return "error: attach comes with the listener of a program under the filter";
	if (control.attach_listener >= 0)
		return "error: an attach is under way";
	control.attach_listener = control.passed;
	control.attach_conn = control.conn;
	control.passed = -1;
	control.conn = -1;
	control.len = control.in_len = control.out_len = 0;
	control.too_long = control.nul = false;
	return nullptr;
}

// One command; what it changes changes only once it is whole and sound. Null: the
// relay answers it.
const char *obey(char *line)
{
	if (strcmp(line, "attach") == 0)
		return obey_attach();
	if (control.root_client)
		return "error: root may only attach";
	if (strncmp(line, "lines ", 6) == 0) {
		char *rest = line + 6;
		const int way = way_of(strsep(&rest, " "));
		return way < 0 || rest == nullptr ? "error: lines first|second dtr=0|1 rts=0|1" : obey_lines(way, rest);
	}
	char *rest = line;
	const char *verb = strsep(&rest, " ");
	const char *way_word = strsep(&rest, " ");
	const char *arg = strsep(&rest, " ");
	const int way = way_of(way_word);
	unsigned long long n = 0;
	if (strcmp(verb, "clear") == 0 && way_word == nullptr) {
		faults_clear();
		control.stall_ms[0] = control.stall_ms[1] = 0;
		control.unstall = true;
		control.breaks[0] = control.breaks[1] = 0;
		control.break_ms[0] = control.break_ms[1] = 0;
		control.lines_on[0] = control.lines_on[1] = control.lines_off[0] = control.lines_off[1] = 0;
		return "ok";
	}
	if (way < 0 || arg == nullptr || rest != nullptr)
		return "error: COMMAND first|second ARGUMENT, or clear";
	if (strcmp(verb, "fault") == 0) {
		return obey_fault(way_word, arg);
	}
	if (!numbers_whole_count(arg, 1000000000ULL, n))
		return "error: not a count";
	if (strcmp(verb, "drop") == 0)
		faults_next(way, FaultNext::drop, n);
	else if (strcmp(verb, "flip") == 0)
		faults_next(way, FaultNext::flip, n);
	else if (strcmp(verb, "frame") == 0)
		faults_next(way, FaultNext::frame, n);
	else if (strcmp(verb, "stall") == 0)
		control.stall_ms[way] += static_cast<long long>(n);
	else if (strcmp(verb, "break") == 0)
		ask_break(way, n);
	else if (strcmp(verb, "unplug") == 0 && !control.unpluggable[way])
		return "error: only a pseudo-terminal end can be unplugged";
	else if (strcmp(verb, "unplug") == 0)
		control.unplug_ms[way] = n > 0 ? static_cast<long long>(n) : 1;
	else
		return "error: unknown command: drop, flip, frame, stall, break, unplug, lines, fault or clear";
	return "ok";
}

void take_line()
{
	control.line[control.len] = '\0';
	if (control.len > 0 && control.line[control.len - 1] == '\r')
		control.line[--control.len] = '\0';
	if (control.too_long) {
		answer("error: line too long");
	} else if (control.nul) {
		answer("error: a NUL in the line");
	} else {
		trace_event("control: %s", control.line);
		const char *said = obey(control.line);
		if (said == nullptr)
			return;  // the connection is the relay's now
		answer(said);
	}
	control.len = 0;
	control.too_long = control.nul = false;
}

// The lines received, as far as their answers have room.
void take_lines()
{
	size_t k = 0;
	for (; k < control.in_len && room_to_answer(); ++k) {
		const char c = control.in[k];
		if (c == '\n')
			take_line();
		else if (control.len + 1 < sizeof control.line)
			control.line[control.len++] = c;
		else
			control.too_long = true;
		control.nul = control.nul || c == '\0';
	}
	if (control.conn < 0)
		return;
	memmove(control.in, control.in + k, control.in_len - k);
	control.in_len -= k;
}

// A descriptor may come with the bytes: the last one sent is kept for an attach.
void receive()
{
	struct iovec iov {control.in + control.in_len, sizeof control.in - control.in_len};
	alignas(struct cmsghdr) char fds[CMSG_SPACE(sizeof(int))] = {};
	struct msghdr msg {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = fds;
	msg.msg_controllen = sizeof fds;
	const ssize_t got = recvmsg(control.conn, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	const struct cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
	if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
		drop_passed();
		memcpy(&control.passed, CMSG_DATA(c), sizeof control.passed);
	}
	if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
		hang_up();
	else if (got > 0)
		control.in_len += static_cast<size_t>(got);
}

// Only the relay's own user: the socket's mode keeps others out, and its peer's
// credentials keep out root's clients too, but for an attach.
void take_client()
{
	const int fd = accept4(control.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd < 0)
		return;
	struct ucred peer {};
	socklen_t len = sizeof peer;
	if (control.conn >= 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0 ||
	    (peer.uid != getuid() && peer.uid != 0)) {
		trace_event("control client refused");
		close(fd);
		return;
	}
	control.conn = fd;
	control.root_client = peer.uid != getuid();
	control.peer = peer.pid;
}

} // namespace

// The control socket at path; false after saying why there is none. A socket of
// this user's there that nothing listens on is one a killed relay left: it is
// replaced; another user's is not ours to remove. With a command, lines may be set
// on demand.
bool control_open(const char *path, bool paced, bool command, const bool networked[2], const bool unpluggable[2])
{
	control.paced = paced;
	control.lines_served = command;
	for (int i = 0; i < 2; ++i) {
		control.networked[i] = networked[i];
		control.unpluggable[i] = unpluggable[i];
	}
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof addr.sun_path) {
		fprintf(stderr, "Cannot listen on %s: %s\n", path, strerror(ENAMETOOLONG));
		return false;
	}
	strcpy(addr.sun_path, path);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): its length was checked
	const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct stat st {};
	if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid() &&
	    connect(probe, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0 && errno == ECONNREFUSED)
		unlink(path);
	close(probe);
	control.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	const mode_t was = umask(0177);
	const bool bound = control.listener >= 0 && bind(control.listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
	umask(was);
	if (!bound || listen(control.listener, 4) < 0) {
		warn_errno("Cannot listen on %s", path);
		return false;
	}
	strcpy(control.path, path);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): its length was checked
	control.inode = lstat(path, &st) == 0 ? st.st_ino : 0;
	return true;
}

// The socket goes with the relay, unless something else stands at its path now.
void control_close()
{
	if (control.listener < 0)
		return;
	close(control.listener);
	control.listener = -1;
	struct stat st {};
	if (control.inode != 0 && lstat(control.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == control.inode)
		unlink(control.path);
}

// To wait on for a client; -1: no control.
int control_listener()
{
	return control.listener;
}

// The client, to wait on for lines while their answers have room; -1: not now.
int control_reader()
{
	return room_to_answer() && control.in_len < sizeof control.in ? control.conn : -1;
}

// The client, to wait on for room for its answers; -1: none waits.
int control_writer()
{
	return control.out_len > 0 ? control.conn : -1;
}

// Whatever came: a client, the lines of one, or room for its answers.
void control_serve(bool listener_ready, bool readable, bool writable)
{
	if (listener_ready)
		take_client();
	if (control.conn >= 0 && writable)
		send_answers();
	if (control.conn >= 0 && readable)
		receive();
	if (control.conn >= 0)
		take_lines();
}

// The answers to the lines taken, once what they asked for is the relay's.
void control_send_answers()
{
	if (control.conn >= 0 && control.out_len > 0)
		send_answers();
}

// Breaks asked of the end that sends way `way` since last taken, and in `ms` how
// long they hold the line.
int control_take_breaks(int way, long long &ms)
{
	const int n = control.breaks[way];
	ms = control.break_ms[way];
	control.breaks[way] = 0;
	control.break_ms[way] = 0;
	return n;
}

// Whether `clear` asked that the stalls under way end, once.
bool control_take_unstall()
{
	const bool unstall = control.unstall;
	control.unstall = false;
	return unstall;
}

// A stall asked for way `way`, in ms, taken once; 0: none.
long long control_take_stall(int way)
{
	const long long ms = control.stall_ms[way];
	control.stall_ms[way] = 0;
	return ms;
}

// An unplugging asked for the end `way`, back after that many ms, taken once; 0: none.
long long control_take_unplug(int way)
{
	const long long ms = control.unplug_ms[way];
	control.unplug_ms[way] = 0;
	return ms;
}

// An attach taken: the program's listener and the connection it came on, once.
bool control_take_attach(int &listener, int &conn, pid_t &attacher)
{
	listener = control.attach_listener;
	conn = control.attach_conn;
	attacher = control.peer;
	control.attach_listener = control.attach_conn = -1;
	return listener >= 0;
}

// Lines asked of the end that sends way `way`, to set and to clear; false: none.
bool control_take_lines(int way, int &on, int &off)
{
	on = control.lines_on[way];
	off = control.lines_off[way];
	control.lines_on[way] = control.lines_off[way] = 0;
	return on != 0 || off != 0;
}

// SPDX-License-Identifier: ISC
// An end across the network, carrying the bytes alone (tcp://) or speaking RFC 2217
// (rfc2217://): a server that takes one client at a time, or several that share
// the line (--serve), or a client of a server (--connect) that calls again, ever
// less often, when its connection is lost. Either end may be one, and each one's state is
// this file's.
#include "net.h"
#include "clock.h"
#include "ends.h"
#include "numbers.h"
#include "options.h"
#include "peer.h"
#include "rfc2217.h"
#include "telnet.h"
#include "trace.h"
#include "warn.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long long first_retry_ms = 100;
constexpr long long longest_retry_ms = 5000;
constexpr int clients_most = 8;  // shared: clients served at once
static_assert(2 * clients_most <= rfc2217_ports);

// One connection: a client served, or the server called.
struct Conn {
	int fd = -1;
	bool half_sent;   // the first of a doubled 0xff went, the second is owed
	bool modem_owed;  // a new client's first modem state, unless a command's lines tell it
	bool peer_done;   // serving: the client sent all it will, and is still given bytes
	bool reading;     // shared: waited on for input
	long long connected_ms;
	long long sent_ms;  // when bytes last went to it
	size_t ahead;       // shared: bytes of those the way offers that it has and another lacks
};

struct NetState {
	long long retry_ms;       // connecting: the pause before the next call
	long long retry_at_ms;    // 0: none due
	long long look_again_ms;  // serving one: when to look whether a done client has taken all; 0: not
	long long break_off_ms;   // calling: when the break asked of the server ends; 0: none on
	struct sockaddr_storage addr;  // connecting: where to
	Conn conns[clients_most];
	int listener = -1;        // serving: the listening socket
	int slots;                // connections it may have: 1, or clients_most when shared
	int input = -1;           // shared: an epoll set, readable once a client is
	int heard;                // shared: the client last read, whose settings and lines are the end's
	socklen_t addr_len;
	int index;                // which end it is
	bool serving;
	bool rfc2217;
	bool connecting = false;  // a connect that has not completed yet
	bool next_waits;  // serving one: the next client waits until the one closing is read out
	bool any_user;    // serving: a client on this machine may be another user's
	bool take_over;   // serving: a new client takes the port from the one connected
	char host[256];
	char port[16];
	char url[path_size];  // as the announce line names it, with the port bound
};

NetState nets[2];  // one for each end that is a network end

NetState &state_of(End &end)  // cppcheck-suppress constParameter
{
	return nets[end.index];
}

const NetState &state_of(const End &end)
{
	return nets[end.index];
}

bool shared(const NetState &net)
{
	return net.slots > 1;
}

// Each connection has its own side of RFC 2217.
int port_of(const NetState &net, int slot)
{
	return net.index * clients_most + slot;
}

bool live(const NetState &net, int slot)
{
	return net.conns[slot].fd >= 0 && !net.connecting;
}

int clients(const NetState &net)
{
	int n = 0;
	for (int i = 0; i < net.slots; ++i)
		n += live(net, i) ? 1 : 0;
	return n;
}

void lose(NetState &net, int slot, const char *why);

ssize_t put(NetState &net, int slot, const void *bytes, size_t n)
{
	Conn &c = net.conns[slot];
	const ssize_t sent = send(c.fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sent > 0)
		c.sent_ms = monotonic_ms();
	return sent;
}

// A shared client is waited on for input while it may send and its answers have
// room; a single one is asked through read_fd instead.
void watch_input(NetState &net, int slot)
{
	Conn &c = net.conns[slot];
	const bool wanted = shared(net) && c.fd >= 0 && !c.peer_done && (!net.rfc2217 || rfc2217_room_to_answer(port_of(net, slot)));
	if (wanted == c.reading)
		return;
	struct epoll_event e {};
	e.events = EPOLLIN;
	e.data.u32 = static_cast<uint32_t>(slot);
	epoll_ctl(net.input, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, c.fd, &e);
	c.reading = wanted;
}

// Sends the protocol's answers, never between the two of a doubled 0xff. False
// while some still wait.
bool flush_out(NetState &net, int slot)
{
	Conn &c = net.conns[slot];
	if (c.half_sent || !net.rfc2217)
		return !c.half_sent;
	const int port = port_of(net, slot);
	if (c.modem_owed) {
		c.modem_owed = false;
		rfc2217_tell_modem(port, TIOCM_CD | TIOCM_DSR | TIOCM_CTS);  // all on, with no command's lines
	}
	const unsigned char *answers = nullptr;
	size_t n = rfc2217_replies(port, &answers);
	while (n > 0) {
		const ssize_t sent = put(net, slot, answers, n);
		if (sent < 0 && errno != EAGAIN && errno != EINTR)
			lose(net, slot, strerror(errno));  // else every pass would try again at once
		if (sent <= 0)
			return false;
		rfc2217_replies_sent(port, static_cast<size_t>(sent));
		n = rfc2217_replies(port, &answers);
	}
	watch_input(net, slot);
	return true;
}

void flush_all(NetState &net)
{
	for (int i = 0; i < net.slots; ++i)
		if (live(net, i))
			flush_out(net, i);
}

// A new connection starts the protocol afresh.
void connected(NetState &net, int slot, int fd)
{
	Conn &c = net.conns[slot];
	c = Conn{};
	c.fd = fd;
	c.connected_ms = monotonic_ms();
	// A shared newcomer gets what comes from now on: what the others have of the
	// way's bytes it is not owed.
	size_t ahead = 0;
	for (int i = 0; i < net.slots; ++i)
		ahead = i != slot && live(net, i) && net.conns[i].ahead > ahead ? net.conns[i].ahead : ahead;
	c.ahead = ahead;
	net.break_off_ms = 0;
	if (net.rfc2217) {
		rfc2217_start(port_of(net, slot), net.index, !net.serving);
		flush_out(net, slot);
		c.modem_owed = net.serving;
	}
	watch_input(net, slot);
}

// A peer whose link went down sends nothing more, not even a reset: probes go
// after 10 s idle, and 20 s with nothing from it, idle or owed data, drops it.
// The kernel ends a probed connection by the user timeout once it is set.
constexpr int keepalive_idle_s = 10;
constexpr int keepalive_interval_s = 5;
constexpr int keepalive_probes = 3;
constexpr unsigned int unacknowledged_ms = 20000;
// What a client that leaves can take with it from our side, as a device server's
// buffer bounds it; the kernel doubles what it is asked for.
constexpr int send_buffer_bytes = 32768;

long long longer_retry(long long ms)
{
	return ms == 0 ? first_retry_ms : ms * 2 > longest_retry_ms ? longest_retry_ms : ms * 2;
}

void set_socket_options(int fd)
{
	const int on = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
	setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
	setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_s, sizeof keepalive_idle_s);
	setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval_s, sizeof keepalive_interval_s);
	setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof keepalive_probes);
	setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
}

// A connection gone: a server waits for the next client, a client calls again.
void lose(NetState &net, int slot, const char *why)
{
	Conn &c = net.conns[slot];
	if (c.fd < 0)
		return;
	close(c.fd);  // which takes it out of the epoll set too
	const long long lasted_ms = monotonic_ms() - c.connected_ms;
	c = Conn{};
	net.connecting = false;
	net.next_waits = false;
	net.look_again_ms = net.break_off_ms = 0;
	trace_event("%s end closed: %s", end_name(net.index), why);
	if (net.serving)
		return;
	fprintf(stderr, "Connection to %s:%s lost: %s; calling again\n", net.host, net.port, why);
	// A server that closes each call at once is called ever less often too.
	net.retry_ms = lasted_ms >= longest_retry_ms ? first_retry_ms : longer_retry(net.retry_ms);
	net.retry_at_ms = monotonic_ms() + net.retry_ms;
}

bool was_reset(int fd)
{
	struct pollfd p {fd, 0, 0};
	return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// A client gone for good: reset, or on this machine with its socket closed.
bool peer_left(const NetState &net, int slot)
{
	const int fd = net.conns[slot].fd;
	if (was_reset(fd))
		return true;
	const PeerLocal peer = peer_local(fd);
	return peer.found && peer.closed;
}

// The shared client the others wait for: the one that has least of the way's bytes.
int lagging(const NetState &net)
{
	int last = -1;
	for (int i = 0; i < net.slots; ++i)
		if (live(net, i) && (last < 0 || net.conns[i].ahead < net.conns[last].ahead))
			last = i;
	return last;
}

int net_fd(const End &end)
{
	const NetState &net = state_of(end);
	const int slot = shared(net) ? lagging(net) : 0;
	return slot < 0 || net.connecting ? -1 : net.conns[slot].fd;
}

// The client's requests are read only while their answers have room: one that
// stops reading waits on itself, and no answer is lost.
int net_read_fd(const End &end)
{
	const NetState &net = state_of(end);
	if (shared(net)) {
		for (int i = 0; i < net.slots; ++i)
			if (net.conns[i].reading)
				return net.input;
		return -1;
	}
	return net.conns[0].peer_done || (net.rfc2217 && !rfc2217_room_to_answer(port_of(net, 0))) ? -1 : net_fd(end);
}

// A client that suspended its output is given nothing, nor a far port holding a
// break, and nothing waits for room; shared, the others wait with it.
int net_write_fd(const End &end)
{
	const NetState &net = state_of(end);
	const int slot = shared(net) ? lagging(net) : 0;
	return slot < 0 || net.break_off_ms != 0 || (net.rfc2217 && rfc2217_suspended(port_of(net, slot))) ? -1 : net_fd(end);
}

bool owes_answers(const NetState &net, int slot)
{
	const unsigned char *answers = nullptr;
	// A 0xff cut in two is the way's to finish first.
	return live(net, slot) && net.rfc2217 && !net.conns[slot].half_sent && rfc2217_replies(port_of(net, slot), &answers) > 0;
}

int net_owed_fd(const End &end)
{
	const NetState &net = state_of(end);
	for (int i = 0; i < net.slots; ++i)
		if (owes_answers(net, i))
			return net.conns[i].fd;
	return -1;
}

// A client that shut its side down may still be reading: it is given bytes until
// it closes, and the next client is not taken meanwhile.
void done_sending(NetState &net, int slot)
{
	net.conns[slot].peer_done = true;
	net.next_waits = false;
	watch_input(net, slot);
	trace_event("%s end's client is done sending: it is given bytes until it closes", end_name(net.index));
}

// The shared client whose bytes come next, in turn; -1: none has any.
int next_heard(NetState &net)
{
	struct epoll_event ready[clients_most];
	const int n = epoll_wait(net.input, ready, clients_most, 0);
	int next = -1;
	for (int k = 0; k < n; ++k) {
		const int slot = static_cast<int>(ready[k].data.u32);
		const int distance = (slot - net.heard - 1 + clients_most) % clients_most;
		if (next < 0 || distance < (next - net.heard - 1 + clients_most) % clients_most)
			next = slot;
	}
	return next;
}

ssize_t net_read(End &end, char *bytes, size_t n)
{
	NetState &net = state_of(end);
	const int slot = shared(net) ? next_heard(net) : 0;
	const int fd = slot < 0 || net.connecting ? -1 : net.conns[slot].fd;
	// Over RFC 2217 only what precedes a break is taken now; what follows it stays
	// in the socket until the break is placed.
	const int peek = net.rfc2217 ? MSG_PEEK : 0;
	if (fd < 0) {
		errno = EAGAIN;
		return -1;
	}
	const ssize_t got = recv(fd, bytes, n, MSG_DONTWAIT | peek);
	if (got == 0 && net.serving && !peer_left(net, slot)) {
		done_sending(net, slot);
		errno = EAGAIN;
		return -1;
	}
	if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
		lose(net, slot, got == 0 ? "the peer closed it" : strerror(errno));
		errno = EAGAIN;
		return -1;
	}
	if (got <= 0)
		return got;
	net.heard = slot;
	if (!net.rfc2217)
		return got;
	size_t used = 0;
	const size_t data = rfc2217_decode(port_of(net, slot), bytes, static_cast<size_t>(got), used);
	recv(fd, nullptr, used, MSG_DONTWAIT | MSG_TRUNC);  // TCP drops them uncopied
	flush_out(net, slot);
	if (data == 0)
		errno = EAGAIN;
	return data == 0 ? -1 : static_cast<ssize_t>(data);
}

// Data with each 0xff doubled. Only what went whole counts as taken, so that the
// rest stays with the relay; a 0xff cut in two owes its second half first.
ssize_t send_escaped(NetState &net, int slot, const char *bytes, size_t n)
{
	Conn &c = net.conns[slot];
	if (net.break_off_ms != 0 || rfc2217_suspended(port_of(net, slot)) || (!c.half_sent && !flush_out(net, slot))) {
		errno = EAGAIN;
		return -1;
	}
	char out[2 * chunk_size];
	size_t end_of[chunk_size];  // where each byte's encoding ends in out
	const size_t m = telnet_escape(bytes, n, c.half_sent, out, end_of);
	const ssize_t sent = put(net, slot, out, m);
	if (sent < 0) {
		if (errno != EAGAIN && errno != EINTR)
			lose(net, slot, strerror(errno));  // what is not taken waits for the next client
		errno = EAGAIN;
		return -1;
	}
	size_t whole = 0;
	while (whole < n && end_of[whole] <= static_cast<size_t>(sent))
		++whole;
	c.half_sent = whole < n && static_cast<size_t>(sent) > (whole == 0 ? 0 : end_of[whole - 1]);
	if (whole == n)
		flush_out(net, slot);
	if (whole == 0)
		errno = EAGAIN;
	return whole == 0 ? -1 : static_cast<ssize_t>(whole);
}

// One connection's part of a write: what it took, or -1 with errno.
ssize_t write_to(NetState &net, int slot, const char *bytes, size_t n)
{
	// What a client gone for good would not take waits for the next.
	if (net.conns[slot].peer_done && peer_left(net, slot))
		lose(net, slot, "the client closed it");
	if (!live(net, slot)) {
		errno = EAGAIN;
		return -1;
	}
	if (net.rfc2217)
		return send_escaped(net, slot, bytes, n < chunk_size ? n : chunk_size);
	const ssize_t sent = put(net, slot, bytes, n);
	if (sent < 0 && errno != EAGAIN && errno != EINTR)
		lose(net, slot, strerror(errno));
	if (sent < 0)
		errno = EAGAIN;
	return sent;
}

// Every shared client gets every byte: each is given what it lacks of those
// offered, and the way counts taken what all of them have.
ssize_t write_shared(NetState &net, const char *bytes, size_t n)
{
	for (int i = 0; i < net.slots; ++i) {
		Conn &c = net.conns[i];
		if (!live(net, i) || c.ahead >= n)
			continue;
		const ssize_t sent = write_to(net, i, bytes + c.ahead, n - c.ahead);
		if (sent > 0)
			c.ahead += static_cast<size_t>(sent);
	}
	const int last = lagging(net);
	const size_t taken = last < 0 ? 0 : net.conns[last].ahead;
	for (Conn &c : net.conns)
		c.ahead = c.fd >= 0 ? c.ahead - taken : 0;
	if (taken == 0)
		errno = EAGAIN;
	return taken == 0 ? -1 : static_cast<ssize_t>(taken);
}

ssize_t net_write(End &end, const char *bytes, size_t n)
{
	NetState &net = state_of(end);
	return shared(net) ? write_shared(net, bytes, n) : write_to(net, 0, bytes, n);
}

int net_queued(const End &end)
{
	const NetState &net = state_of(end);
	int queued = 0;
	for (int i = 0; i < net.slots; ++i) {
		int waiting = 0;
		if (live(net, i) && ioctl(net.conns[i].fd, FIONREAD, &waiting) == 0)
			queued += waiting;
	}
	return queued;
}

int heard_port(const NetState &net)
{
	return port_of(net, shared(net) ? net.heard : 0);
}

// Raw TCP carries no settings; an RFC 2217 client's are its port's, and shared,
// those of the client last heard.
bool net_settings(const End &end, Settings &s)
{
	const NetState &net = state_of(end);
	if (!net.rfc2217)
		return false;
	rfc2217_settings(heard_port(net), s);
	return true;
}

// Over RFC 2217, once connected, a caller asks its server for the break and a
// server tells its clients of a break detected. Raw TCP has no way to say BREAK:
// it is told in the trace and goes no further.
bool net_put_break(End &end, int receiver, long long ms)
{
	NetState &net = state_of(end);
	if (!net.rfc2217) {
		trace_event("%s end cannot be given the break: its client is across the network", end_name(receiver));
		return true;
	}
	if (clients(net) == 0)
		return false;
	for (int i = 0; i < net.slots; ++i)
		if (live(net, i)) {
			rfc2217_send_break(port_of(net, i));
			flush_out(net, i);
		}
	if (net.serving) {
		trace_event("%s end told its client of a break", end_name(receiver));
		return true;
	}
	// The far port's line holds the break, and nothing else goes, until it is off.
	net.break_off_ms = monotonic_ms() + ms;
	trace_event("%s end asked its server for a break of %lld ms", end_name(receiver), ms);
	return true;
}

// The byte goes as it came: raw TCP has no way to say it is in error, and a served
// RFC 2217 client is told so in its line state first.
Taken net_put_error(End &end, int /*receiver*/, unsigned char /*byte*/, LineError error)
{
	const NetState &net = state_of(end);
	if (!net.rfc2217 || !net.serving || clients(net) == 0)
		return Taken::as_data;
	for (int i = 0; i < net.slots; ++i)
		if (live(net, i))
			rfc2217_tell_error(port_of(net, i), error);
	return Taken::as_error_data;
}

int net_lines(const End &end)
{
	const NetState &net = state_of(end);
	return net.rfc2217 ? rfc2217_lines(heard_port(net)) : TIOCM_DTR | TIOCM_RTS;
}

int net_far_inputs(const End &end)
{
	const NetState &net = state_of(end);
	return net.rfc2217 ? rfc2217_far_inputs(heard_port(net)) : -1;
}

// A command's lines reach a new client in the pass it connects, so that its first
// modem state is the lines as they are, with no change that did not happen.
void net_tell_lines(const End &end, int inputs)
{
	NetState &net = nets[end.index];  // told on a const end, but its connections' state is owed
	if (!net.rfc2217)
		return;
	for (int i = 0; i < net.slots; ++i) {
		if (!live(net, i))
			continue;
		net.conns[i].modem_owed = false;
		rfc2217_tell_modem(port_of(net, i), inputs);
		flush_out(net, i);
	}
}

int net_take_breaks(End &end)
{
	const NetState &net = state_of(end);
	int breaks = 0;
	for (int i = 0; net.rfc2217 && i < net.slots; ++i)
		breaks += rfc2217_take_breaks(port_of(net, i));
	return breaks;
}

// Not while a doubled 0xff is half sent: its second half is owed first.
bool net_take_purge(End &end)
{
	NetState &net = state_of(end);
	bool purged = false;
	for (int i = 0; net.rfc2217 && i < net.slots; ++i)
		purged = (!net.conns[i].half_sent && rfc2217_take_purge(port_of(net, i))) || purged;
	if (purged)
		for (Conn &c : net.conns)
			c.ahead = 0;  // the way's bytes are gone
	return purged;
}

void net_take_settings(End &end, const Settings &other)
{
	NetState &net = state_of(end);
	if (!net.rfc2217 || net.serving)
		return;
	rfc2217_ask(port_of(net, 0), other);
	if (live(net, 0))
		flush_out(net, 0);
}

bool net_has_client(End &end)
{
	return clients(state_of(end)) > 0;
}

int net_call_fd(const End &end)
{
	const NetState &net = state_of(end);
	return net.serving ? (net.next_waits ? -1 : net.listener) : net.connecting ? net.conns[0].fd : -1;
}

// Across the network a client's close cannot be told from a shutdown of its side:
// one done sending gives way to the next once it has taken all it was sent, a
// while after the last of it.
constexpr long long done_patience_ms = 1000;
constexpr long long unacknowledged_look_ms = 20;

// Whether a client done sending keeps the next one waiting; one gone is lost.
bool done_client_keeps_next_waiting(NetState &net)
{
	Conn &c = net.conns[0];
	const bool reset = was_reset(c.fd);
	const PeerLocal peer = reset ? PeerLocal{} : peer_local(c.fd);  // one lookup, not two
	if (reset || (peer.found && peer.closed)) {
		lose(net, 0, "the client closed it");
		return false;
	}
	if (peer.found)
		return false;  // still there, reading: it holds the port
	int unacknowledged = 0;
	ioctl(c.fd, SIOCOUTQ, &unacknowledged);
	const long long now = monotonic_ms();
	if (unacknowledged == 0 && now >= c.sent_ms + done_patience_ms) {
		lose(net, 0, "its client was done and had taken all it was sent");
		return false;
	}
	net.next_waits = true;
	net.look_again_ms = unacknowledged > 0 ? now + unacknowledged_look_ms : c.sent_ms + done_patience_ms;
	return true;
}

// Whether the next client waits, queued, for the one connected: while what a
// closing one sent is read out, and while one done sending may still take bytes.
bool next_waits(NetState &net)
{
	if (shared(net) || net.conns[0].fd < 0)
		return false;
	if (net.conns[0].peer_done)
		return !net.take_over && done_client_keeps_next_waiting(net);
	struct pollfd p {net.conns[0].fd, POLLRDHUP, 0};
	if (poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
		return false;
	net.next_waits = true;
	return true;
}

// Where a newcomer goes: a free slot, or the one connected when it is taken
// over; -1: refused, and why.
int slot_for_newcomer(const NetState &net, const char *&why)
{
	for (int i = 0; i < net.slots; ++i)
		if (net.conns[i].fd < 0)
			return i;
	why = shared(net) ? "every client slot is taken" : "a client is connected";
	return net.take_over ? 0 : -1;
}

void take_client(NetState &net)
{
	if (next_waits(net))
		return;
	struct sockaddr_storage from {};
	socklen_t len = sizeof from;
	const int fd = accept4(net.listener, reinterpret_cast<struct sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
	if (fd < 0)
		return;
	char host[INET6_ADDRSTRLEN + 8] = "?";
	char port[16] = "?";
	getnameinfo(reinterpret_cast<struct sockaddr *>(&from), len, host, sizeof host, port, sizeof port,
		    NI_NUMERICHOST | NI_NUMERICSERV);
	const PeerLocal peer = net.any_user ? PeerLocal{} : peer_local(fd);
	const long owner = peer.found && !peer.closed ? peer.uid : -1;
	if (owner >= 0 && owner != static_cast<long>(getuid())) {
		close(fd);
		trace_event("%s end refused %s:%s: a client of another user (%ld)", end_name(net.index), host, port, owner);
		return;
	}
	const char *full = nullptr;
	const int slot = slot_for_newcomer(net, full);
	if (slot < 0) {
		close(fd);  // one client at a time, as one cable has one far end
		trace_event("%s end refused %s:%s: %s", end_name(net.index), host, port, full);
		return;
	}
	char why[sizeof host + sizeof port + 32];
	snprintf(why, sizeof why, "taken over by %s:%s", host, port);
	lose(net, slot, why);
	set_socket_options(fd);
	connected(net, slot, fd);
	trace_event("%s end opened: %s:%s", end_name(net.index), host, port);
}

// Starts a call; a refusal now is tried again later.
void call(NetState &net)
{
	Conn &c = net.conns[0];
	net.retry_at_ms = 0;
	c.fd = socket(net.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (c.fd < 0)
		return;
	set_socket_options(c.fd);
	net.connecting = connect(c.fd, reinterpret_cast<struct sockaddr *>(&net.addr), net.addr_len) < 0;
	if (!net.connecting || errno == EINPROGRESS)
		return;
	close(c.fd);
	c.fd = -1;
	net.connecting = false;
	net.retry_ms = longer_retry(net.retry_ms);
	net.retry_at_ms = monotonic_ms() + net.retry_ms;
}

void finish_call(NetState &net)
{
	Conn &c = net.conns[0];
	int error = 0;
	socklen_t len = sizeof error;
	getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
	net.connecting = false;
	if (error == 0) {
		connected(net, 0, c.fd);
		trace_event("%s end opened: connected to %s:%s", end_name(net.index), net.host, net.port);
		fprintf(stderr, "Connected to %s:%s again\n", net.host, net.port);
		return;
	}
	close(c.fd);
	c.fd = -1;
	net.retry_ms = longer_retry(net.retry_ms);
	net.retry_at_ms = monotonic_ms() + net.retry_ms;
}

void net_answer_call(End &end)
{
	NetState &net = state_of(end);
	flush_all(net);
	if (net.serving)
		take_client(net);
	else if (net.connecting)
		finish_call(net);
}

long long net_due_us(const End &end)
{
	const NetState &net = state_of(end);
	const long long call_or_break = net.retry_at_ms == 0 || (net.break_off_ms != 0 && net.break_off_ms < net.retry_at_ms)
						? net.break_off_ms
						: net.retry_at_ms;
	return (net.serving ? net.look_again_ms : call_or_break) * 1000;
}

void net_on_due(End &end)
{
	NetState &net = state_of(end);
	if (net.serving && net.look_again_ms != 0 && monotonic_ms() >= net.look_again_ms) {
		net.look_again_ms = 0;
		net.next_waits = false;  // the listener is looked at again
	} else if (!net.serving && net.retry_at_ms != 0 && monotonic_ms() >= net.retry_at_ms) {
		call(net);
	}
	if (net.break_off_ms != 0 && monotonic_ms() >= net.break_off_ms) {
		net.break_off_ms = 0;
		rfc2217_end_break(port_of(net, 0));
		flush_out(net, 0);
	}
}

const char *net_label(const End &end)
{
	return state_of(end).url;
}

const EndKind net_end = {
	.name = "network",
	.label = net_label,
	.fd = net_fd,
	.read = net_read,
	.write = net_write,
	.queued = net_queued,
	.settings = net_settings,
	.put_break = net_put_break,
	.put_error = net_put_error,
	.has_client = net_has_client,
	.read_fd = net_read_fd,
	.write_fd = net_write_fd,
	.owed_fd = net_owed_fd,
	.call_fd = net_call_fd,
	.answer_call = net_answer_call,
	.due_us = net_due_us,
	.on_due = net_on_due,
	.lines = net_lines,
	.far_inputs = net_far_inputs,
	.tell_lines = net_tell_lines,
	.take_breaks = net_take_breaks,
	.take_purge = net_take_purge,
	.take_settings = net_take_settings,
};

// "tcp://[ADDR]:PORT": ADDR may be a name, an IPv4 address or an IPv6 one in
// brackets; left out, it is the loopback address.
bool split_url(const char *url, NetState &n)
{
	constexpr char tcp[] = "tcp://";
	constexpr char rfc2217[] = "rfc2217://";
	n.rfc2217 = strncmp(url, rfc2217, sizeof rfc2217 - 1) == 0;
	if (!n.rfc2217 && strncmp(url, tcp, sizeof tcp - 1) != 0)
		return false;
	const char *host = url + (n.rfc2217 ? sizeof rfc2217 : sizeof tcp) - 1;
	const char *colon = host[0] == '[' ? strstr(host, "]:") : strrchr(host, ':');
	if (colon == nullptr)
		return false;
	const char *port = colon + (host[0] == '[' ? 2 : 1);
	const size_t host_len = static_cast<size_t>(colon - host) - (host[0] == '[' ? 1 : 0);
	const char *host_at = host + (host[0] == '[' ? 1 : 0);
	unsigned long long number = 0;
	if (host_len >= sizeof n.host || strlen(port) >= sizeof n.port || !numbers_whole_count(port, 65535, number) ||
	    (number == 0 && !n.serving))
		return false;
	memcpy(n.host, host_at, host_len);
	n.host[host_len] = '\0';
	strcpy(n.port, port);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): its length was checked
	return true;
}

bool resolve(NetState &net, struct addrinfo **found)
{
	struct addrinfo hints {};
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = net.serving ? AI_PASSIVE | AI_NUMERICSERV : AI_NUMERICSERV;
	const char *host = net.host[0] == '\0' ? "127.0.0.1" : net.host;
	const int failed = getaddrinfo(host, net.port, &hints, found);
	if (failed != 0)
		fprintf(stderr, "Cannot reach %s:%s: %s\n", host, net.port, gai_strerror(failed));
	return failed == 0;
}

bool start_serving(NetState &net, const struct addrinfo *a)
{
	net.listener = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	const int on = 1;
	if (net.listener >= 0)
		setsockopt(net.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	if (net.listener < 0 || bind(net.listener, a->ai_addr, a->ai_addrlen) < 0 || listen(net.listener, SOMAXCONN) < 0) {
		warn_errno("Cannot serve on %s:%s", net.host[0] == '\0' ? "127.0.0.1" : net.host, net.port);
		return false;
	}
	struct sockaddr_storage bound {};
	socklen_t len = sizeof bound;
	getsockname(net.listener, reinterpret_cast<struct sockaddr *>(&bound), &len);
	char host[INET6_ADDRSTRLEN] = "";
	char port[16] = "";
	getnameinfo(reinterpret_cast<struct sockaddr *>(&bound), len, host, sizeof host, port, sizeof port,
		    NI_NUMERICHOST | NI_NUMERICSERV);
	snprintf(net.url, sizeof net.url, bound.ss_family == AF_INET6 ? "%s://[%s]:%s" : "%s://%s:%s",
		 net.rfc2217 ? "rfc2217" : "tcp", host, port);
	return true;
}

// The first call must get through, within a while: a server that cannot be reached
// at start is an error.
// A connection to one address within 10 s, or -1 with `error` set.
int connect_within(const struct addrinfo *a, int &error)
{
	constexpr int patience_ms = 10000;
	const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	error = fd < 0 || (connect(fd, a->ai_addr, a->ai_addrlen) < 0 && errno != EINPROGRESS) ? errno : 0;
	struct pollfd done {fd, POLLOUT, 0};
	if (error == 0 && poll(&done, 1, patience_ms) != 1)
		error = ETIMEDOUT;
	socklen_t len = sizeof error;
	if (error == 0)
		getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
	if (error == 0)
		return fd;
	if (fd >= 0)
		close(fd);
	return -1;
}

// Each address of the name in turn, as other clients try them: localhost's ::1
// may be refused where 127.0.0.1 listens.
bool start_calling(NetState &net, const struct addrinfo *found)
{
	int error = 0;
	int fd = -1;
	const struct addrinfo *a = found;
	for (; a != nullptr; a = a->ai_next) {
		fd = connect_within(a, error);
		if (fd >= 0)
			break;
	}
	if (fd < 0) {
		fprintf(stderr, "Cannot connect to %s:%s: %s\n", net.host, net.port, strerror(error));
		return false;
	}
	set_socket_options(fd);
	connected(net, 0, fd);
	memcpy(&net.addr, a->ai_addr, a->ai_addrlen);
	net.addr_len = a->ai_addrlen;
	snprintf(net.url, sizeof net.url, strchr(net.host, ':') != nullptr ? "%s://[%s]:%s" : "%s://%s:%s",
		 net.rfc2217 ? "rfc2217" : "tcp", net.host, net.port);
	return true;
}

} // namespace

// Whether url is one a network end can be made of; the caller says why not.
// A port from 1 to 65535, or 0 for a server, which the kernel then picks.
bool net_url_ok(const char *url, bool serving)
{
	NetState n{};
	n.serving = serving;
	return split_url(url, n);
}

// End `index` across the network, serving or calling; false after saying why there
// is none.
bool net_end_open(End &end, int index, const char *url, bool serving, const Options &opts)
{
	end = End{};
	end.kind = &net_end;
	end.index = index;
	NetState &net = state_of(end);
	net = NetState{};
	net.index = index;
	net.serving = serving;
	net.any_user = opts.any_user;
	net.take_over = opts.clients == Clients::take;
	net.slots = serving && opts.clients == Clients::share ? clients_most : 1;
	if (shared(net) && (net.input = epoll_create1(EPOLL_CLOEXEC)) < 0) {
		warn_call("epoll_create1");
		return false;
	}
	if (!split_url(url, net) || (!serving && net.host[0] == '\0'))
		return false;
	struct addrinfo *found = nullptr;
	if (!resolve(net, &found))
		return false;
	const bool started = serving ? start_serving(net, found) : start_calling(net, found);
	freeaddrinfo(found);
	return started;
}

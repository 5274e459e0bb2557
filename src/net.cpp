// SPDX-License-Identifier: ISC
// An end across the network, carrying the bytes alone (tcp://) or speaking RFC 2217
// (rfc2217://): a server that takes one client at a time
// (--serve), or a client of a server (--connect) that calls again, ever less often,
// when its connection is lost. Either end may be one, and each one's state is
// this file's.
#include "wirepair.h"
#include "peer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr long long first_retry_ms = 100;
constexpr long long longest_retry_ms = 5000;

struct NetState {
	bool serving;
	bool rfc2217;
	int listener = -1;       // serving: the listening socket
	int conn = -1;           // the connected client or server; -1: none
	bool connecting = false;  // a connect that has not completed yet
	char host[256];
	char port[16];
	struct sockaddr_storage addr;  // connecting: where to
	socklen_t addr_len;
	long long retry_ms;      // connecting: the pause before the next call
	long long connected_ms;  // when the connection under way was made
	long long retry_at_ms;   // 0: none due
	bool half_sent;  // the first of a doubled 0xff went, the second is owed
	bool modem_owed;  // a new client's first modem state, unless a command's lines tell it
	bool next_waits;  // serving: the next client waits until the one closing is read out
	bool peer_done;   // serving: the client sent all it will, and is still given bytes
	long long look_again_ms;  // serving: when to look whether a done client has taken all; 0: not
	long long sent_ms;        // when bytes last went to the client
	long long break_off_ms;   // calling: when the break asked of the server ends; 0: none on
	bool any_user;    // serving: a client on this machine may be another user's
	bool take_over;   // serving: a new client takes the port from the one connected
	int index;        // which end it is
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

// Sends the protocol's answers, never between the two of a doubled 0xff. False
// while some still wait.
void lose(NetState &net, const char *why);

ssize_t put(NetState &net, const void *bytes, size_t n)
{
	const ssize_t sent = send(net.conn, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sent > 0)
		net.sent_ms = monotonic_ms();
	return sent;
}

bool flush_out(NetState &net)
{
	if (net.half_sent)
		return false;
	if (net.modem_owed && net.rfc2217) {
		net.modem_owed = false;
		rfc2217_tell_modem(net.index, TIOCM_CD | TIOCM_DSR | TIOCM_CTS);  // all on, with no command's lines
	}
	const unsigned char *answers = nullptr;
	size_t n = net.rfc2217 ? rfc2217_replies(net.index, &answers) : 0;
	while (n > 0) {
		const ssize_t sent = put(net, answers, n);
		if (sent < 0 && errno != EAGAIN && errno != EINTR)
			lose(net, strerror(errno));  // else every pass would try again at once
		if (sent <= 0)
			return false;
		rfc2217_replies_sent(net.index, static_cast<size_t>(sent));
		n = rfc2217_replies(net.index, &answers);
	}
	return true;
}

// A new connection starts the protocol afresh.
void connected(NetState &net, int fd)
{
	net.conn = fd;
	net.connected_ms = monotonic_ms();
	net.half_sent = false;
	net.break_off_ms = 0;
	if (!net.rfc2217)
		return;
	rfc2217_start(net.index, !net.serving);
	flush_out(net);
	net.modem_owed = net.serving;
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
void lose(NetState &net, const char *why)
{
	if (net.conn < 0)
		return;
	close(net.conn);
	net.conn = -1;
	net.connecting = false;
	net.next_waits = net.peer_done = false;
	net.look_again_ms = net.break_off_ms = 0;
	trace_event("%s end closed: %s", end_name(net.index), why);
	if (net.serving)
		return;
	fprintf(stderr, "Connection to %s:%s lost: %s; calling again\n", net.host, net.port, why);
	// A server that closes each call at once is called ever less often too.
	const bool lasted = monotonic_ms() - net.connected_ms >= longest_retry_ms;
	net.retry_ms = lasted ? first_retry_ms : longer_retry(net.retry_ms);
	net.retry_at_ms = monotonic_ms() + net.retry_ms;
}

// A client gone for good: reset, or on this machine with its socket closed.
bool peer_left(const NetState &net)
{
	struct pollfd p {net.conn, 0, 0};
	if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0)
		return true;
	const PeerLocal peer = peer_local(net.conn);
	return peer.found && peer.closed;
}


int net_fd(const End &end)
{
	const NetState &net = state_of(end);
	return net.connecting ? -1 : net.conn;
}

// The client's requests are read only while their answers have room: one that
// stops reading waits on itself, and no answer is lost.
int net_read_fd(const End &end)
{
	const NetState &net = state_of(end);
	return net.peer_done || (net.rfc2217 && !rfc2217_room_to_answer(net.index)) ? -1 : net_fd(end);
}

// A client that suspended its output is given nothing, nor a far port holding a
// break, and nothing waits for room.
int net_write_fd(const End &end)
{
	const NetState &net = state_of(end);
	return net.break_off_ms != 0 || (net.rfc2217 && rfc2217_suspended(net.index)) ? -1 : net_fd(end);
}

int net_owed_fd(const End &end)
{
	const NetState &net = state_of(end);
	const unsigned char *answers = nullptr;
	// A 0xff cut in two is the way's to finish first.
	return net.conn >= 0 && !net.connecting && net.rfc2217 && !net.half_sent && rfc2217_replies(net.index, &answers) > 0
		       ? net.conn
		       : -1;
}

// A client that shut its side down may still be reading: it is given bytes until
// it closes, and the next client is not taken meanwhile.
void done_sending(NetState &net)
{
	net.peer_done = true;
	net.next_waits = false;
	trace_event("%s end's client is done sending: it is given bytes until it closes", end_name(net.index));
}

ssize_t net_read(End &end, char *bytes, size_t n)
{
	NetState &net = state_of(end);
	// Over RFC 2217 only what precedes a break is taken now; what follows it stays
	// in the socket until the break is placed.
	const int peek = net.rfc2217 ? MSG_PEEK : 0;
	const ssize_t got = net.conn < 0 ? -1 : recv(net.conn, bytes, n, MSG_DONTWAIT | peek);
	if (got == 0 && net.serving && !peer_left(net)) {
		done_sending(net);
		errno = EAGAIN;
		return -1;
	}
	if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR && net.conn >= 0)) {
		lose(net, got == 0 ? "the peer closed it" : strerror(errno));
		errno = EAGAIN;
		return -1;
	}
	if (got <= 0 || !net.rfc2217)
		return got;
	size_t used = 0;
	const size_t data = rfc2217_decode(net.index, bytes, static_cast<size_t>(got), used);
	recv(net.conn, nullptr, used, MSG_DONTWAIT | MSG_TRUNC);  // TCP drops them uncopied
	flush_out(net);
	if (data == 0)
		errno = EAGAIN;
	return data == 0 ? -1 : static_cast<ssize_t>(data);
}

// Data with each 0xff doubled. Only what went whole counts as taken, so that the
// rest stays with the relay; a 0xff cut in two owes its second half first.
ssize_t send_escaped(NetState &net, const char *bytes, size_t n)
{
	if (net.break_off_ms != 0 || rfc2217_suspended(net.index) || (!net.half_sent && !flush_out(net))) {
		errno = EAGAIN;
		return -1;
	}
	char out[2 * chunk_size];
	size_t end_of[chunk_size];  // where each byte's encoding ends in out
	const size_t m = rfc2217_escape(bytes, n, net.half_sent, out, end_of);
	const ssize_t sent = put(net, out, m);
	if (sent < 0) {
		if (errno != EAGAIN && errno != EINTR)
			lose(net, strerror(errno));  // what is not taken waits for the next client
		errno = EAGAIN;
		return -1;
	}
	size_t whole = 0;
	while (whole < n && end_of[whole] <= static_cast<size_t>(sent))
		++whole;
	net.half_sent = whole < n && static_cast<size_t>(sent) > (whole == 0 ? 0 : end_of[whole - 1]);
	if (whole == n)
		flush_out(net);
	if (whole == 0)
		errno = EAGAIN;
	return whole == 0 ? -1 : static_cast<ssize_t>(whole);
}

ssize_t net_write(End &end, const char *bytes, size_t n)
{
	NetState &net = state_of(end);
	// What a client gone for good would not take waits for the next.
	if (net.peer_done && peer_left(net))
		lose(net, "the client closed it");
	if (net.rfc2217 && net.conn >= 0)
		return send_escaped(net, bytes, n < chunk_size ? n : chunk_size);
	const ssize_t sent = net.conn < 0 ? -1 : put(net, bytes, n);
	if (sent < 0 && errno != EAGAIN && errno != EINTR && net.conn >= 0)
		lose(net, strerror(errno));
	if (sent < 0)
		errno = EAGAIN;
	return sent;
}

int net_queued(const End &end)
{
	const NetState &net = state_of(end);
	int waiting = 0;
	return net.conn >= 0 && ioctl(net.conn, FIONREAD, &waiting) == 0 ? waiting : 0;
}

// Raw TCP carries no settings; an RFC 2217 client's are its port's.
bool net_settings(const End &end, Settings &s)
{
	const NetState &net = state_of(end);
	if (!net.rfc2217)
		return false;
	rfc2217_settings(net.index, s);
	return true;
}

// Over RFC 2217, once connected, a caller asks its server for the break and a
// server tells its client of a break detected. Raw TCP has no way to say BREAK: it
// is told in the trace and goes no further.
bool net_put_break(End &end, int receiver, long long ms)
{
	NetState &net = state_of(end);
	if (!net.rfc2217) {
		trace_event("%s end cannot be given the break: its client is across the network", end_name(receiver));
		return true;
	}
	if (net.conn < 0 || net.connecting)
		return false;
	rfc2217_send_break(net.index);
	flush_out(net);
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
	if (!net.rfc2217 || !net.serving || net.conn < 0)
		return Taken::as_data;
	rfc2217_tell_error(net.index, error);
	return Taken::as_error_data;
}

int net_lines(const End &end)
{
	const NetState &net = state_of(end);
	return net.rfc2217 ? rfc2217_lines(net.index) : TIOCM_DTR | TIOCM_RTS;
}

int net_far_inputs(const End &end)
{
	const NetState &net = state_of(end);
	return net.rfc2217 ? rfc2217_far_inputs(net.index) : -1;
}

// A command's lines reach a new client in the pass it connects, so that its first
// modem state is the lines as they are, with no change that did not happen.
void net_tell_lines(const End &end, int inputs)
{
	NetState &net = nets[end.index];  // told on a const end, but its connection's state is owed
	if (!net.rfc2217 || net.conn < 0 || net.connecting)
		return;
	net.modem_owed = false;
	rfc2217_tell_modem(net.index, inputs);
	flush_out(net);
}

int net_take_breaks(End &end)
{
	const NetState &net = state_of(end);
	return net.rfc2217 ? rfc2217_take_breaks(net.index) : 0;
}

// Not while a doubled 0xff is half sent: its second half is owed first.
bool net_take_purge(End &end)
{
	const NetState &net = state_of(end);
	return net.rfc2217 && !net.half_sent && rfc2217_take_purge(net.index);
}

void net_take_settings(End &end, const Settings &other)
{
	NetState &net = state_of(end);
	if (!net.rfc2217 || net.serving)
		return;
	rfc2217_ask(net.index, other);
	if (net.conn >= 0 && !net.connecting)
		flush_out(net);
}

bool net_has_client(End &end)
{
	const NetState &net = state_of(end);
	return net.conn >= 0 && !net.connecting;
}

int net_call_fd(const End &end)
{
	const NetState &net = state_of(end);
	return net.serving ? (net.next_waits ? -1 : net.listener) : net.connecting ? net.conn : -1;
}

// Across the network a client's close cannot be told from a shutdown of its side:
// one done sending gives way to the next once it has taken all it was sent, a
// while after the last of it.
constexpr long long done_patience_ms = 1000;
constexpr long long unacknowledged_look_ms = 20;

// Whether a client done sending keeps the next one waiting; one gone is lost.
bool done_client_keeps_next_waiting(NetState &net)
{
	if (peer_left(net)) {
		lose(net, "the client closed it");
		return false;
	}
	if (peer_local(net.conn).found)
		return false;  // still there, reading: it holds the port
	int unacknowledged = 0;
	ioctl(net.conn, SIOCOUTQ, &unacknowledged);
	const long long now = monotonic_ms();
	if (unacknowledged == 0 && now >= net.sent_ms + done_patience_ms) {
		lose(net, "its client was done and had taken all it was sent");
		return false;
	}
	net.next_waits = true;
	net.look_again_ms = unacknowledged > 0 ? now + unacknowledged_look_ms : net.sent_ms + done_patience_ms;
	return true;
}

// Whether the next client waits, queued, for the one connected: while what a
// closing one sent is read out, and while one done sending may still take bytes.
bool next_waits(NetState &net)
{
	if (net.peer_done)
		return !net.take_over && done_client_keeps_next_waiting(net);
	struct pollfd p {net.conn, POLLRDHUP, 0};
	if (poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
		return false;
	net.next_waits = true;
	return true;
}

void take_client(NetState &net)
{
	if (net.conn >= 0 && next_waits(net))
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
	if (net.conn >= 0 && !net.take_over) {
		close(fd);  // one client at a time, as one cable has one far end
		trace_event("%s end refused %s:%s: a client is connected", end_name(net.index), host, port);
		return;
	}
	char why[sizeof host + sizeof port + 32];
	snprintf(why, sizeof why, "taken over by %s:%s", host, port);
	lose(net, why);
	set_socket_options(fd);
	connected(net, fd);
	trace_event("%s end opened: %s:%s", end_name(net.index), host, port);
}

// Starts a call; a refusal now is tried again later.
void call(NetState &net)
{
	net.retry_at_ms = 0;
	net.conn = socket(net.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (net.conn < 0)
		return;
	set_socket_options(net.conn);
	net.connecting = connect(net.conn, reinterpret_cast<struct sockaddr *>(&net.addr), net.addr_len) < 0;
	if (!net.connecting || errno == EINPROGRESS)
		return;
	close(net.conn);
	net.conn = -1;
	net.connecting = false;
	net.retry_ms = longer_retry(net.retry_ms);
	net.retry_at_ms = monotonic_ms() + net.retry_ms;
}

void finish_call(NetState &net)
{
	int error = 0;
	socklen_t len = sizeof error;
	getsockopt(net.conn, SOL_SOCKET, SO_ERROR, &error, &len);
	net.connecting = false;
	if (error == 0) {
		connected(net, net.conn);
		trace_event("%s end opened: connected to %s:%s", end_name(net.index), net.host, net.port);
		fprintf(stderr, "Connected to %s:%s again\n", net.host, net.port);
		return;
	}
	close(net.conn);
	net.conn = -1;
	net.retry_ms = longer_retry(net.retry_ms);
	net.retry_at_ms = monotonic_ms() + net.retry_ms;
}

void net_answer_call(End &end)
{
	NetState &net = state_of(end);
	if (net.conn >= 0 && !net.connecting)
		flush_out(net);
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
		rfc2217_end_break(net.index);
		flush_out(net);
	}
}

const EndKind net_end = {
	.name = "network",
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

bool start_serving(NetState &net, const struct addrinfo *a, End &end)
{
	net.listener = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	const int on = 1;
	if (net.listener >= 0)
		setsockopt(net.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
	if (net.listener < 0 || bind(net.listener, a->ai_addr, a->ai_addrlen) < 0 || listen(net.listener, SOMAXCONN) < 0) {
		fprintf(stderr, "Cannot serve on %s:%s: %s\n", net.host[0] == '\0' ? "127.0.0.1" : net.host, net.port,
			strerror(errno));
		return false;
	}
	struct sockaddr_storage bound {};
	socklen_t len = sizeof bound;
	getsockname(net.listener, reinterpret_cast<struct sockaddr *>(&bound), &len);
	char host[INET6_ADDRSTRLEN] = "";
	char port[16] = "";
	getnameinfo(reinterpret_cast<struct sockaddr *>(&bound), len, host, sizeof host, port, sizeof port,
		    NI_NUMERICHOST | NI_NUMERICSERV);
	snprintf(end.slave, sizeof end.slave, bound.ss_family == AF_INET6 ? "%s://[%s]:%s" : "%s://%s:%s",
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
bool start_calling(NetState &net, const struct addrinfo *found, End &end)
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
	connected(net, fd);
	memcpy(&net.addr, a->ai_addr, a->ai_addrlen);
	net.addr_len = a->ai_addrlen;
	snprintf(end.slave, sizeof end.slave, strchr(net.host, ':') != nullptr ? "%s://[%s]:%s" : "%s://%s:%s",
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
	end.master = end.held = end.watch = -1;
	end.device = static_cast<dev_t>(-1);
	NetState &net = state_of(end);
	net = NetState{};
	net.index = index;
	net.serving = serving;
	net.any_user = opts.any_user;
	net.take_over = opts.clients == Clients::take;
	if (!split_url(url, net) || (!serving && net.host[0] == '\0'))
		return false;
	struct addrinfo *found = nullptr;
	if (!resolve(net, &found))
		return false;
	const bool started = serving ? start_serving(net, found, end) : start_calling(net, found, end);
	freeaddrinfo(found);
	return started;
}

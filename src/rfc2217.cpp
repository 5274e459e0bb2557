// SPDX-License-Identifier: ISC
// RFC 2217 (Telnet COM Port Control), served or called: the telnet stream taken
// apart into data and commands, and data 0xff doubled on the way out. A server
// answers each SET-* with the value in effect, and what its client set is this
// file's, for the network end to read: its speed, lines, breaks and flow. A
// caller asks its server for what the local port set, and reads back what the
// server made of it and the far port's lines.
#include "wirepair.h"

#include <cstring>
#include <initializer_list>
#include <sys/ioctl.h>

namespace {

constexpr unsigned char iac = 255;
constexpr unsigned char dont_ = 254;
constexpr unsigned char do_ = 253;
constexpr unsigned char wont = 252;
constexpr unsigned char will = 251;
constexpr unsigned char sb = 250;
constexpr unsigned char brk = 243;  // telnet's own break, which gensio's clients send
constexpr unsigned char se = 240;
constexpr unsigned char binary = 0;
constexpr unsigned char sga = 3;
constexpr unsigned char com_port = 44;
constexpr unsigned char server_offset = 100;

// COM-PORT-OPTION commands, as the client sends them.
constexpr unsigned char signature = 0;
constexpr unsigned char set_baudrate = 1;
constexpr unsigned char set_datasize = 2;
constexpr unsigned char set_parity = 3;
constexpr unsigned char set_stopsize = 4;
constexpr unsigned char set_control = 5;
constexpr unsigned char notify_linestate = 6;
constexpr unsigned char notify_modemstate = 7;
constexpr unsigned char break_detect = 0x10;  // in the line state, as are
constexpr unsigned char framing_error = 0x08;
constexpr unsigned char parity_error = 0x04;
constexpr unsigned char flowcontrol_suspend = 8;
constexpr unsigned char flowcontrol_resume = 9;
constexpr unsigned char set_linestate_mask = 10;
constexpr unsigned char set_modemstate_mask = 11;
constexpr unsigned char purge_data = 12;

// PURGE-DATA's values: the server's receive buffer goes to its client, its transmit
// buffer to its port.
constexpr unsigned char purge_receive = 1;
constexpr unsigned char purge_transmit = 2;

enum class State { data, command, option, sub, sub_iac };

struct Rfc2217 {
	bool calling;  // the client's side
	State state;
	unsigned char verb;  // WILL, WONT, DO or DONT, awaiting its option
	unsigned char sub[32];  // a subnegotiation; longer ones are dropped whole
	size_t sub_len;
	bool sub_too_long;
	bool ours[256];    // options the server does
	bool theirs[256];  // options the client does
	unsigned long baud;
	unsigned char datasize, parity, stopsize, flow;
	bool dtr, rts, breaking;
	int breaks;  // started since last asked
	bool suspended;
	unsigned char modem_mask;
	unsigned char line_mask;
	unsigned char modem_sent;  // the last modem state told, 0xff: none yet
	unsigned char far_modem;   // calling: the server's port's, 0xff: not told yet
	int purges;                // serving: purge_receive asked since last taken
	bool purge_before;         // serving: the data decoded so far is purged
	bool asked;                // calling: `wanted` went to this server
} rfc;

// What the local port set, for a caller to ask of each server it reaches.
struct Wanted {
	bool known;
	Settings settings;
	bool lines_known;
	bool dtr, rts;
} wanted;

// What to send the client: the negotiation's answers, kept until sent. Its
// requests are read only while there is room for the answers a chunk of them
// can ask, so that none is dropped.
constexpr size_t answers_of_a_chunk = size_t{3} * chunk_size;

struct Replies {
	unsigned char bytes[size_t{4} * chunk_size];
	size_t len;
} replies;

// Whole or not at all: never a part of one, which the peer would take as data.
void reply(const unsigned char *bytes, size_t n)
{
	if (replies.len + n > sizeof replies.bytes) {
		trace_event("second end answer not sent: %zu bytes wait for the peer", replies.len);
		return;
	}
	memcpy(replies.bytes + replies.len, bytes, n);
	replies.len += n;
}

void send_verb(unsigned char verb, unsigned char option)
{
	const unsigned char bytes[3] = {iac, verb, option};
	reply(bytes, 3);
}

// An option is answered only when its state changes, or when one the server does
// not do is asked for, so that the two sides never answer each other for ever.
void negotiate(unsigned char verb, unsigned char option)
{
	const bool known = option == binary || option == sga || option == com_port;
	const bool about_them = verb == will || verb == wont;
	const bool asked_on = verb == will || verb == do_;
	bool &on = about_them ? rfc.theirs[option] : rfc.ours[option];
	if (asked_on && !known) {
		send_verb(about_them ? dont_ : wont, option);
		return;
	}
	if (on == asked_on)
		return;
	on = asked_on;
	send_verb(about_them ? (asked_on ? do_ : dont_) : (asked_on ? will : wont), option);
}

// A COM-PORT-OPTION command: a server's carry its offset.
void sub_reply(unsigned char command, const unsigned char *value, size_t n)
{
	constexpr size_t longest_value = 64;
	const auto code = static_cast<unsigned char>(rfc.calling ? command : command + server_offset);
	unsigned char whole[4 + 2 * longest_value + 2] = {iac, sb, com_port, code};
	size_t m = 4;
	for (size_t k = 0; k < n && k < longest_value; ++k) {
		const unsigned char v = value[k];  // cppcheck-suppress objectIndex ; n says how many there are
		whole[m++] = v;
		if (v == iac)
			whole[m++] = v;
	}
	whole[m++] = iac;
	whole[m++] = se;
	reply(whole, m);
}

// DTR and RTS alike: `ask` asks for the line's state, the next two set it on and off.
unsigned char line_control(bool &line, unsigned char v, unsigned char ask)
{
	if (v != ask)
		line = v == ask + 1;
	return static_cast<unsigned char>(line ? ask + 1 : ask + 2);
}

// SET-CONTROL: the value asked for, and the state that answers it.
unsigned char control(unsigned char v)
{
	switch (v) {
	case 0:
		return rfc.flow;
	case 1:
	case 2:
	case 3:
		rfc.flow = v;
		return v;
	case 4:
		return rfc.breaking ? 5 : 6;
	case 5:
		rfc.breaks += rfc.breaking ? 0 : 1;
		rfc.breaking = true;
		return 5;
	case 6:
		rfc.breaking = false;
		return 6;
	case 7:
	case 8:
	case 9:
		return line_control(rfc.dtr, v, 7);
	case 10:
	case 11:
	case 12:
		return line_control(rfc.rts, v, 10);
	default:
		return v;
	}
}

bool one_byte_setting(unsigned char command)
{
	return command == set_datasize || command == set_parity || command == set_stopsize;
}

unsigned char &setting_field(unsigned char command)
{
	if (command == set_datasize)
		return rfc.datasize;
	if (command == set_parity)
		return rfc.parity;
	return rfc.stopsize;
}

// What the RFC lets each be: data size 5 to 8, parity none, odd, even, mark or
// space (1 to 5), stop size 1, 2 or 1.5 (1 to 3). Else what is in effect answers.
bool can_be(unsigned char command, unsigned char v)
{
	if (command == set_datasize)
		return v >= 5 && v <= 8;
	return v >= 1 && v <= (command == set_parity ? 5 : 3);
}

unsigned long baud_of(const unsigned char *v)
{
	return static_cast<unsigned long>(v[0]) << 24 | static_cast<unsigned long>(v[1]) << 16 |
	       static_cast<unsigned long>(v[2]) << 8 | v[3];
}

void send_baud(unsigned long baud)
{
	const unsigned char v[4] = {static_cast<unsigned char>(baud >> 24), static_cast<unsigned char>(baud >> 16),
				    static_cast<unsigned char>(baud >> 8), static_cast<unsigned char>(baud)};
	sub_reply(set_baudrate, v, 4);
}

// NOTIFY-MODEMSTATE: the lines, and which of them changed, through the client's mask.
void send_modem(unsigned char state)
{
	const unsigned char masked = static_cast<unsigned char>(state & rfc.modem_mask);
	sub_reply(notify_modemstate, &masked, 1);
}

void client_asked(unsigned char command, const unsigned char *v, size_t n)
{
	if (command == signature) {
		constexpr char name[] = "wirepair";
		sub_reply(command, reinterpret_cast<const unsigned char *>(name), sizeof name - 1);
	} else if (command == set_baudrate && n == 4) {
		rfc.baud = baud_of(v) != 0 ? baud_of(v) : rfc.baud;
		send_baud(rfc.baud);
	} else if (one_byte_setting(command) && n == 1) {
		if (can_be(command, v[0]))
			setting_field(command) = v[0];
		sub_reply(command, &setting_field(command), 1);
	} else if (command == set_control && n == 1) {
		const unsigned char state = control(v[0]);
		sub_reply(command, &state, 1);
	} else if (command == notify_modemstate && n == 0 && rfc.modem_sent != 0xff) {
		send_modem(rfc.modem_sent);  // a poll for the lines as they are
	} else if ((command == flowcontrol_suspend || command == flowcontrol_resume) && n == 0) {
		rfc.suspended = command == flowcontrol_suspend;  // not answered: from a server it would ask the same
	} else if ((command == set_linestate_mask || command == set_modemstate_mask || command == purge_data) && n == 1) {
		if (command == set_modemstate_mask)
			rfc.modem_mask = v[0];
		if (command == set_linestate_mask)
			rfc.line_mask = v[0];
		if (command == purge_data) {
			rfc.purges |= v[0] & purge_receive;
			rfc.purge_before = (v[0] & purge_transmit) != 0;
		}
		sub_reply(command, v, 1);
	}
}

// A server's answers say what its port is set to; its notices, its port's lines.
void server_said(unsigned char code, const unsigned char *v, size_t n)
{
	const auto command = static_cast<unsigned char>(code - server_offset);
	if (code < server_offset)
		return;
	if (command == set_baudrate && n == 4 && baud_of(v) != 0)
		rfc.baud = baud_of(v);
	else if (one_byte_setting(command) && n == 1 && v[0] != 0)
		setting_field(command) = v[0];
	else if (command == set_control && n == 1 && v[0] >= 1 && v[0] <= 3)
		rfc.flow = v[0];
	else if (command == notify_modemstate && n == 1)
		rfc.far_modem = v[0];
	else if (command == notify_linestate && n == 1 && (v[0] & break_detect) != 0)
		++rfc.breaks;
}

void subnegotiation()
{
	if (rfc.sub_too_long || rfc.sub_len < 2 || rfc.sub[0] != com_port)
		return;
	if (rfc.calling)
		server_said(rfc.sub[1], rfc.sub + 2, rfc.sub_len - 2);
	else
		client_asked(rfc.sub[1], rfc.sub + 2, rfc.sub_len - 2);
}

unsigned char parity_code(char parity)
{
	switch (parity) {
	case 'O':
		return 2;
	case 'E':
		return 3;
	case 'M':
		return 4;
	case 'S':
		return 5;
	default:
		return 1;
	}
}

char parity_of(unsigned char code)
{
	constexpr char names[] = "?NOEMS";
	return code < sizeof names - 1 ? names[code] : '?';
}

unsigned char flow_code(const Settings &s)
{
	return s.rtscts ? 3 : s.ixon || s.ixoff ? 2 : 1;
}

// A caller takes what it asks for as in effect until the server answers otherwise.
// B0 has no speed to ask for.
void take_as_in_effect(const Settings &s)
{
	rfc.baud = s.speed != 0 ? s.speed : rfc.baud;
	rfc.datasize = s.data_bits != 0 ? static_cast<unsigned char>(s.data_bits) : rfc.datasize;
	rfc.parity = parity_code(s.parity);
	rfc.stopsize = static_cast<unsigned char>(s.stop_bits == 2 ? 2 : 1);
	rfc.flow = flow_code(s);
}

// What changed since `was`, or everything without it.
void ask_settings(const Settings &s, const Settings *was)
{
	if (s.speed != 0 && (was == nullptr || s.speed != was->speed))
		send_baud(rfc.baud);
	const unsigned char now[3] = {rfc.datasize, rfc.parity, rfc.stopsize};
	const unsigned char then[3] = {static_cast<unsigned char>(was != nullptr ? was->data_bits : 0),
				       was != nullptr ? parity_code(was->parity) : static_cast<unsigned char>(0),
				       static_cast<unsigned char>(was != nullptr ? was->stop_bits : 0)};
	const unsigned char commands[3] = {set_datasize, set_parity, set_stopsize};
	for (int k = 0; k < 3; ++k)
		if (now[k] != then[k])
			sub_reply(commands[k], &now[k], 1);
	if (was == nullptr || flow_code(s) != flow_code(*was))
		sub_reply(set_control, &rfc.flow, 1);
}

void ask_lines()
{
	const unsigned char dtr = wanted.dtr ? 8 : 9;
	const unsigned char rts = wanted.rts ? 11 : 12;
	sub_reply(set_control, &dtr, 1);
	sub_reply(set_control, &rts, 1);
}

// Once the server takes COM-PORT-OPTION: its notices of every line, the lines as
// they are now, and what the local port set.
void ask_wanted()
{
	constexpr unsigned char every_line = 0xff;
	rfc.asked = true;
	sub_reply(set_modemstate_mask, &every_line, 1);
	sub_reply(notify_modemstate, nullptr, 0);
	if (wanted.known)
		ask_settings(wanted.settings, nullptr);
	if (wanted.lines_known)
		ask_lines();
}

void sub_byte(unsigned char c)
{
	if (rfc.sub_len < sizeof rfc.sub)
		rfc.sub[rfc.sub_len++] = c;
	else
		rfc.sub_too_long = true;
}

// One byte of the stream from the client; true if it is data.
bool take(unsigned char c)
{
	switch (rfc.state) {
	case State::data:
		if (c != iac)
			return true;
		rfc.state = State::command;
		return false;
	case State::command:
		rfc.state = c == iac ? State::data : c == sb ? State::sub : c >= will ? State::option : State::data;
		rfc.verb = c;
		rfc.breaks += c == brk ? 1 : 0;
		if (c == sb)
			rfc.sub_len = 0, rfc.sub_too_long = false;
		return c == iac;  // a doubled 0xff is one data byte
	case State::option:
		negotiate(rfc.verb, c);
		rfc.state = State::data;
		if (rfc.calling && !rfc.asked && c == com_port && rfc.verb == do_)
			ask_wanted();
		return false;
	case State::sub:
		if (c == iac)
			rfc.state = State::sub_iac;
		else
			sub_byte(c);
		return false;
	case State::sub_iac:
		if (c == se) {
			subnegotiation();
			rfc.state = State::data;
		} else {
			sub_byte(c);  // IAC IAC inside: one 0xff
			rfc.state = State::sub;
		}
		return false;
	}
	return false;
}

} // namespace

// A new connection: nothing of the last one's stays; each side offers what it does.
void rfc2217_start(bool calling)
{
	rfc = Rfc2217{};
	rfc.calling = calling;
	rfc.far_modem = 0xff;
	rfc.baud = 9600;
	rfc.datasize = 8;
	rfc.parity = 1;
	rfc.stopsize = 1;
	rfc.flow = 1;
	rfc.dtr = rfc.rts = true;
	rfc.modem_mask = 0xff;
	rfc.line_mask = 0xff;
	rfc.modem_sent = 0xff;
	replies.len = 0;
	// Offered at once; the client's agreement then changes nothing.
	for (const unsigned char option : {binary, sga}) {
		negotiate(will, option);
		negotiate(do_, option);
	}
	// As if told the other side does it: a server asks its client to, a caller offers to.
	negotiate(calling ? do_ : will, com_port);
	if (calling && wanted.known)
		take_as_in_effect(wanted.settings);
}

// Takes the client's bytes apart in place; returns how many are data.
size_t rfc2217_decode(char *bytes, size_t n)
{
	size_t data = 0;
	for (size_t k = 0; k < n; ++k) {
		if (take(static_cast<unsigned char>(bytes[k])))
			bytes[data++] = bytes[k];
		if (rfc.purge_before)
			data = 0;  // what came before a purge of the way to the port is gone
		rfc.purge_before = false;
	}
	return data;
}

// The answers waiting to go, taken by the caller.
bool rfc2217_room_to_answer()
{
	return replies.len + answers_of_a_chunk <= sizeof replies.bytes;
}

size_t rfc2217_replies(const unsigned char **bytes)
{
	*bytes = replies.bytes;
	return replies.len;
}

void rfc2217_replies_sent(size_t n)
{
	replies.len -= n;
	memmove(replies.bytes, replies.bytes + n, replies.len);
}

void rfc2217_settings(Settings &s)
{
	s.speed = static_cast<speed_t>(rfc.baud);
	s.data_bits = rfc.datasize;
	s.parity = parity_of(rfc.parity);
	s.stop_bits = rfc.stopsize == 2 ? 2 : 1;
	s.rtscts = rfc.flow == 3;
	s.ixon = s.ixoff = rfc.flow == 2;
}

// TIOCM_DTR and TIOCM_RTS as the far side drives them: as a server's client set
// them, or as a caller's server port's inputs say (all on until told).
int rfc2217_lines()
{
	if (!rfc.calling)
		return (rfc.dtr ? TIOCM_DTR : 0) | (rfc.rts ? TIOCM_RTS : 0);
	if (rfc.far_modem == 0xff)
		return TIOCM_DTR | TIOCM_RTS;
	return ((rfc.far_modem & 0xa0) != 0 ? TIOCM_DTR : 0) | ((rfc.far_modem & 0x10) != 0 ? TIOCM_RTS : 0);
}

// A caller's server port's inputs as it told them; -1 until it has.
int rfc2217_far_inputs()
{
	if (!rfc.calling || rfc.far_modem == 0xff)
		return -1;
	const unsigned char m = rfc.far_modem;
	return ((m & 0x80) != 0 ? TIOCM_CD : 0) | ((m & 0x40) != 0 ? TIOCM_RI : 0) | ((m & 0x20) != 0 ? TIOCM_DSR : 0) |
	       ((m & 0x10) != 0 ? TIOCM_CTS : 0);
}

// Purges of the way to a server's client since last asked.
bool rfc2217_take_purge()
{
	const bool purged = rfc.purges != 0;
	rfc.purges = 0;
	return purged;
}

// A caller's local port set these: asked of the server now if it takes them, else
// once it does.
void rfc2217_ask(const Settings &s)
{
	const Settings was = wanted.settings;
	const bool had = wanted.known;
	wanted.known = true;
	wanted.settings = s;
	take_as_in_effect(s);
	if (rfc.calling && rfc.asked)
		ask_settings(s, had ? &was : nullptr);
}

// The local port sent a break, in its place in the stream: a caller asks for BREAK
// on and off, a server tells of one detected unless its client masked that out.
void rfc2217_send_break()
{
	constexpr unsigned char on = 5;
	constexpr unsigned char off = 6;
	if (!rfc.calling && (rfc.line_mask & break_detect) != 0)
		sub_reply(notify_linestate, &break_detect, 1);
	if (!rfc.calling)
		return;
	sub_reply(set_control, &on, 1);
	sub_reply(set_control, &off, 1);
}

// A served client is told of a byte received in error, through its mask, before
// the byte itself.
void rfc2217_tell_error(LineError error)
{
	const unsigned char state = error == LineError::parity ? parity_error : framing_error;
	if (!rfc.calling && (rfc.line_mask & state) != 0)
		sub_reply(notify_linestate, &state, 1);
}

int rfc2217_take_breaks()
{
	const int n = rfc.breaks;
	rfc.breaks = 0;
	return n;
}

bool rfc2217_suspended()
{
	return rfc.suspended;
}

// The lines the client's port sees (TIOCM_CTS, DSR, CD), told when they change, as
// NOTIFY-MODEMSTATE with the changes in its low bits, through the client's mask.
// A caller passes them on as the DTR and RTS of its local port instead.
void rfc2217_tell_modem(int inputs)
{
	if (rfc.calling) {
		const bool dtr = (inputs & TIOCM_DSR) != 0;
		const bool rts = (inputs & TIOCM_CTS) != 0;
		const bool changed = !wanted.lines_known || dtr != wanted.dtr || rts != wanted.rts;
		wanted = {wanted.known, wanted.settings, true, dtr, rts};
		if (changed && rfc.asked)
			ask_lines();
		return;
	}
	const unsigned char now = static_cast<unsigned char>(((inputs & TIOCM_CD) != 0 ? 0x80 : 0) |
							     ((inputs & TIOCM_DSR) != 0 ? 0x20 : 0) |
							     ((inputs & TIOCM_CTS) != 0 ? 0x10 : 0));
	if (now == rfc.modem_sent)
		return;
	const unsigned char was = rfc.modem_sent == 0xff ? 0 : rfc.modem_sent;
	const int flipped = now ^ was;
	const unsigned char changed = static_cast<unsigned char>(((flipped & 0x80) != 0 ? 0x08 : 0) |
								 ((flipped & 0x20) != 0 ? 0x02 : 0) | ((flipped & 0x10) != 0 ? 0x01 : 0));
	rfc.modem_sent = now;
	send_modem(static_cast<unsigned char>(now | changed));
}

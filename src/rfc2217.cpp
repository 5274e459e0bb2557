// SPDX-License-Identifier: ISC
// RFC 2217 (Telnet COM Port Control) as a server speaks it: the telnet stream
// taken apart into data and commands, each SET-* answered with the value in
// effect, and data 0xff doubled on the way out. What the client set is this
// file's, for the network end to read: its speed, lines, breaks and flow.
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
constexpr unsigned char notify_modemstate = 7;
constexpr unsigned char flowcontrol_suspend = 8;
constexpr unsigned char flowcontrol_resume = 9;
constexpr unsigned char set_linestate_mask = 10;
constexpr unsigned char set_modemstate_mask = 11;
constexpr unsigned char purge_data = 12;

enum class State { data, command, option, sub, sub_iac };

struct Rfc2217 {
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
	unsigned char modem_sent;  // the last modem state told, 0xff: none yet
} rfc;

// What to send the client: the negotiation's answers, kept until sent.
struct Replies {
	unsigned char bytes[512];
	size_t len;
} replies;

void reply(const unsigned char *bytes, size_t n)
{
	if (replies.len + n <= sizeof replies.bytes) {
		memcpy(replies.bytes + replies.len, bytes, n);
		replies.len += n;
	}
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

void sub_reply(unsigned char command, const unsigned char *value, size_t n)
{
	unsigned char head[4] = {iac, sb, com_port, static_cast<unsigned char>(command + server_offset)};
	reply(head, 4);
	for (size_t k = 0; k < n; ++k) {
		reply(value + k, 1);
		if (value[k] == iac)
			reply(value + k, 1);
	}
	const unsigned char tail[2] = {iac, se};
	reply(tail, 2);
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

void one_byte_setting(unsigned char command, unsigned char v)
{
	unsigned char *field = &rfc.stopsize;
	if (command == set_datasize)
		field = &rfc.datasize;
	else if (command == set_parity)
		field = &rfc.parity;
	if (v != 0)
		*field = v;
	sub_reply(command, field, 1);
}

void subnegotiation()
{
	if (rfc.sub_too_long || rfc.sub_len < 2 || rfc.sub[0] != com_port)
		return;
	const unsigned char command = rfc.sub[1];
	const unsigned char *v = rfc.sub + 2;
	const size_t n = rfc.sub_len - 2;
	if (command == signature) {
		constexpr char name[] = "wirepair";
		sub_reply(command, reinterpret_cast<const unsigned char *>(name), sizeof name - 1);
	} else if (command == set_baudrate && n == 4) {
		const unsigned long asked = static_cast<unsigned long>(v[0]) << 24 | static_cast<unsigned long>(v[1]) << 16 |
					    static_cast<unsigned long>(v[2]) << 8 | v[3];
		rfc.baud = asked != 0 ? asked : rfc.baud;
		const unsigned char now[4] = {static_cast<unsigned char>(rfc.baud >> 24), static_cast<unsigned char>(rfc.baud >> 16),
					      static_cast<unsigned char>(rfc.baud >> 8), static_cast<unsigned char>(rfc.baud)};
		sub_reply(command, now, 4);
	} else if ((command == set_datasize || command == set_parity || command == set_stopsize) && n == 1) {
		one_byte_setting(command, v[0]);
	} else if (command == set_control && n == 1) {
		const unsigned char state = control(v[0]);
		sub_reply(command, &state, 1);
	} else if ((command == flowcontrol_suspend || command == flowcontrol_resume) && n == 0) {
		rfc.suspended = command == flowcontrol_suspend;
		sub_reply(command, nullptr, 0);
	} else if ((command == set_linestate_mask || command == set_modemstate_mask || command == purge_data) && n == 1) {
		if (command == set_modemstate_mask)
			rfc.modem_mask = v[0];
		sub_reply(command, v, 1);
	}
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
		if (c == sb)
			rfc.sub_len = 0, rfc.sub_too_long = false;
		return c == iac;  // a doubled 0xff is one data byte
	case State::option:
		negotiate(rfc.verb, c);
		rfc.state = State::data;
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

// A new client: nothing of the last one's stays; the server offers what it does.
void rfc2217_start()
{
	rfc = Rfc2217{};
	rfc.baud = 9600;
	rfc.datasize = 8;
	rfc.parity = 1;
	rfc.stopsize = 1;
	rfc.flow = 1;
	rfc.dtr = rfc.rts = true;
	rfc.modem_mask = 0xff;
	rfc.modem_sent = 0xff;
	replies.len = 0;
	// Offered at once; the client's agreement then changes nothing.
	for (const unsigned char option : {binary, sga}) {
		negotiate(will, option);
		negotiate(do_, option);
	}
	negotiate(will, com_port);
}

// Takes the client's bytes apart in place; returns how many are data.
size_t rfc2217_decode(char *bytes, size_t n)
{
	size_t data = 0;
	for (size_t k = 0; k < n; ++k)
		if (take(static_cast<unsigned char>(bytes[k])))
			bytes[data++] = bytes[k];
	return data;
}

// The answers waiting to go, taken by the caller.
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
	s.stop_bits = rfc.stopsize == 2 ? 2 : 1;
	s.rtscts = rfc.flow == 3;
	s.ixon = s.ixoff = rfc.flow == 2;
}

// TIOCM_DTR and TIOCM_RTS as the client set them.
int rfc2217_lines()
{
	return (rfc.dtr ? TIOCM_DTR : 0) | (rfc.rts ? TIOCM_RTS : 0);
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
void rfc2217_tell_modem(int inputs)
{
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
	const unsigned char state = static_cast<unsigned char>((now | changed) & rfc.modem_mask);
	sub_reply(notify_modemstate, &state, 1);
}

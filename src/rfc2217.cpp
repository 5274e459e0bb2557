// SPDX-License-Identifier: ISC
// RFC 2217 (Telnet COM Port Control), served or called, for each connection of a
// network end apart, over the telnet codec. A server answers each SET-* with the
// value in effect,
// and what its client set is this file's, for the network end to read: its
// speed, lines, breaks and flow. A caller asks its server for what the local port
// set, and reads back what the server made of it and the far port's lines.
#include "rfc2217.h"
#include "ends.h"
#include "telnet.h"

#include <cstring>
#include <initializer_list>
#include <sys/ioctl.h>

namespace {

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

struct Rfc2217 {
	bool calling;  // the client's side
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
};

// What the local port set, for a caller to ask of each server it reaches.
struct Wanted {
	bool known;
	Settings settings;
	bool lines_known;
	bool dtr, rts;
};

// The peer's requests are read only while there is room for the answers a chunk
// of them can ask, so that none is dropped.
constexpr size_t answers_of_a_chunk = size_t{3} * chunk_size;

// One network end's side of the protocol.
struct Port {
	int end;  // which end it is, for the trace
	Rfc2217 rfc;
	Wanted wanted;
	Telnet telnet;  // the stream it speaks, and what it owes the peer
};

Port ports[rfc2217_ports];

// A COM-PORT-OPTION command: a server's carry its offset.
void sub_reply(Port &p, unsigned char command, const unsigned char *value, size_t n)
{
	const auto code = static_cast<unsigned char>(p.rfc.calling ? command : command + server_offset);
	telnet_send_sub(p.telnet, telnet_com_port, code, value, n);
}

// DTR and RTS alike: `ask` asks for the line's state, the next two set it on and off.
unsigned char line_control(bool &line, unsigned char v, unsigned char ask)
{
	if (v != ask)
		line = v == ask + 1;
	return static_cast<unsigned char>(line ? ask + 1 : ask + 2);
}

// SET-CONTROL: the value asked for, and the state that answers it.
unsigned char control(Port &p, unsigned char v)
{
	switch (v) {
	case 0:
		return p.rfc.flow;
	case 1:
	case 2:
	case 3:
		p.rfc.flow = v;
		return v;
	case 4:
		return p.rfc.breaking ? 5 : 6;
	case 5:
		p.rfc.breaks += p.rfc.breaking ? 0 : 1;
		p.rfc.breaking = true;
		return 5;
	case 6:
		p.rfc.breaking = false;
		return 6;
	case 7:
	case 8:
	case 9:
		return line_control(p.rfc.dtr, v, 7);
	case 10:
	case 11:
	case 12:
		return line_control(p.rfc.rts, v, 10);
	default:
		return v;
	}
}

unsigned char &setting_field(Port &p, unsigned char command)
{
	if (command == set_datasize)
		return p.rfc.datasize;
	if (command == set_parity)
		return p.rfc.parity;
	return p.rfc.stopsize;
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

void send_baud(Port &p, unsigned long baud)
{
	const unsigned char v[4] = {static_cast<unsigned char>(baud >> 24), static_cast<unsigned char>(baud >> 16),
				    static_cast<unsigned char>(baud >> 8), static_cast<unsigned char>(baud)};
	sub_reply(p, set_baudrate, v, 4);
}

// NOTIFY-MODEMSTATE: the lines, and which of them changed, through the client's mask.
void send_modem(Port &p, unsigned char state)
{
	const unsigned char masked = static_cast<unsigned char>(state & p.rfc.modem_mask);
	sub_reply(p, notify_modemstate, &masked, 1);
}

// Each COM-PORT-OPTION command's handlers: what a server does with its client's
// request, and what a caller makes of its server's answer or notice, each for a
// value of the length it has (any: -1); null where that side takes none.
struct Option {
	unsigned char command;
	int length;
	void (*asked)(Port &p, unsigned char command, const unsigned char *v, size_t n);
	void (*told)(Port &p, unsigned char command, const unsigned char *v);
};

void ask_signature(Port &p, unsigned char command, const unsigned char * /*v*/, size_t /*n*/)
{
	constexpr char name[] = "wirepair";
	sub_reply(p, command, reinterpret_cast<const unsigned char *>(name), sizeof name - 1);
}

void ask_baud(Port &p, unsigned char /*command*/, const unsigned char *v, size_t /*n*/)
{
	p.rfc.baud = baud_of(v) != 0 ? baud_of(v) : p.rfc.baud;  // 0 asks what is in effect
	send_baud(p, p.rfc.baud);
}

void told_baud(Port &p, unsigned char /*command*/, const unsigned char *v)
{
	p.rfc.baud = baud_of(v) != 0 ? baud_of(v) : p.rfc.baud;
}

void ask_setting(Port &p, unsigned char command, const unsigned char *v, size_t /*n*/)
{
	if (can_be(command, v[0]))
		setting_field(p, command) = v[0];
	sub_reply(p, command, &setting_field(p, command), 1);
}

// A server's answer out of range says nothing of its port: what was asked stands.
void told_setting(Port &p, unsigned char command, const unsigned char *v)
{
	if (can_be(command, v[0]))
		setting_field(p, command) = v[0];
}

void ask_control(Port &p, unsigned char command, const unsigned char *v, size_t /*n*/)
{
	const unsigned char state = control(p, v[0]);
	sub_reply(p, command, &state, 1);
}

void told_control(Port &p, unsigned char /*command*/, const unsigned char *v)
{
	if (v[0] >= 1 && v[0] <= 3)
		p.rfc.flow = v[0];
}

void told_linestate(Port &p, unsigned char /*command*/, const unsigned char *v)
{
	if ((v[0] & break_detect) != 0)
		++p.rfc.breaks;
}

// A poll for the lines as they are.
void ask_modemstate(Port &p, unsigned char /*command*/, const unsigned char * /*v*/, size_t /*n*/)
{
	if (p.rfc.modem_sent != 0xff)
		send_modem(p, p.rfc.modem_sent);
}

void told_modemstate(Port &p, unsigned char /*command*/, const unsigned char *v)
{
	p.rfc.far_modem = v[0];
}

// Not answered: from a server it would ask the same.
void ask_flow(Port &p, unsigned char command, const unsigned char * /*v*/, size_t /*n*/)
{
	p.rfc.suspended = command == flowcontrol_suspend;
}

void ask_mask(Port &p, unsigned char command, const unsigned char *v, size_t /*n*/)
{
	(command == set_modemstate_mask ? p.rfc.modem_mask : p.rfc.line_mask) = v[0];
	sub_reply(p, command, v, 1);
}

void ask_purge(Port &p, unsigned char command, const unsigned char *v, size_t /*n*/)
{
	p.rfc.purges |= v[0] & purge_receive;
	p.rfc.purge_before = (v[0] & purge_transmit) != 0;
	sub_reply(p, command, v, 1);
}

constexpr Option options[] = {
	{signature, -1, ask_signature, nullptr},
	{set_baudrate, 4, ask_baud, told_baud},
	{set_datasize, 1, ask_setting, told_setting},
	{set_parity, 1, ask_setting, told_setting},
	{set_stopsize, 1, ask_setting, told_setting},
	{set_control, 1, ask_control, told_control},
	{notify_linestate, 1, nullptr, told_linestate},
	{notify_modemstate, 0, ask_modemstate, nullptr},
	{notify_modemstate, 1, nullptr, told_modemstate},
	{flowcontrol_suspend, 0, ask_flow, nullptr},
	{flowcontrol_resume, 0, ask_flow, nullptr},
	{set_linestate_mask, 1, ask_mask, nullptr},
	{set_modemstate_mask, 1, ask_mask, nullptr},
	{purge_data, 1, ask_purge, nullptr},
};

// A server's commands carry an offset; a caller's are the client's own. Anything
// else, or of another length, is left alone.
void subnegotiation(Port &p)
{
	const Telnet &t = p.telnet;
	if (t.sub_len < 2 || t.sub[0] != telnet_com_port)
		return;
	const unsigned char code = t.sub[1];
	if (p.rfc.calling && code < server_offset)
		return;
	const auto command = static_cast<unsigned char>(p.rfc.calling ? code - server_offset : code);
	const unsigned char *v = t.sub + 2;
	const size_t n = t.sub_len - 2;
	for (const Option &o : options) {
		if (o.command != command || (o.length >= 0 && static_cast<size_t>(o.length) != n))
			continue;
		if (!p.rfc.calling && o.asked != nullptr)
			o.asked(p, command, v, n);
		else if (p.rfc.calling && o.told != nullptr)
			o.told(p, command, v);
	}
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
void take_as_in_effect(Port &p, const Settings &s)
{
	p.rfc.baud = s.speed != 0 ? s.speed : p.rfc.baud;
	p.rfc.datasize = s.data_bits != 0 ? static_cast<unsigned char>(s.data_bits) : p.rfc.datasize;
	p.rfc.parity = parity_code(s.parity);
	p.rfc.stopsize = static_cast<unsigned char>(s.stop_bits == 2 ? 2 : 1);
	p.rfc.flow = flow_code(s);
}

// What changed since `was`, or everything without it.
void ask_settings(Port &p, const Settings &s, const Settings *was)
{
	if (s.speed != 0 && (was == nullptr || s.speed != was->speed))
		send_baud(p, p.rfc.baud);
	const unsigned char now[3] = {p.rfc.datasize, p.rfc.parity, p.rfc.stopsize};
	const unsigned char then[3] = {static_cast<unsigned char>(was != nullptr ? was->data_bits : 0),
				       was != nullptr ? parity_code(was->parity) : static_cast<unsigned char>(0),
				       static_cast<unsigned char>(was != nullptr ? was->stop_bits : 0)};
	const unsigned char commands[3] = {set_datasize, set_parity, set_stopsize};
	for (int k = 0; k < 3; ++k)
		if (now[k] != then[k])
			sub_reply(p, commands[k], &now[k], 1);
	if (was == nullptr || flow_code(s) != flow_code(*was))
		sub_reply(p, set_control, &p.rfc.flow, 1);
}

void ask_lines(Port &p)
{
	const unsigned char dtr = p.wanted.dtr ? 8 : 9;
	const unsigned char rts = p.wanted.rts ? 11 : 12;
	sub_reply(p, set_control, &dtr, 1);
	sub_reply(p, set_control, &rts, 1);
}

// With nothing to set (the other end is no port), the server is asked what its port
// is set to: each value 0 asks for the one in effect.
void ask_in_effect(Port &p)
{
	constexpr unsigned char in_effect[4] = {};
	sub_reply(p, set_baudrate, in_effect, 4);
	for (const unsigned char command : {set_datasize, set_parity, set_stopsize})
		sub_reply(p, command, in_effect, 1);
}

// Once the server takes COM-PORT-OPTION: its notices of every line, the lines as
// they are now, and what the local port set.
void ask_wanted(Port &p)
{
	constexpr unsigned char every_line = 0xff;
	p.rfc.asked = true;
	sub_reply(p, set_modemstate_mask, &every_line, 1);
	sub_reply(p, notify_modemstate, nullptr, 0);
	if (p.wanted.known)
		ask_settings(p, p.wanted.settings, nullptr);
	else
		ask_in_effect(p);
	if (p.wanted.lines_known)
		ask_lines(p);
}

bool take(Port &p, unsigned char c)
{
	switch (telnet_take(p.telnet, c)) {
	case TelnetTook::data:
		return true;
	case TelnetTook::brk:
		++p.rfc.breaks;
		break;
	case TelnetTook::option:
		if (p.rfc.calling && !p.rfc.asked && p.telnet.option == telnet_com_port && p.telnet.verb == telnet_do)
			ask_wanted(p);
		break;
	case TelnetTook::sub:
		subnegotiation(p);
		break;
	case TelnetTook::nothing:
		break;
	}
	return false;
}

} // namespace

// A new connection: nothing of the last one's stays; each side offers what it does.
// `port` is the network end's own: its index among the ends.
void rfc2217_start(int port, int end, bool calling)
{
	Port &p = ports[port];
	p.end = end;
	p.rfc = Rfc2217{};
	p.rfc.calling = calling;
	p.rfc.far_modem = 0xff;
	p.rfc.baud = 9600;
	p.rfc.datasize = 8;
	p.rfc.parity = 1;
	p.rfc.stopsize = 1;
	p.rfc.flow = 1;
	p.rfc.dtr = p.rfc.rts = true;
	p.rfc.modem_mask = 0xff;
	p.rfc.line_mask = 0xff;
	p.rfc.modem_sent = 0xff;
	telnet_start(p.telnet, end);
	// Offered at once; the client's agreement then changes nothing.
	for (const unsigned char option : {telnet_binary, telnet_sga}) {
		telnet_negotiate(p.telnet, telnet_will, option);
		telnet_negotiate(p.telnet, telnet_do, option);
	}
	// As if told the other side does it: a server asks its client to, a caller offers to.
	telnet_negotiate(p.telnet, calling ? telnet_do : telnet_will, telnet_com_port);
	if (calling && p.wanted.known)
		take_as_in_effect(p, p.wanted.settings);
}

// Takes the client's bytes apart in place; returns how many are data.
// Decodes until a break begins, so that the break goes before what follows it;
// `used` is how much of the input was taken.
size_t rfc2217_decode(int port, char *bytes, size_t n, size_t &used)
{
	Port &p = ports[port];
	const int breaks = p.rfc.breaks;
	size_t data = 0;
	for (used = 0; used < n && p.rfc.breaks == breaks; ++used) {
		if (take(p, static_cast<unsigned char>(bytes[used])))
			bytes[data++] = bytes[used];
		if (p.rfc.purge_before)
			data = 0;  // what came before a purge of the way to the port is gone
		p.rfc.purge_before = false;
	}
	return data;
}

// The answers waiting to go, taken by the caller.
bool rfc2217_room_to_answer(int port)
{
	const Port &p = ports[port];
	return telnet_room(p.telnet, answers_of_a_chunk);
}

size_t rfc2217_replies(int port, const unsigned char **bytes)
{
	const Port &p = ports[port];
	*bytes = p.telnet.owed;
	return p.telnet.owed_len;
}

void rfc2217_replies_sent(int port, size_t n)
{
	Port &p = ports[port];
	telnet_sent(p.telnet, n);
}

void rfc2217_settings(int port, Settings &s)
{
	Port &p = ports[port];
	s.speed = static_cast<speed_t>(p.rfc.baud);
	s.data_bits = p.rfc.datasize;
	s.parity = parity_of(p.rfc.parity);
	s.stop_bits = p.rfc.stopsize == 2 ? 2 : 1;
	s.rtscts = p.rfc.flow == 3;
	s.ixon = s.ixoff = p.rfc.flow == 2;
}

// TIOCM_DTR and TIOCM_RTS as the far side drives them: as a server's client set
// them, or as a caller's server port's inputs say (all on until told).
int rfc2217_lines(int port)
{
	const Port &p = ports[port];
	if (!p.rfc.calling)
		return (p.rfc.dtr ? TIOCM_DTR : 0) | (p.rfc.rts ? TIOCM_RTS : 0);
	if (p.rfc.far_modem == 0xff)
		return TIOCM_DTR | TIOCM_RTS;
	return ((p.rfc.far_modem & 0xa0) != 0 ? TIOCM_DTR : 0) | ((p.rfc.far_modem & 0x10) != 0 ? TIOCM_RTS : 0);
}

// A caller's server port's inputs as it told them; -1 until it has.
int rfc2217_far_inputs(int port)
{
	const Port &p = ports[port];
	if (!p.rfc.calling)
		return -1;
	// Off until the server says: on at connect, then off as it tells, would be a
	// carrier that was never there.
	const unsigned char m = p.rfc.far_modem == 0xff ? 0 : p.rfc.far_modem;
	return ((m & 0x80) != 0 ? TIOCM_CD : 0) | ((m & 0x40) != 0 ? TIOCM_RI : 0) | ((m & 0x20) != 0 ? TIOCM_DSR : 0) |
	       ((m & 0x10) != 0 ? TIOCM_CTS : 0);
}

// Purges of the way to a server's client since last asked.
bool rfc2217_take_purge(int port)
{
	Port &p = ports[port];
	const bool purged = p.rfc.purges != 0;
	p.rfc.purges = 0;
	return purged;
}

// A caller's local port set these: asked of the server now if it takes them, else
// once it does.
// Settings of no speed are an end's that has none, such as a raw network end's.
void rfc2217_ask(int port, const Settings &s)
{
	Port &p = ports[port];
	if (s.speed == 0 && !s.hung_up)
		return;
	const Settings was = p.wanted.settings;
	const bool had = p.wanted.known;
	p.wanted.known = true;
	p.wanted.settings = s;
	take_as_in_effect(p, s);
	if (p.rfc.calling && p.rfc.asked)
		ask_settings(p, s, had ? &was : nullptr);
}

// The local port sent a break, in its place in the stream: a caller asks for BREAK
// on, and off once it has lasted; a server tells of one detected unless its client
// masked that out.
void rfc2217_send_break(int port)
{
	Port &p = ports[port];
	constexpr unsigned char on = 5;
	if (!p.rfc.calling && (p.rfc.line_mask & break_detect) != 0)
		sub_reply(p, notify_linestate, &break_detect, 1);
	if (p.rfc.calling)
		sub_reply(p, set_control, &on, 1);
}

void rfc2217_end_break(int port)
{
	constexpr unsigned char off = 6;
	sub_reply(ports[port], set_control, &off, 1);
}

// A served client is told of a byte received in error, through its mask, before
// the byte itself.
void rfc2217_tell_error(int port, LineError error)
{
	Port &p = ports[port];
	const unsigned char state = error == LineError::parity ? parity_error : framing_error;
	if (!p.rfc.calling && (p.rfc.line_mask & state) != 0)
		sub_reply(p, notify_linestate, &state, 1);
}

int rfc2217_take_breaks(int port)
{
	Port &p = ports[port];
	const int n = p.rfc.breaks;
	p.rfc.breaks = 0;
	return n;
}

bool rfc2217_suspended(int port)
{
	const Port &p = ports[port];
	return p.rfc.suspended;
}

// The lines the client's port sees (TIOCM_CTS, DSR, CD), told when they change, as
// NOTIFY-MODEMSTATE with the changes in its low bits, through the client's mask.
// A caller passes them on as the DTR and RTS of its local port instead.
void rfc2217_tell_modem(int port, int inputs)
{
	Port &p = ports[port];
	if (p.rfc.calling) {
		const bool dtr = (inputs & TIOCM_DSR) != 0;
		const bool rts = (inputs & TIOCM_CTS) != 0;
		const bool changed = !p.wanted.lines_known || dtr != p.wanted.dtr || rts != p.wanted.rts;
		p.wanted = {p.wanted.known, p.wanted.settings, true, dtr, rts};
		if (changed && p.rfc.asked)
			ask_lines(p);
		return;
	}
	const unsigned char now = static_cast<unsigned char>(((inputs & TIOCM_CD) != 0 ? 0x80 : 0) |
							     ((inputs & TIOCM_DSR) != 0 ? 0x20 : 0) |
							     ((inputs & TIOCM_CTS) != 0 ? 0x10 : 0));
	if (now == p.rfc.modem_sent)
		return;
	const unsigned char was = p.rfc.modem_sent == 0xff ? 0 : p.rfc.modem_sent;
	const int flipped = now ^ was;
	const unsigned char changed = static_cast<unsigned char>(((flipped & 0x80) != 0 ? 0x08 : 0) |
								 ((flipped & 0x20) != 0 ? 0x02 : 0) | ((flipped & 0x10) != 0 ? 0x01 : 0));
	p.rfc.modem_sent = now;
	send_modem(p, static_cast<unsigned char>(now | changed));
}

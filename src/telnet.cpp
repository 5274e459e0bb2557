// SPDX-License-Identifier: ISC
// The telnet codec: what each byte of a stream is, and what is owed the peer,
// for RFC 2217 and the network end alike.
#include "telnet.h"

#include <cstring>

#include "trace.h"

namespace {

// Whole or not at all: never a part of one, which the peer would take as data.
void owe(Telnet &t, const unsigned char *bytes, size_t n)
{
	if (!telnet_room(t, n)) {
		trace_event("%s end answer not sent: %zu bytes wait for the peer", end_name(t.end), t.owed_len);
		return;
	}
	memcpy(t.owed + t.owed_len, bytes, n);
	t.owed_len += n;
}

void send_verb(Telnet &t, unsigned char verb, unsigned char option)
{
	const unsigned char bytes[3] = {telnet_iac, verb, option};
	owe(t, bytes, 3);
}

void sub_byte(Telnet &t, unsigned char c)
{
	if (t.sub_len < sizeof t.sub)
		t.sub[t.sub_len++] = c;
	else
		t.sub_too_long = true;
}

TelnetTook take_command(Telnet &t, unsigned char c)
{
	t.state = c == telnet_iac		      ? TelnetState::data
		  : c == telnet_sb		      ? TelnetState::sub
		  : c >= telnet_will && c <= telnet_dont ? TelnetState::option
							 : TelnetState::data;
	t.verb = c;
	if (c == telnet_sb)
		t.sub_len = 0, t.sub_too_long = false;
	return c == telnet_iac ? TelnetTook::data : c == telnet_brk ? TelnetTook::brk : TelnetTook::nothing;  // a doubled 0xff is one data byte
}

} // namespace

void telnet_start(Telnet &t, int end)
{
	t = Telnet{};
	t.end = end;
}

TelnetTook telnet_take(Telnet &t, unsigned char c)
{
	switch (t.state) {
	case TelnetState::data:
		if (c != telnet_iac)
			return TelnetTook::data;
		t.state = TelnetState::command;
		return TelnetTook::nothing;
	case TelnetState::command:
		return take_command(t, c);
	case TelnetState::option:
		t.option = c;
		telnet_negotiate(t, t.verb, c);
		t.state = TelnetState::data;
		return TelnetTook::option;
	case TelnetState::sub:
		if (c == telnet_iac)
			t.state = TelnetState::sub_iac;
		else
			sub_byte(t, c);
		return TelnetTook::nothing;
	case TelnetState::sub_iac:
		if (c == telnet_se) {
			t.state = TelnetState::data;
			return t.sub_too_long ? TelnetTook::nothing : TelnetTook::sub;
		}
		sub_byte(t, c);  // IAC IAC inside: one 0xff
		t.state = TelnetState::sub;
		return TelnetTook::nothing;
	}
	return TelnetTook::nothing;
}

// An option is answered only when its state changes, or when one this side does
// not do is asked for, so that the two sides never answer each other for ever.
void telnet_negotiate(Telnet &t, unsigned char verb, unsigned char option)
{
	const bool known = option == telnet_binary || option == telnet_sga || option == telnet_com_port;
	const bool about_them = verb == telnet_will || verb == telnet_wont;
	const bool asked_on = verb == telnet_will || verb == telnet_do;
	bool &on = about_them ? t.theirs[option] : t.ours[option];
	if (asked_on && !known) {
		send_verb(t, about_them ? telnet_dont : telnet_wont, option);
		return;
	}
	if (on == asked_on)
		return;
	on = asked_on;
	send_verb(t, about_them ? (asked_on ? telnet_do : telnet_dont) : (asked_on ? telnet_will : telnet_wont), option);
}

// A subnegotiation of `option`, its value's 0xff doubled.
void telnet_send_sub(Telnet &t, unsigned char option, unsigned char code, const unsigned char *value, size_t n)
{
	constexpr size_t longest_value = 64;
	unsigned char whole[4 + 2 * longest_value + 2] = {telnet_iac, telnet_sb, option, code};
	size_t m = 4;
	for (size_t k = 0; k < n && k < longest_value; ++k) {
		const unsigned char v = value[k];  // cppcheck-suppress objectIndex ; n says how many there are
		whole[m++] = v;
		if (v == telnet_iac)
			whole[m++] = v;
	}
	whole[m++] = telnet_iac;
	whole[m++] = telnet_se;
	owe(t, whole, m);
}

bool telnet_room(const Telnet &t, size_t n)
{
	return t.owed_len + n <= sizeof t.owed;
}

void telnet_sent(Telnet &t, size_t n)
{
	t.owed_len -= n;
	memmove(t.owed, t.owed + n, t.owed_len);
}

// Data with each 0xff doubled; end_of[k] is where byte k's encoding ends. Owed:
// the first byte's first half already went.
size_t telnet_escape(const char *bytes, size_t n, bool owed, char *out, size_t end_of[])
{
	size_t m = 0;
	for (size_t k = 0; k < n; ++k) {
		if (static_cast<unsigned char>(bytes[k]) == telnet_iac && !(k == 0 && owed))
			out[m++] = bytes[k];
		out[m++] = bytes[k];
		end_of[k] = m;
	}
	return m;
}

// SPDX-License-Identifier: ISC
// A telnet stream, either way: data taken apart from commands, options
// negotiated, subnegotiations gathered, data 0xff doubled, and what is owed the
// peer queued whole.
#pragma once

#include <cstddef>

constexpr unsigned char telnet_iac = 255;
constexpr unsigned char telnet_dont = 254;
constexpr unsigned char telnet_do = 253;
constexpr unsigned char telnet_wont = 252;
constexpr unsigned char telnet_will = 251;
constexpr unsigned char telnet_sb = 250;
constexpr unsigned char telnet_brk = 243;  // telnet's own break, which gensio's clients send
constexpr unsigned char telnet_se = 240;
constexpr unsigned char telnet_binary = 0;
constexpr unsigned char telnet_sga = 3;
constexpr unsigned char telnet_com_port = 44;

enum class TelnetState { data, command, option, sub, sub_iac };

// What a byte of the stream completed.
enum class TelnetTook { nothing, data, brk, option, sub };

struct Telnet {
	int end;  // whose it is, for the trace
	TelnetState state;
	unsigned char verb;     // WILL, WONT, DO or DONT, with the option it named
	unsigned char option;
	unsigned char sub[32];  // a subnegotiation; longer ones are dropped whole
	size_t sub_len;
	bool sub_too_long;
	bool ours[256];    // options this side does
	bool theirs[256];  // options the peer does
	unsigned char owed[4096];  // answers and commands not yet sent, each whole
	size_t owed_len;
};

void telnet_start(Telnet &t, int end);
TelnetTook telnet_take(Telnet &t, unsigned char c);
void telnet_negotiate(Telnet &t, unsigned char verb, unsigned char option);
void telnet_send_sub(Telnet &t, unsigned char option, unsigned char code, const unsigned char *value, size_t n);
bool telnet_room(const Telnet &t, size_t n);
void telnet_sent(Telnet &t, size_t n);
size_t telnet_escape(const char *bytes, size_t n, bool owed, char *out, size_t end_of[]);

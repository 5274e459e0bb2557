// SPDX-License-Identifier: ISC
// RFC 2217 for each connection of a network end, by its port number.
#pragma once

#include <cstddef>

#include "ends.h"

// A port for each connection a network end may have.
constexpr int rfc2217_ports = 16;
void rfc2217_start(int port, int end, bool calling);
size_t rfc2217_decode(int port, char *bytes, size_t n, size_t &used);
size_t rfc2217_replies(int port, const unsigned char **bytes);
bool rfc2217_room_to_answer(int port);
void rfc2217_replies_sent(int port, size_t n);
void rfc2217_settings(int port, Settings &s);
int rfc2217_lines(int port);
int rfc2217_take_breaks(int port);
bool rfc2217_take_purge(int port);
int rfc2217_far_inputs(int port);
void rfc2217_ask(int port, const Settings &s);
void rfc2217_send_break(int port);
void rfc2217_end_break(int port);
void rfc2217_tell_error(int port, LineError error);
bool rfc2217_suspended(int port);
void rfc2217_tell_modem(int port, int inputs);

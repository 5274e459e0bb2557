// SPDX-License-Identifier: ISC
// The capture: what each end sent, framed at the line's silences, and what befell
// its lines, as pcapng that Wireshark reads (LINKTYPE_RTAC_SERIAL). Like the
// trace, it is written from a buffer of its own and never holds the relay.
#pragma once

#include <cstddef>

bool capture_open(const char *path);
void capture_undo();
void capture_start(const char *const name[2]);
bool capturing();
int capture_waiting();
void capture_flush();
void capture_finish();

void capture_bytes(int sender, const char *bytes, size_t n, double first_us, double spacing_us, double char_us);
void capture_lines(int end, int lines);
void capture_break(int sender);
void capture_bad_byte(int sender, bool parity, unsigned char byte, double at_us);
void capture_overrun(int receiver, size_t lost);

long long capture_due_us();
void capture_due(int sender, double next_us);
void capture_write_due(bool writable);

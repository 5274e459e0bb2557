// SPDX-License-Identifier: ISC
// The trace: what the relay delivers and what happens on the line, on one clock.
#pragma once

#include <cstddef>

bool trace_open(const char *path);
void trace_undo();
bool tracing();
int trace_waiting();
void trace_flush();
void trace_chunk(char direction, const char *bytes, size_t n);
void trace_marker(char direction, const char *bytes, size_t n, const char *what);
void trace_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *end_name(int end);

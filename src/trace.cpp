// SPDX-License-Identifier: ISC
// The trace: every chunk as it is delivered, and what happens on the line, on one
// clock. It is written from a buffer of its own and never holds the relay: what
// does not fit while the reader lags is skipped and counted.
#include "wirepair.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t trace_size = size_t{256} * 1024;
constexpr size_t record_most = size_t{8} * 1024;  // one chunk's record, or an event line
constexpr int row_bytes = 16;

struct TraceState {
	int fd = -1;
	bool socket = false;  // written with MSG_DONTWAIT, as it cannot be reopened
	bool blocked = false;  // the last write found no room: wait until it is writable
	struct timespec start {};
	char text[trace_size];
	size_t used = 0;
	unsigned long long skipped_bytes = 0;
	unsigned long skipped_events = 0;
} trace;

size_t put_time(char *at)
{
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	long sec = static_cast<long>(now.tv_sec - trace.start.tv_sec);
	long nsec = now.tv_nsec - trace.start.tv_nsec;
	if (nsec < 0) {
		nsec += 1000000000;
		--sec;
	}
	return static_cast<size_t>(snprintf(at, 32, "%ld.%06ld", sec, nsec / 1000));
}

bool room_for(size_t n)
{
	return trace.used + n <= sizeof trace.text;
}

// Said as soon as there is room again, before the next record.
void note_skipped()
{
	// With room for the record that follows, or the note would take its place.
	if ((trace.skipped_bytes == 0 && trace.skipped_events == 0) || !room_for(128 + record_most))
		return;
	char *at = trace.text + trace.used;
	if (trace.skipped_bytes != 0) {
		at += put_time(at);
		at += snprintf(at, 64, " * %llu bytes not shown\n", trace.skipped_bytes);
	}
	if (trace.skipped_events != 0) {
		at += put_time(at);
		at += snprintf(at, 64, " * %lu events not shown\n", trace.skipped_events);
	}
	trace.used = static_cast<size_t>(at - trace.text);
	trace.skipped_bytes = 0;
	trace.skipped_events = 0;
}

const char hex[] = "0123456789abcdef";

// "    01 03 00 0a                                   |....|"
char *put_row(char *at, const unsigned char *bytes, int n)
{
	memset(at, ' ', 4 + row_bytes * 3 + 1);
	char *h = at + 4;
	for (int i = 0; i < n; ++i, h += 3) {
		h[0] = hex[bytes[i] >> 4];
		h[1] = hex[bytes[i] & 0xf];
	}
	at += 4 + row_bytes * 3 + 1;
	*at++ = '|';
	for (int i = 0; i < n; ++i)
		*at++ = bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
	*at++ = '|';
	*at++ = '\n';
	return at;
}

} // namespace

// "-" is standard error, opened anew so that its own flags stay as they are.
bool trace_open(const char *path)
{
	const bool to_stderr = strcmp(path, "-") == 0;
	const char *name = to_stderr ? "/proc/self/fd/2" : path;
	struct stat st {};
	// Read and write, a fifo opens at once without a reader, who may come later.
	const int mode = stat(name, &st) == 0 && S_ISFIFO(st.st_mode) ? O_RDWR : O_WRONLY | O_APPEND | O_CREAT;
	trace.fd = open(name, mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
	if (trace.fd < 0 && to_stderr) {
		trace.fd = 2;  // a socket, as systemd's journal gives, cannot be opened anew
		trace.socket = fstat(2, &st) == 0 && S_ISSOCK(st.st_mode);
	}
	if (trace.fd < 0) {
		fprintf(stderr, "Cannot trace to %s: %s\n", path, strerror(errno));
		return false;
	}
	clock_gettime(CLOCK_MONOTONIC, &trace.start);
	return true;
}

bool tracing()
{
	return trace.fd >= 0;
}

// The descriptor to wait on until the trace can be written, or -1.
int trace_waiting()
{
	return trace.blocked ? trace.fd : -1;
}

void trace_flush()
{
	while (trace.used > 0) {
		const ssize_t n = trace.socket ? send(trace.fd, trace.text, trace.used, MSG_DONTWAIT | MSG_NOSIGNAL)
					       : write(trace.fd, trace.text, trace.used);
		if (n <= 0) {
			// A reader that stopped, or one that went: the relay goes on either way.
			trace.blocked = n < 0 && (errno == EAGAIN || errno == EINTR);
			if (!trace.blocked)
				trace.used = 0;
			return;
		}
		trace.used -= static_cast<size_t>(n);
		memmove(trace.text, trace.text + n, trace.used);
		if (trace.used == 0)
			note_skipped();
	}
	trace.blocked = false;
}

static void put_chunk(char direction, const char *bytes, size_t n, const char *mark)
{
	if (!tracing())
		return;
	note_skipped();
	if (trace.skipped_bytes != 0 || !room_for(record_most)) {
		trace.skipped_bytes += n;
		return;
	}
	char *at = trace.text + trace.used;
	at += put_time(at);
	at += snprintf(at, 48, " %c %zu%s\n", direction, n, mark);
	const auto *u = reinterpret_cast<const unsigned char *>(bytes);
	for (size_t i = 0; i < n; i += row_bytes)
		at = put_row(at, u + i, static_cast<int>(n - i < row_bytes ? n - i : row_bytes));
	trace.used = static_cast<size_t>(at - trace.text);
}

// Bytes delivered from the first end to the second ('>') or back ('<').
void trace_chunk(char direction, const char *bytes, size_t n)
{
	put_chunk(direction, bytes, n, "");
}

// What a break gave the receiving end in its place: bytes no client sent.
void trace_break_bytes(char direction, const char *bytes, size_t n)
{
	put_chunk(direction, bytes, n, " break");
}

// One line, "TIME * words", formatted as the program's other messages are.
void trace_event(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
	if (!tracing())
		return;
	note_skipped();
	if (trace.skipped_events != 0 || trace.skipped_bytes != 0 || !room_for(record_most)) {
		++trace.skipped_events;
		return;
	}
	char *at = trace.text + trace.used;
	at += put_time(at);
	*at++ = ' ';
	*at++ = '*';
	*at++ = ' ';
	va_list args;
	va_start(args, format);
	// The analyzer of clang 14 loses va_start here.
	const int n = vsnprintf(at, 1024, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
	va_end(args);
	at += n < 0 ? 0 : n < 1024 ? n : 1023;
	*at++ = '\n';
	trace.used = static_cast<size_t>(at - trace.text);
}


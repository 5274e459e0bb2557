// SPDX-License-Identifier: ISC
// The trace: every chunk as it is delivered, and what happens on the line, on one
// clock. It is written from a buffer of its own and never holds the relay: what
// does not fit while the reader lags is skipped and counted.
#include "trace.h"
#include "record_file.h"
#include "warn.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>

namespace {

constexpr size_t trace_size = size_t{256} * 1024;
constexpr size_t record_most = size_t{8} * 1024;  // one chunk's record, or an event line
constexpr int row_bytes = 16;

struct TraceState {
	RecordFile file;
	bool socket = false;  // written with MSG_DONTWAIT, as it cannot be reopened
	bool blocked = false;  // the last write found no room: wait until it is writable
	bool regular = false;  // a regular file, which a cut record can be taken back from
	bool failing = false;  // writes fail: records are counted, not kept, until one works
	bool said = false;     // a failure is on standard error, once for the run
	struct timespec start {};
	char text[trace_size + 1];  // and a NUL to end a look through it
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
	return trace.used + n <= trace_size;
}

// Said as soon as there is room again, before the next record.
void note_skipped()
{
	// With room for the record that follows, or the note would take its place.
	if ((trace.skipped_bytes == 0 && trace.skipped_events == 0) || trace.failing ||
	    !room_for(128 + record_most))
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

// How the trace and the messages name an end.
const char *end_name(int end)
{
	return end == 0 ? "first" : "second";
}

// "-" is standard error, opened anew so that its own flags stay as they are.
bool trace_open(const char *path)
{
	const bool to_stderr = strcmp(path, "-") == 0;
	struct stat st {};
	record_file_open(trace.file, to_stderr ? "/proc/self/fd/2" : path, !to_stderr);
	if (trace.file.fd < 0 && to_stderr) {
		trace.file.fd = 2;  // a socket, as systemd's journal gives, cannot be opened anew
		trace.socket = fstat(2, &st) == 0 && S_ISSOCK(st.st_mode);
	}
	if (trace.file.fd < 0) {
		warn_errno("Cannot trace to %s", path);
		return false;
	}
	trace.regular = fstat(trace.file.fd, &st) == 0 && S_ISREG(st.st_mode);
	clock_gettime(CLOCK_MONOTONIC, &trace.start);
	return true;
}

// A start that failed leaves no trace file it made.
void trace_undo()
{
	record_file_undo(trace.file);
}

bool tracing()
{
	return trace.file.fd >= 0;
}

// The descriptor to wait on until the trace can be written, or -1.
int trace_waiting()
{
	return trace.blocked ? trace.file.fd : -1;
}

// Where the record holding byte `at` of the text begins: its rows are indented.
static size_t record_start(size_t at)
{
	while (at > 0 && (trace.text[at - 1] != '\n' || trace.text[at] == ' '))
		--at;
	return at;
}

// What one record held: a chunk's bytes, an event, or a note's own count.
static void count_record(const char *record)
{
	const char *kind = strchr(record, ' ');
	if (kind == nullptr || kind[1] == '\0' || kind[2] == '\0')
		return;
	char *end = nullptr;
	const unsigned long long n = strtoull(kind + 3, &end, 10);
	const bool counted = end != kind + 3;
	if (kind[1] != '*' || (counted && strncmp(end, " bytes not shown\n", 17) == 0))
		trace.skipped_bytes += n;
	else if (counted && strncmp(end, " events not shown\n", 18) == 0)
		trace.skipped_events += static_cast<unsigned long>(n);
	else
		++trace.skipped_events;
}

// Counts the records from `at` on as not shown: a lost note gives its count back.
static void count_lost(size_t at)
{
	trace.text[trace.used] = '\0';
	while (at < trace.used) {
		const char *record = trace.text + at;
		count_record(record);
		const char *next = strchr(record, '\n');
		while (next != nullptr && next[1] == ' ')
			next = strchr(next + 1, '\n');
		at = next == nullptr ? trace.used : static_cast<size_t>(next + 1 - trace.text);
	}
}

// A write failed after `sent` bytes: a record cut in two is taken back from a file,
// and what is left out is counted, to be told once writing works again.
static void lose_the_rest(size_t sent, int error)
{
	const size_t cut = record_start(sent);
	const off_t end = trace.regular && cut < sent ? lseek(trace.file.fd, 0, SEEK_CUR) : -1;
	if (end >= 0 && ftruncate(trace.file.fd, end - static_cast<off_t>(sent - cut)) < 0)
		warn_call("ftruncate");
	count_lost(cut);
	trace.used = 0;
	trace.failing = true;
	if (!trace.said)
		fprintf(stderr, "Cannot write the trace: %s\n", strerror(error));
	trace.said = true;
}

void trace_flush()
{
	if (trace.failing) {
		trace.failing = false;  // try again, with the count of what was left out
		note_skipped();
	}
	size_t sent = 0;
	while (sent < trace.used) {
		const ssize_t n = trace.socket ? send(trace.file.fd, trace.text + sent, trace.used - sent, MSG_DONTWAIT | MSG_NOSIGNAL)
					       : write(trace.file.fd, trace.text + sent, trace.used - sent);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			break;
		if (n <= 0) {
			lose_the_rest(sent, n < 0 ? errno : EIO);
			return;
		}
		sent += static_cast<size_t>(n);
		if (sent == trace.used) {
			trace.used = sent = 0;
			note_skipped();
		}
	}
	trace.blocked = sent < trace.used;
	trace.used -= sent;
	memmove(trace.text, trace.text + sent, trace.used);
}

static void put_chunk(char direction, const char *bytes, size_t n, const char *mark)
{
	if (!tracing())
		return;
	if (trace.failing)
		trace_flush();  // room again, perhaps: then this record is shown
	note_skipped();
	if (trace.skipped_bytes != 0 || trace.failing || !room_for(record_most)) {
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

// What a break or a byte in error gave the receiving end in its place, as `what`
// names it: bytes no client sent.
void trace_marker(char direction, const char *bytes, size_t n, const char *what)
{
	char mark[32];
	snprintf(mark, sizeof mark, " %s", what);
	put_chunk(direction, bytes, n, mark);
}

// One line, "TIME * words", formatted as the program's other messages are.
void trace_event(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
	if (!tracing())
		return;
	if (trace.failing)
		trace_flush();
	note_skipped();
	if (trace.skipped_events != 0 || trace.skipped_bytes != 0 || trace.failing || !room_for(record_most)) {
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


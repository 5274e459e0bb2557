// SPDX-License-Identifier: ISC
// pcapng: a section header, an interface per end, and an enhanced packet block
// per record. Each record starts with the RTAC serial header (its time, its event,
// the end's lines) before the bytes. A record holds what an end sent with no
// silence inside longer than 1.5 characters, timed on the wire's clock under
// --pace and by delivery without it, so one Modbus RTU frame is one record.
#include "capture.h"
#include "clock.h"
#include "record_file.h"
#include "trace.h"
#include "warn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr size_t capture_size = size_t{256} * 1024;
constexpr size_t frame_most = size_t{16} * 1024;
constexpr size_t block_most = frame_most + 512;
constexpr uint16_t linktype_rtac_serial = 250;
constexpr double frame_gap_chars = 1.5;   // a longer silence ends a frame
constexpr double frames_gap_chars = 3.5;  // and one between frames is no shorter
// A frame whose silence is over waits this long for the next bytes to end it, and
// records this long to be written together: a wake-up of their own for each
// would double the relay's cost at a serial stream.
constexpr double linger_us = 50000;
constexpr size_t flush_at = size_t{64} * 1024;

constexpr uint32_t section_header = 0x0A0D0D0A;
constexpr uint32_t interface_description = 1;
constexpr uint32_t enhanced_packet = 6;
constexpr uint16_t opt_comment = 1;
constexpr uint16_t shb_userappl = 4;
constexpr uint16_t if_name = 2;
constexpr uint16_t if_tsresol = 9;
constexpr uint16_t epb_flags = 2;
constexpr unsigned char nanoseconds = 9;

enum Event : unsigned char {
	status_change = 0,
	data_tx_start = 1,
	data_rx_start = 2,
	capture_data_lost = 5,
	framing_error = 7,
	parity_error = 8,
	serial_break_event = 9,
	serial_overflow_event = 10,
};

struct Frame {
	unsigned char bytes[frame_most];
	size_t n;
	double first_us;  // its first byte began on the wire
	double end_us;    // its last byte was done
	double char_us;   // a character's time at the sender's settings
	bool continues;   // the way holds its next byte, due within the frame
	char note[128];   // the silence before it broke the rule between frames
};

struct Block {
	unsigned char bytes[block_most];
	size_t n;
};

struct CaptureState {
	RecordFile file;
	bool blocked = false;  // the last write found no room: wait until it is writable
	bool started = false;
	double flush_due_us = 0;  // when what the buffer holds is written; 0: it holds nothing
	double mono_base_us = 0;
	struct timespec real_base {};
	int lines[2] = {};
	unsigned long lost[2] = {};  // records that found no room, to be told
	Frame frames[2];
	Block block;
	unsigned char out[capture_size];
	size_t used = 0;
} capture;

void put_raw(Block &b, const void *bytes, size_t n)
{
	if (n > 0)
		memcpy(b.bytes + b.n, bytes, n);
	b.n += n;
}

void put_u16(Block &b, uint16_t v)
{
	put_raw(b, &v, sizeof v);
}

void put_u32(Block &b, uint32_t v)
{
	put_raw(b, &v, sizeof v);
}

// pcapng pads what follows a length to 32 bits.
void put_padded(Block &b, const void *bytes, size_t n)
{
	put_raw(b, bytes, n);
	while (b.n % 4 != 0)
		b.bytes[b.n++] = 0;
}

void put_option(Block &b, uint16_t code, const void *value, size_t n)
{
	put_u16(b, code);
	put_u16(b, static_cast<uint16_t>(n));
	put_padded(b, value, n);
}

void begin_block(Block &b, uint32_t type)
{
	b.n = 0;
	put_u32(b, type);
	put_u32(b, 0);  // its length, once known
}

void end_block(Block &b)
{
	put_u32(b, 0);  // opt_endofopt
	const auto total = static_cast<uint32_t>(b.n + 4);
	put_u32(b, total);
	memcpy(b.bytes + 4, &total, sizeof total);
}

bool room_for(size_t n)
{
	return capture.used + n <= capture_size;
}

void take_block(const Block &b)
{
	if (capture.used == 0)
		capture.flush_due_us = static_cast<double>(monotonic_us()) + linger_us;
	memcpy(capture.out + capture.used, b.bytes, b.n);
	capture.used += b.n;
}

// The wall-clock time of a monotonic one: no 64-bit division, which would draw
// libgcc into the i686 build.
void wall_time(double mono_us, uint32_t &sec, uint32_t &nsec)
{
	// Records are never older than the capture, and a cast takes the whole part: no libm.
	const double since_us = mono_us > capture.mono_base_us ? mono_us - capture.mono_base_us : 0;
	const auto whole = static_cast<long long>(since_us / 1e6);
	long long s = static_cast<long long>(capture.real_base.tv_sec) + whole;
	long ns = capture.real_base.tv_nsec + static_cast<long>((since_us - static_cast<double>(whole) * 1e6) * 1000);
	if (ns >= 1000000000) {
		ns -= 1000000000;
		++s;
	}
	sec = static_cast<uint32_t>(s);
	nsec = static_cast<uint32_t>(ns);
}

unsigned char rtac_lines(int tiocm)
{
	constexpr struct {
		int tiocm;
		unsigned char rtac;
	} bits[] = {{TIOCM_CTS, 0x01}, {TIOCM_CD, 0x02}, {TIOCM_DSR, 0x04}, {TIOCM_RTS, 0x08}, {TIOCM_DTR, 0x10}, {TIOCM_RNG, 0x20}};
	unsigned char rtac = 0;
	for (const auto &bit : bits)
		rtac |= (tiocm & bit.tiocm) != 0 ? bit.rtac : 0;  // cppcheck-suppress useStlAlgorithm
	return rtac;
}

// The first end's records go out from the cable's point of view, the second's come
// in: Wireshark's Modbus dissector then tells queries from responses.
void build_record(Block &b, int end, double at_us, Event event, const unsigned char *payload, size_t n,
		  const char *comment)
{
	uint32_t sec = 0;
	uint32_t nsec = 0;
	wall_time(at_us, sec, nsec);
	const uint64_t ts = uint64_t{sec} * 1000000000 + nsec;
	begin_block(b, enhanced_packet);
	put_u32(b, static_cast<uint32_t>(end));
	put_u32(b, static_cast<uint32_t>(ts >> 32));
	put_u32(b, static_cast<uint32_t>(ts));
	put_u32(b, static_cast<uint32_t>(12 + n));
	put_u32(b, static_cast<uint32_t>(12 + n));
	put_u32(b, htonl(sec));
	put_u32(b, htonl(nsec / 1000));
	const unsigned char event_and_lines[4] = {event, rtac_lines(capture.lines[end]), 0, 0};
	put_raw(b, event_and_lines, sizeof event_and_lines);
	put_padded(b, payload, n);
	const uint32_t direction = end == 0 ? 2 : 1;  // outbound, inbound
	put_option(b, epb_flags, &direction, sizeof direction);
	if (comment != nullptr)
		put_option(b, opt_comment, comment, strlen(comment));
	end_block(b);
}

// Said as soon as there is room again, before the next record.
void note_lost()
{
	if ((capture.lost[0] == 0 && capture.lost[1] == 0) || !room_for(size_t{512} + block_most))
		return;
	for (int end = 0; end < 2; ++end) {
		if (capture.lost[end] == 0)
			continue;
		char comment[64];
		snprintf(comment, sizeof comment, "%lu records not captured", capture.lost[end]);
		build_record(capture.block, end, static_cast<double>(monotonic_us()), capture_data_lost, nullptr, 0, comment);
		take_block(capture.block);
		capture.lost[end] = 0;
	}
}

void put_record(int end, double at_us, Event event, const unsigned char *payload, size_t n, const char *comment)
{
	note_lost();
	Block &b = capture.block;
	build_record(b, end, at_us, event, payload, n, comment);
	if (capture.lost[0] != 0 || capture.lost[1] != 0 || !room_for(b.n)) {
		++capture.lost[end];
		return;
	}
	take_block(b);
}

void put_frame(int end)
{
	Frame &f = capture.frames[end];
	put_record(end, f.first_us, end == 0 ? data_tx_start : data_rx_start, f.bytes, f.n, f.note[0] != '\0' ? f.note : nullptr);
	f.n = 0;
	f.note[0] = '\0';
	f.continues = false;
}

// A frame goes on while its way holds the next byte, due within the frame.
void holds_next(Frame &f, double next_us)
{
	f.continues = f.n > 0 && next_us > 0 && next_us <= f.end_us + frame_gap_chars * f.char_us;
}

bool silence_over(const Frame &f, double now_us)
{
	return f.n > 0 && !f.continues && now_us >= f.end_us + frame_gap_chars * f.char_us;
}

// Frames whose silence is over go out before any record that follows them, the
// earlier first, so that the records are in the order of the line.
void close_frames_over()
{
	const auto now = static_cast<double>(monotonic_us());
	const Frame *f = capture.frames;
	const bool over[2] = {silence_over(f[0], now), silence_over(f[1], now)};
	const int first = over[1] && (!over[0] || f[1].first_us < f[0].first_us) ? 1 : 0;
	for (const int end : {first, 1 - first})
		if (over[end])
			put_frame(end);
}

// An end's frame ends before a record of its own.
void close_frame(int end)
{
	close_frames_over();
	if (capture.frames[end].n > 0)
		put_frame(end);
}

// A silence that ended a frame but is too short to come between frames breaks
// Modbus RTU's rules: said on the frame it comes before, and in the trace.
void note_short_silence(int end, double silence_us, double char_us)
{
	const double chars = silence_us / char_us;
	if (chars >= frames_gap_chars)
		return;
	Frame &f = capture.frames[end];
	snprintf(f.note, sizeof f.note, "silence of %.1f characters before this frame: over %.1f within a frame, under %.1f between frames",
		 chars, frame_gap_chars, frames_gap_chars);
	trace_event("%s end silence of %.1f characters: over %.1f within a frame, under %.1f between frames", end_name(end),
		    chars, frame_gap_chars, frames_gap_chars);
}

void stop_capturing(int error)
{
	fprintf(stderr, "Cannot write the capture: %s\n", strerror(error));
	trace_event("capture stopped: %s", strerror(error));
	close(capture.file.fd);
	capture.file.fd = -1;
	capture.started = false;
	capture.used = 0;
}

void put_header(const char *const name[2])
{
	Block &b = capture.block;
	begin_block(b, section_header);
	put_u32(b, 0x1A2B3C4D);
	put_u16(b, 1);
	put_u16(b, 0);
	put_u32(b, 0xffffffff);  // the section's length is not known
	put_u32(b, 0xffffffff);
	const char app[] = "wirepair " WIREPAIR_VERSION;
	put_option(b, shb_userappl, app, strlen(app));
	end_block(b);
	take_block(b);
	for (int end = 0; end < 2; ++end) {
		begin_block(b, interface_description);
		put_u16(b, linktype_rtac_serial);
		put_u16(b, 0);
		put_u32(b, 0);  // no snap length
		put_option(b, if_name, name[end], strnlen(name[end], 512));
		put_option(b, if_tsresol, &nanoseconds, 1);
		end_block(b);
		take_block(b);
	}
}

} // namespace

// A fifo opens at once, read and write, without a reader, who may come later; a
// file gets a section of its own after what it holds, as a trace is appended.
bool capture_open(const char *path)
{
	if (record_file_open(capture.file, path, true))
		return true;
	warn_errno("Cannot capture to %s", path);
	return false;
}

// A start that failed leaves no capture file it made.
void capture_undo()
{
	record_file_undo(capture.file);
}

// The section and its two interfaces, named as the announce line names the ends.
void capture_start(const char *const name[2])
{
	if (capture.file.fd < 0)
		return;
	capture.mono_base_us = static_cast<double>(monotonic_us());
	clock_gettime(CLOCK_REALTIME, &capture.real_base);
	put_header(name);
	capture.started = true;
}

bool capturing()
{
	return capture.started;
}

// The descriptor to wait on until the capture can be written, or -1.
int capture_waiting()
{
	return capture.blocked ? capture.file.fd : -1;
}

// What a write leaves is kept, so no block is ever cut.
void capture_flush()
{
	if (capture.file.fd < 0)
		return;
	size_t sent = 0;
	while (sent < capture.used) {
		const ssize_t n = write(capture.file.fd, capture.out + sent, capture.used - sent);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			break;
		if (n <= 0) {
			stop_capturing(n < 0 ? errno : EIO);
			return;
		}
		sent += static_cast<size_t>(n);
	}
	capture.blocked = sent < capture.used;
	capture.used -= sent;
	memmove(capture.out, capture.out + sent, capture.used);
	note_lost();
}

// The frames still open, out with the rest: a fifo's reader is given a moment to
// take it, as a block left half written would end the capture cut short.
void capture_finish()
{
	constexpr int finish_ms = 2000;
	if (!capture.started)
		return;
	close_frame(0);
	close_frame(1);
	const long long until = monotonic_ms() + finish_ms;
	capture_flush();
	while (capture.file.fd >= 0 && capture.used > 0 && monotonic_ms() < until) {
		struct pollfd room {capture.file.fd, POLLOUT, 0};
		if (poll(&room, 1, static_cast<int>(until - monotonic_ms())) <= 0)
			break;
		capture_flush();
	}
}

// Bytes end `sender` sent, as delivered: byte k began on the wire at first_us +
// k * spacing_us. The frame stays open while the way holds its next byte, though
// the relay be held up before it looks again.
void capture_bytes(int sender, const char *bytes, size_t n, const Wire &wire)
{
	if (!capture.started)
		return;
	const double spacing_us = wire.spacing_us;
	Frame &f = capture.frames[sender];
	for (size_t k = 0; k < n; ++k) {
		const double start = wire.first_us + static_cast<double>(k) * spacing_us;
		const double silence = start - f.end_us;
		const bool long_silence = silence > frame_gap_chars * f.char_us;
		if (f.n > 0 && (long_silence || f.n == frame_most))
			close_frame(sender);
		// The frame before may have gone out already, its silence being over.
		if (f.n == 0 && spacing_us > 0 && long_silence && f.end_us > 0)
			note_short_silence(sender, silence, f.char_us);
		if (f.n == 0)
			f.first_us = start;
		f.bytes[f.n++] = static_cast<unsigned char>(bytes[k]);
		f.end_us = start + spacing_us;
		f.char_us = wire.char_us;
	}
	holds_next(f, wire.next_us);
}

// An end's lines: TIOCM_DTR and RTS as it drives them, CTS, DSR, CD and RI as it sees them.
void capture_lines(int end, int lines)
{
	if (!capture.started || lines == capture.lines[end])
		return;
	close_frame(end);
	capture.lines[end] = lines;
	put_record(end, static_cast<double>(monotonic_us()), status_change, nullptr, 0, nullptr);
}

void capture_break(int sender)
{
	if (!capture.started)
		return;
	close_frame(sender);
	put_record(sender, static_cast<double>(monotonic_us()), serial_break_event, nullptr, 0, nullptr);
}

void capture_bad_byte(int sender, bool parity, unsigned char byte, double at_us)
{
	if (!capture.started)
		return;
	close_frame(sender);
	put_record(sender, at_us, parity ? parity_error : framing_error, &byte, 1, nullptr);
}

void capture_overrun(int receiver, size_t lost)
{
	if (!capture.started)
		return;
	char comment[48];
	snprintf(comment, sizeof comment, "%zu bytes lost", lost);
	close_frame(receiver);
	put_record(receiver, static_cast<double>(monotonic_us()), serial_overflow_event, nullptr, 0, comment);
}

// When the first open frame's silence is long enough to end it; 0: none is open.
long long capture_due_us()
{
	long long first = capture.used > 0 && !capture.blocked ? static_cast<long long>(capture.flush_due_us) + 1 : 0;
	for (const Frame &f : capture.frames)
		if (f.n > 0 && !f.continues)
			first = earliest(first, static_cast<long long>(f.end_us + frame_gap_chars * f.char_us + linger_us) + 1);  // cppcheck-suppress useStlAlgorithm
	return first;
}

// `next_us`: when the next byte each end's way holds begins on the wire, 0 if it
// holds none that will go on its own. Both are known before either frame closes,
// since closing one closes the other if its silence is over.
void capture_due(const double next_us[2])
{
	if (!capture.started)
		return;
	for (int end = 0; end < 2; ++end)
		holds_next(capture.frames[end], next_us[end]);
	const auto now = static_cast<double>(monotonic_us());
	for (int end = 0; end < 2; ++end) {
		const Frame &f = capture.frames[end];
		if (f.n > 0 && !f.continues && now >= f.end_us + frame_gap_chars * f.char_us + linger_us)
			close_frame(end);
	}
}

// Written once it has waited long enough or holds enough, or once a blocked
// descriptor takes more.
void capture_write_due(bool writable)
{
	if (capture.blocked ? writable
			    : capture.used >= flush_at || static_cast<double>(monotonic_us()) >= capture.flush_due_us)
		capture_flush();
}

// SPDX-License-Identifier: ISC
// The capture, read back by tshark as a user reads it: Modbus RTU frames as
// records, every byte in its end's records, the lines, breaks and errors in
// place, and a fifo read while the relay runs.
#include "clients.h"
#include "process.h"

#include <csignal>
#include <sys/stat.h>
#include <termios.h>
#include <thread>

namespace wp {
namespace {

constexpr int status_change = 0x00;
constexpr int data_tx_start = 0x01;
constexpr int data_rx_start = 0x02;
constexpr int framing_error = 0x07;
constexpr int parity_error = 0x08;
constexpr int serial_break_event = 0x09;
constexpr int capture_data_lost = 0x05;

// One record as tshark shows it.
struct Record {
	double time;
	int interface;
	int direction;      // 0 sent, 1 received
	int event;
	std::string lines;  // DTR RTS DSR DCD CTS RING, each 0 or 1
	std::string payload;
	std::string info;    // the summary, as Wireshark's list shows it
	std::string expert;  // what tshark found wrong, if anything
	std::string comment;
};

const std::vector<std::string> fields{"frame.time_epoch", "frame.interface_id", "frame.p2p_dir", "rtacser.eventtype",
				      "rtacser.dtr", "rtacser.rts", "rtacser.dsr", "rtacser.dcd", "rtacser.cts",
				      "rtacser.ring", "data.data", "_ws.col.Info", "_ws.expert.message", "frame.comment"};

std::vector<std::string> split(const std::string &line, char by)
{
	std::vector<std::string> parts(1);
	for (const char c : line)
		if (c == by)
			parts.emplace_back();
		else
			parts.back() += c;
	return parts;
}

std::string hex(const std::string &bytes)
{
	std::string out;
	char two[3];
	for (const char c : bytes) {
		snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
		out += two;
	}
	return out;
}

std::string unhex(const std::string &hex)
{
	std::string bytes;
	for (size_t k = 0; k + 1 < hex.size(); k += 2)
		bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
	return bytes;
}

Record parse_record(const std::string &line)
{
	const std::vector<std::string> f = split(line, '\t');
	if (f.size() != fields.size()) {
		ADD_FAILURE() << "not a record: " << line;
		return {};
	}
	Record r{std::stod(f[0]), std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3], nullptr, 16), "", unhex(f[10]), f[11], f[12], f[13]};
	for (size_t k = 4; k < 10; ++k)
		r.lines += f[k];
	return r;
}

// tshark's records of a capture, its payload decoded as Modbus RTU if asked.
std::vector<Record> read_capture(const std::string &path, bool modbus = false)
{
	const std::string home = temp_dir();  // its own settings, not root's
	const std::string out = home + "/records";
	// Into a file: a pipe would fill before the wait for its end reads it.
	std::vector<std::string> args{"-c", "exec tshark \"$@\" >\"$0\"", out, "-r", path, "-T", "fields", "-E", "separator=/t"};
	if (modbus) {
		args.emplace_back("-d");
		args.emplace_back("rtacser.data=mbrtu");
	}
	for (const std::string &field : fields) {
		args.emplace_back("-e");
		args.push_back(field);
	}
	Launch launch = command("/bin/sh", args);
	launch.env = {"HOME=" + home};
	Process tshark(launch);
	EXPECT_EQ(tshark.wait_exit(), 0) << tshark.stderr_text();
	std::vector<Record> records;
	for (const std::string &line : split(read_file(out), '\n'))
		if (!line.empty())
			records.push_back(parse_record(line));
	return records;
}

bool is_data(const Record &r)
{
	return r.event == data_tx_start || r.event == data_rx_start;
}

std::vector<Record> of_end(const std::vector<Record> &records, int end)
{
	std::vector<Record> some;
	for (const Record &r : records)
		if (r.interface == end)
			some.push_back(r);
	return some;
}

// Ends a relay with no command as its user would, so that it writes the capture out.
void end_relay(Relay &relay)
{
	ASSERT_EQ(kill(relay.pid(), SIGTERM), 0);
	EXPECT_EQ(relay.wait_exit(), 128 + SIGTERM);
}

class ModbusCapture : public testing::TestWithParam<const char *> {};

// A master's queries come from the first end and the slave's responses from the
// second, each frame one record, so tshark decodes each whole. At 115200 baud a
// slice of the wire holds many characters, and a frame outlasts its slices.
TEST_P(ModbusCapture, FramesAreRecordsTsharkDecodes)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--pace", "--capture=" + dir + "/capture", dir + "/a", dir + "/b", "--", "/usr/bin/python3",
			       client_script("modbus_pair.py"), "10", GetParam(), "reads"}));
	ASSERT_NE(relay.announce(), "");
	ASSERT_EQ(relay.wait_exit(std::chrono::minutes(2)), 0) << relay.stderr_text();
	ASSERT_EQ(relay.stdout_rest(), "ok 10\n");
	std::vector<Record> frames;
	for (const Record &r : read_capture(dir + "/capture", true))
		if (is_data(r))
			frames.push_back(r);
	ASSERT_GE(frames.size(), 20u);
	for (size_t k = 1; k < frames.size(); ++k)
		EXPECT_TRUE(frames[k].time >= frames[k - 1].time) << "record " << k;
	std::string listing = "the data records:";
	for (const Record &r : frames)
		listing += "\n  " + std::to_string(r.time) + " end " + std::to_string(r.interface) + " " + hex(r.payload);
	SCOPED_TRACE(listing);
	// The 10 reads once the slave answered: each query and its response one record,
	// in turn. The polls before them are not asked to decode: while the relay starts
	// the master, a query of theirs may come in two pieces read far apart.
	for (size_t k = frames.size() - 20; k < frames.size(); ++k) {
		const Record &r = frames[k];
		EXPECT_EQ(r.expert, "") << "record " << k << ": " << r.info;
		const bool query = (frames.size() - k) % 2 == 0;
		const char *says = query ? "Query: Unit:   1, Func:   3:" : "Response: Unit:   1, Func:   3:";
		EXPECT_NE(r.info.find(says), std::string::npos) << "record " << k << ": " << r.info;
		EXPECT_TRUE(query ? r.interface == 0 && r.direction == 0 && r.event == data_tx_start
				  : r.interface == 1 && r.direction == 1 && r.event == data_rx_start)
			<< "record " << k << ": " << r.info;
	}
}

INSTANTIATE_TEST_SUITE_P(Baud, ModbusCapture, testing::Values("19200", "115200"));

// Unpaced, every byte each way is in its end's records, in order and whole.
TEST(Capture, EveryByteEachWayIsInItsEndsRecords)
{
	constexpr size_t size = 100000;
	const std::string dir = temp_dir();
	Relay relay(with_args({"--capture=" + dir + "/capture", dir + "/a", dir + "/b"}));
	ASSERT_NE(relay.announce(), "");
	std::string sent[2];
	for (size_t k = 0; k < size; ++k) {
		sent[0] += static_cast<char>(k * 7 % 251);
		sent[1] += static_cast<char>(k * 13 % 241);
	}
	Client a(dir + "/a");
	Client b(dir + "/b");
	std::string got[2];
	std::thread to_b([&] { got[0] = b.receive(size); });
	std::thread to_a([&] { got[1] = a.receive(size); });
	std::thread from_b([&] { b.send(sent[1]); });
	a.send(sent[0]);
	from_b.join();
	to_a.join();
	to_b.join();
	ASSERT_TRUE(got[0] == sent[0] && got[1] == sent[1]) << "the relay lost bytes";
	end_relay(relay);
	const std::vector<Record> records = read_capture(dir + "/capture");
	for (int end = 0; end < 2; ++end) {
		std::string captured;
		for (const Record &r : of_end(records, end)) {
			EXPECT_EQ(r.event, end == 0 ? data_tx_start : data_rx_start);
			EXPECT_EQ(r.direction, end);
			captured += r.payload;
		}
		EXPECT_TRUE(captured == sent[end]) << "end " << end << ": " << captured.size() << " of " << size;
	}
}

// DTR dropped and raised, and a break between two bytes: each in its place.
TEST(Capture, LinesAndABreakComeInPlace)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--capture=" + dir + "/capture", dir + "/a", dir + "/b", "--", "/usr/bin/python3",
			       client_script("capture_lines.py")}));
	ASSERT_NE(relay.announce(), "");
	ASSERT_EQ(relay.wait_exit(), 0) << relay.stderr_text();
	ASSERT_EQ(relay.stdout_rest(), "ok\n");
	const std::vector<Record> records = read_capture(dir + "/capture");
	// From "A" to "B" on the first end: DTR off (all else on), DTR on, the break.
	const std::vector<Record> first = of_end(records, 0);
	std::string seen;
	for (const Record &r : first) {
		if (r.event == data_tx_start)
			seen += "[" + r.payload + "]";
		else if (r.event == status_change && !seen.empty())
			seen += "(" + r.lines + ")";
		else if (r.event == serial_break_event)
			seen += "break";
		else if (!seen.empty())
			seen += "?";
	}
	EXPECT_EQ(seen.substr(0, seen.find("[B]") + 3), "[A](011110)(111110)break[B]");
	// The second end sees its DSR and DCD follow.
	std::string dsr;
	for (const Record &r : of_end(records, 1))
		if (r.event == status_change)
			dsr += r.lines.substr(2, 2) + " ";
	EXPECT_NE(dsr.find("11 00 11 "), std::string::npos) << dsr;
}

struct Erred {
	const char *name;
	const char *fault;
	int event;
};

class ErrorRecords : public testing::TestWithParam<Erred> {};

// Each byte received in error is a record of its own, on its sender's interface.
TEST_P(ErrorRecords, ComeForEachByteInError)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--seed=1", std::string("--fault=first:") + GetParam().fault + "=1",
			       "--capture=" + dir + "/capture", dir + "/a", dir + "/b"}));
	ASSERT_NE(relay.announce(), "");
	Client b(dir + "/b");
	struct termios t {};
	ASSERT_EQ(tcgetattr(b.fd(), &t), 0);
	t.c_iflag |= INPCK | PARMRK;
	ASSERT_EQ(tcsetattr(b.fd(), TCSANOW, &t), 0);
	Client a(dir + "/a");
	a.send("abc");
	EXPECT_EQ(b.receive(9).size(), 9u);
	end_relay(relay);
	std::string bytes;
	for (const Record &r : of_end(read_capture(dir + "/capture"), 0)) {
		EXPECT_EQ(r.event, GetParam().event);
		bytes += r.payload;
	}
	EXPECT_EQ(bytes.size(), 3u);
}

const Erred erred[] = {
	{"Parity", "flip", parity_error},
	{"Framing", "frame", framing_error},
};

INSTANTIATE_TEST_SUITE_P(Cases, ErrorRecords, testing::ValuesIn(erred), case_name<Erred>);

// Under --pace, a silence that ends a frame but is too short to come between
// frames (over 1.5 characters, under 3.5) is said on the frame after it and in
// the trace. At 300 baud a character is 37 ms: the 80 ms pause is 2.2 of them,
// with room either side for a loaded machine.
TEST(Capture, ASilenceTooShortBetweenFramesIsSaid)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--pace", "--capture=" + dir + "/capture", "--trace=" + dir + "/trace", dir + "/a", dir + "/b"}));
	ASSERT_NE(relay.announce(), "");
	Client a(dir + "/a");
	Client b(dir + "/b");
	set_speed(a.fd(), 300);
	a.send("AB");
	ASSERT_EQ(b.receive(2), "AB");
	std::this_thread::sleep_for(std::chrono::milliseconds(80));
	a.send("CD");
	ASSERT_EQ(b.receive(2), "CD");
	end_relay(relay);
	std::vector<Record> frames;
	for (const Record &r : of_end(read_capture(dir + "/capture"), 0))
		if (is_data(r))
			frames.push_back(r);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(frames[0].payload + frames[1].payload, "ABCD");
	EXPECT_EQ(frames[0].comment, "");
	EXPECT_EQ(frames[1].comment.rfind("silence of ", 0), 0u) << frames[1].comment;
	EXPECT_NE(frames[1].comment.find(" characters before this frame: over 1.5 within a frame, under 3.5 between frames"),
		  std::string::npos)
		<< frames[1].comment;
	EXPECT_NE(read_file(dir + "/trace").find(" * first end silence of "), std::string::npos);
}

// A relay held up just after it gave a frame's first byte, as on a loaded machine,
// while the other end's frame before it ran out its silence: closing that one
// leaves this one open, since its way holds its next byte, so it is one record.
TEST(Capture, AFrameHeldUpAfterItsFirstByteStaysOneRecord)
{
	const std::string dir = temp_dir();
	Launch launch = with_fault("stop-after-write=2");
	launch.args = {"--pace", "--capture=" + dir + "/capture", dir + "/a", dir + "/b"};
	Relay relay(launch);
	ASSERT_NE(relay.announce(), "");
	Client a(dir + "/a");
	Client b(dir + "/b");
	set_speed(a.fd(), 19200);
	set_speed(b.fd(), 19200);
	a.send("Q");
	ASSERT_EQ(b.receive(1), "Q");
	b.send("RESPONSE");
	ASSERT_TRUE(relay.wait_stopped()) << "the second write did not stop the relay";
	ASSERT_EQ(a.receive(1), "R");
	// Q's frame closes 1.5 characters and 50 ms after it ended: on the clock, not an event.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	relay.resume();
	EXPECT_EQ(a.receive(7), "ESPONSE");
	end_relay(relay);
	const std::vector<Record> records = read_capture(dir + "/capture");
	std::vector<std::string> frames[2];
	for (const Record &r : records)
		if (is_data(r))
			frames[r.interface].push_back(r.payload);
	EXPECT_EQ(frames[0], std::vector<std::string>{"Q"});
	EXPECT_EQ(frames[1], std::vector<std::string>{"RESPONSE"});
}

// A fifo nobody reads holds the relay up no more than a trace does: what finds no
// room is left out and told, and what is written stays whole pcapng.
TEST(Capture, AStalledReaderLosesRecordsNeverTheLine)
{
	constexpr size_t size = 1 << 20;
	const std::string dir = temp_dir();
	const std::string fifo = dir + "/capture";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	Relay relay(with_args({"--capture=" + fifo, dir + "/a", dir + "/b"}));
	ASSERT_NE(relay.announce(), "");
	Client a(dir + "/a");
	Client b(dir + "/b");
	std::string sent(size, '\0');
	for (size_t k = 0; k < size; ++k)
		sent[k] = static_cast<char>(k * 31 % 253);
	std::string got;
	std::thread reader([&] { got = b.receive(size); });
	a.send(sent);
	reader.join();
	ASSERT_TRUE(got == sent) << "the line lost bytes: " << got.size() << " of " << size;
	Process copy(command("/bin/sh", {"-c", "exec cat \"$0\" >\"$1\"", fifo, dir + "/copy"}));
	// Once it has room again the capture says what it left out, then goes on.
	ASSERT_TRUE(wait_until([&] { return read_file(dir + "/copy").find(" records not captured") != std::string::npos; }));
	a.send("tail");
	EXPECT_EQ(b.receive(4), "tail");
	end_relay(relay);
	EXPECT_EQ(copy.wait_exit(), 0);
	const std::vector<Record> records = read_capture(dir + "/copy");
	ASSERT_FALSE(records.empty());
	bool told = false;
	for (const Record &r : records)
		told = told || (r.event == capture_data_lost && r.comment.find(" records not captured") != std::string::npos);
	EXPECT_TRUE(told);
	EXPECT_TRUE(records.back().payload == "tail") << records.back().payload.size() << " bytes";
}

// tshark reading a fifo shows a record while the relay that wrote it runs on.
TEST(Capture, AFifoIsReadLive)
{
	const std::string dir = temp_dir();
	const std::string fifo = dir + "/capture";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	Relay relay(with_args({"--capture=" + fifo, dir + "/a", dir + "/b"}));
	ASSERT_NE(relay.announce(), "");
	Launch launch = command("tshark", {"-i", fifo, "-l", "-T", "fields", "-e", "data.data"});
	launch.env = {"HOME=" + temp_dir()};
	Process tshark(launch);
	Client a(dir + "/a");
	Client b(dir + "/b");
	a.send("hello");
	EXPECT_EQ(b.receive(5), "hello");
	EXPECT_EQ(tshark.line(), "68656c6c6f") << tshark.stderr_text();
	EXPECT_EQ(kill(relay.pid(), 0), 0) << "the relay ended";
	end_relay(relay);
}

} // namespace
} // namespace wp

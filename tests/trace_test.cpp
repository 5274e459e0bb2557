// SPDX-License-Identifier: ISC
// The trace, read back as a user debugging a protocol reads it: every byte each
// way with its direction and in order, the line's events among them, and a trace
// reader that stops, which must cost the relay nothing.
#include "clients.h"
#include "load.h"
#include "process.h"

#include <cctype>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wp {
namespace {

using wp::operator<<;

// One record of a trace: a delivered chunk, or an event's words.
struct Record {
	char kind;  // '>' or '<' for bytes, '*' for an event
	std::string text;
};

int hex_value(char c)
{
	return isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : c - 'a' + 10;
}

// The rows' hex columns are the bytes; the header's count must match them.
std::vector<Record> parse_trace(const std::string &trace)
{
	std::vector<Record> records;
	size_t expected = 0;
	for (size_t at = 0, next = 0; at < trace.size(); at = next + 1) {
		next = trace.find('\n', at);
		if (next == std::string::npos)
			break;  // a line still being written
		const std::string line = trace.substr(at, next - at);
		if (line.rfind("    ", 0) == 0) {
			for (size_t col = 4; col + 1 < 4 + 48 && line[col] != ' '; col += 3)
				records.back().text += static_cast<char>(hex_value(line[col]) * 16 + hex_value(line[col + 1]));
			continue;
		}
		if (!records.empty() && records.back().kind != '*') {
			EXPECT_EQ(records.back().text.size(), expected) << "rows that do not add up to their header";
		}
		const size_t space = line.find(' ');
		const char kind = line[space + 1];
		records.push_back({kind, kind == '*' ? line.substr(space + 3) : ""});
		if (kind != '*')
			expected = std::stoul(line.substr(space + 3));
	}
	return records;
}

std::vector<Record> only(const std::vector<Record> &records, char kind)
{
	std::vector<Record> some;
	for (const Record &r : records)
		if ((kind == '*') == (r.kind == '*'))
			some.push_back(r);
	return some;
}

class Trace : public testing::Test {
protected:
	std::string dir = temp_dir();
	std::string trace = dir + "/trace";
	std::string a = dir + "/a";
	std::string b = dir + "/b";

	Launch traced(const std::string &to)
	{
		return with_args({"--trace=" + to, a, b});
	}
	// Waits until the trace holds `n` bytes of data; returns its records.
	std::vector<Record> records_once(size_t n)
	{
		std::vector<Record> records;
		wait_until([&] {
			records = parse_trace(read_file(trace));
			size_t bytes = 0;
			for (const Record &r : only(records, '>'))
				bytes += r.text.size();
			return bytes >= n;
		});
		return records;
	}
};

// Strict turns, so that the order of the records is known.
TEST_F(Trace, ShowsEveryByteEachWayInOrderWithItsDirection)
{
	Relay relay(traced(trace));
	ASSERT_EQ(relay.announce(), announce_line(a, b));
	Client first(a);
	Client second(b);
	const std::string all = every_byte();
	for (size_t i = 0; i < all.size(); ++i) {
		first.send(all.substr(i, 1));
		ASSERT_EQ(second.receive(1), all.substr(i, 1));
		second.send(all.substr(255 - i, 1));
		ASSERT_EQ(first.receive(1), all.substr(255 - i, 1));
	}
	const std::vector<Record> chunks = only(records_once(512), '>');
	ASSERT_EQ(chunks.size(), 512u);
	for (size_t i = 0; i < all.size(); ++i) {
		EXPECT_EQ(chunks[2 * i].kind, '>');
		EXPECT_EQ(chunks[2 * i].text, all.substr(i, 1));
		EXPECT_EQ(chunks[2 * i + 1].kind, '<');
		EXPECT_EQ(chunks[2 * i + 1].text, all.substr(255 - i, 1));
	}
	EXPECT_EQ(relay.stderr_text(), "");
}

TEST_F(Trace, ShowsWhatHappensOnTheLineOnceEachInOrderWithTheData)
{
	Relay relay(traced(trace));
	ASSERT_EQ(relay.announce(), announce_line(a, b));
	{
		Client first(a);
		Client second(b);
		ASSERT_NO_FATAL_FAILURE(set_speed(first.fd(), 115200));
		first.send("x");
		ASSERT_EQ(second.receive(1), "x");
		ASSERT_NO_FATAL_FAILURE(set_speed(first.fd(), 250000));
		first.send("y");
		ASSERT_EQ(second.receive(1), "y");
	}
	Locker locker(b);
	ASSERT_TRUE(locker.locked()) << locker.why();
	ASSERT_TRUE(locker.end(SIGKILL));
	const std::vector<std::string> want = {
		"(" + a + ") <=> (" + b + ") at 9600 baud",
		"first end opened",
		"second end opened",
		"first end set 115200 baud, 1 stop bit, -crtscts -ixon -ixoff",
		"speeds differ: first end 115200 baud, second end 9600 baud",
		"> x",
		"first end set 250000 baud, 1 stop bit, -crtscts -ixon -ixoff",
		"speeds differ: first end 250000 baud, second end 9600 baud",
		"> y",
		"second end closed",
		"first end closed",
		"second end opened",
		"second end locked",
		"second end closed",
		"second end unlocked: its last holder went",
	};
	std::vector<std::string> got;
	ASSERT_TRUE(wait_until([&] {
		got.clear();
		for (const Record &r : parse_trace(read_file(trace)))
			got.push_back(r.kind == '*' ? r.text : std::string(1, r.kind) + " " + r.text);
		return got.size() >= want.size();
	})) << testing::PrintToString(got);
	EXPECT_EQ(got, want);
}

// The trace's reader stops: the relay skips what it cannot write, and says so after.
TEST_F(Trace, ThatCannotBeWrittenHoldsUpNothingAndSaysWhatItSkipped)
{
	ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
	Process reader(command("sh", {"-c", "exec cat <\"$0\" >\"$1\"", trace, dir + "/seen"}));
	Relay relay(traced(trace));
	ASSERT_EQ(relay.announce(), announce_line(a, b));
	ASSERT_TRUE(reader.stop());
	{
		Duplex both(a, b, 1000000, patience);
		EXPECT_EQ(both.finish(), "");
	}
	reader.resume();
	EXPECT_TRUE(wait_until([&] { return read_file(dir + "/seen").find(" bytes not shown\n") != std::string::npos; }));
	Client first(a);
	Client second(b);
	first.send("after");
	EXPECT_EQ(second.receive(5), "after");
	EXPECT_TRUE(wait_until([&] { return read_file(dir + "/seen").find(" > 5\n    61 66 74 65 72 ") != std::string::npos; }));
	EXPECT_EQ(relay.stderr_text(), "");
}

// An earlier trace is kept, and standard error can carry one.
TEST_F(Trace, AppendsToAFileAndGoesToStandardErrorForADash)
{
	ASSERT_TRUE(write_file(trace, "an earlier session\n"));
	for (const std::string &to : {trace, std::string("-")}) {
		SCOPED_TRACE(to);
		Relay relay(traced(to));
		ASSERT_EQ(relay.announce(), announce_line(a, b));
		Client first(a);
		Client second(b);
		first.send("hi");
		EXPECT_EQ(second.receive(2), "hi");
		const std::string record = " > 2\n    68 69";
		EXPECT_TRUE(wait_until([&] {
			return (to == "-" ? relay.stderr_text() : read_file(trace)).find(record) != std::string::npos;
		}));
	}
	EXPECT_EQ(read_file(trace).rfind("an earlier session\n", 0), 0u);
}


} // namespace
} // namespace wp

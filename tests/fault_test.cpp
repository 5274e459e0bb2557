// SPDX-License-Identifier: ISC
// Writes and reads that fail, and the order of writes, through the preloaded fault library.
#include "clients.h"
#include "process.h"

namespace wp {
namespace {

using wp::operator<<;

struct WriteFault {
	const char *name;
	const char *words;
	const char *message;
	size_t delivered;  // bytes of the chunk that got out before the failure
};

class WriteFailure : public testing::TestWithParam<WriteFault> {};

TEST_P(WriteFailure, IsReportedAndDropsWhatWasQueuedThenTheRelayGoesOn)
{
	const WriteFault &f = GetParam();
	Relay relay(with_fault(std::string(f.words) + " stop-on-failure"));
	auto ends = relay.ends();
	Client a(ends[0]);
	Client b(ends[1]);

	const std::string chunk = "0123456789";
	a.send(chunk);
	ASSERT_TRUE(relay.wait_stopped()) << "the write did not fail";
	a.send("queued during the pause");
	relay.resume();
	EXPECT_EQ(relay.wait_stderr_lines(1), f.message);

	std::string got = ping_until_carried(a, b);
	a.send("done");
	got += b.receive(4);
	const std::string head = chunk.substr(0, f.delivered);
	ASSERT_EQ(got.substr(0, head.size()), head);
	std::string rest = got.substr(head.size());
	ASSERT_GE(rest.size(), 8u) << got;
	EXPECT_EQ(rest.substr(rest.size() - 4), "done") << got;
	for (size_t i = 0; i + 4 < rest.size(); i += 4)
		EXPECT_EQ(rest.substr(i, 4), "ping") << got;
	EXPECT_EQ(relay.stderr_text(), f.message);
}

const WriteFault write_faults[] = {
	{"FirstWriteFails", "write=-1", "Write error, br=10 bw=-1\n", 0},
	{"FirstWriteReturnsZero", "write=0", "Write error, br=10 bw=0\n", 0},
	{"FailsAfterFourBytes", "write=4 write=-1", "Write error, br=6 bw=-1\n", 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailure, testing::ValuesIn(write_faults), case_name<WriteFault>);

// The pause after a failed write holds its own direction alone. The trace, on the
// relay's own clock, shows the other way's bytes delivered inside the pause.
TEST(WriteFailurePause, HoldsUpNotTheOtherWay)
{
	const std::string dir = temp_dir();
	Launch launch = with_fault("write=-1 stop-on-failure");
	launch.args = {"--trace=" + dir + "/trace"};
	Relay relay(launch);
	auto ends = relay.ends();
	Client a(ends[0]);
	Client b(ends[1]);
	a.send("lost");
	ASSERT_TRUE(relay.wait_stopped()) << "the write did not fail";
	b.send("pong");
	relay.resume();
	EXPECT_EQ(a.receive(4), "pong");
	std::string trace;
	ASSERT_TRUE(wait_until([&] { return (trace = read_file(dir + "/trace")).find(" < 4\n") != std::string::npos; }));
	const size_t pause = trace.find(" * > paused after a write error");
	ASSERT_NE(pause, std::string::npos) << trace;
	const size_t pong = trace.find(" < 4\n");
	const double paused_at = std::stod(trace.substr(trace.rfind('\n', pause) + 1));
	const double pong_at = std::stod(trace.substr(trace.rfind('\n', pong) + 1));
	EXPECT_LT(pong_at - paused_at, 0.5) << trace;
	EXPECT_EQ(relay.stderr_text(), "Write error, br=4 bw=-1\n");
}

TEST(ReadFailure, OtherThanEioOrEagainEndsTheRelay)
{
	Relay relay(with_fault("read=-1"));
	auto ends = relay.ends();
	Client a(ends[0]);
	a.send("x");
	EXPECT_EQ(relay.wait_exit(), 1);
	EXPECT_EQ(relay.stderr_text(), "read: Bad file descriptor\n");
}

// A relay that must end stops its command first, and writes its trace out.
TEST(ReadFailure, UnderACommandStopsItAndWritesTheTraceOut)
{
	const std::string dir = temp_dir();
	Launch launch = with_fault("read=-1");
	launch.args = {"--trace=" + dir + "/trace", dir + "/a", dir + "/b", "--", "/bin/sleep", "600"};
	Relay relay(launch);
	relay.announce();
	Client a(dir + "/a");
	a.send("x");
	EXPECT_EQ(relay.wait_exit(), 1);  // and not after the command's 600 s
	// The loader may say too that the command, of the other build, cannot take the library.
	EXPECT_NE(relay.stderr_text().find("read: Bad file descriptor\n"), std::string::npos) << relay.stderr_text();
	const std::string trace = read_file(dir + "/trace");
	EXPECT_NE(trace.find(" * relay failed\n"), std::string::npos) << trace;
}

// The manual's promise: when both ends bring bytes at once, the first end's chunk
// is written before the second's.
TEST(Order, BothEndsReadyAfterOneWaitServesTheFirstEndFirst)
{
	Relay relay(with_fault("log"));
	auto ends = relay.ends();
	Client a(ends[0]);
	Client b(ends[1]);
	ASSERT_TRUE(relay.stop());
	b.send("2");
	a.send("1");
	relay.resume();
	EXPECT_EQ(a.receive(1), "2");
	EXPECT_EQ(b.receive(1), "1");
	EXPECT_EQ(relay.wait_stderr_lines(2), "wrote to " + ends[1] + "\nwrote to " + ends[0] + "\n");
}

} // namespace
} // namespace wp

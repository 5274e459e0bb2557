// SPDX-License-Identifier: ISC
// The modem lines and BREAK, served to unmodified clients that the relay starts as
// its command: pyserial, a 32-bit and a 64-bit C client, and Go's static one.
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clients.h"

namespace wp {
namespace {

using wp::operator<<;

class Command {
public:
	explicit Command(const std::vector<std::string> &command, const std::vector<std::string> &options = {})
	{
		std::vector<std::string> args(options);
		args.insert(args.end(), {first, second, "--"});
		args.insert(args.end(), command.begin(), command.end());
		relay = std::make_unique<Relay>(with_args(args));
	}
	std::string dir = temp_dir();
	std::string first = dir + "/first";
	std::string second = dir + "/second";
	std::unique_ptr<Relay> relay;
};

std::vector<std::string> lines_script(const std::vector<std::string> &words)
{
	std::vector<std::string> command{"/usr/bin/python3", client_script("modem_lines.py")};
	command.insert(command.end(), words.begin(), words.end());
	return command;
}

// The announce line first, then what the command printed, and its status.
void expect_ok(const std::vector<std::string> &command, const std::vector<std::string> &options = {})
{
	Command c(command, options);
	EXPECT_EQ(c.relay->announce(), announce_line(c.first, c.second));
	EXPECT_EQ(c.relay->line(), "ok") << c.relay->stderr_text();
	EXPECT_EQ(c.relay->wait_exit(), 0) << c.relay->stderr_text();
}

struct LineCase {
	const char *name;
	std::vector<std::string> words;
};

class ModemLines : public testing::TestWithParam<LineCase> {};

TEST_P(ModemLines, ReachTheOtherEndAsOnACable)
{
	expect_ok(lines_script(GetParam().words));
}

const LineCase line_cases[] = {
	{"DtrOffRtsOff", {"wiring", "0", "0"}},
	{"DtrOffRtsOn", {"wiring", "0", "1"}},
	{"DtrOnRtsOff", {"wiring", "1", "0"}},
	{"DtrOnRtsOn", {"wiring", "1", "1"}},
	{"WaitEndsWhenTheLineChanges", {"wait"}},
	{"BreakUnderIgnbrkIsNothing", {"break", "IGNBRK"}},
	{"BreakUnderParmrkIsMarked", {"break", "PARMRK"}},
	{"BreakOtherwiseIsANul", {"break", "neither"}},
	{"BreakUnderBrkintFlushesWhatWasUnread", {"brkint", "flush"}},
	{"BreakUnderBrkintAndNoflshKeepsIt", {"brkint", "NOFLSH"}},
	{"PortOpenedThroughTiocmget", {"open-only"}},
	{"BytesCrossWhileLinesAreAskedAndAwaited", {"busy"}},
	{"B0DropsTheLinesUntilASpeedIsSet", {"b0"}},
	{"CountsTheBytesEachWay", {"counts"}},
	{"DrainsBeforeAFlushLoseNothing", {"flushed", "200"}},
	{"ZmodemDownloadsNeverStall", {"zmodem", "20"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModemLines, testing::ValuesIn(line_cases), case_name<LineCase>);

// A port has no limit on the calls that wait on it: with 300 waiters held, a break,
// a drain and a drained change of speed are each served.
TEST(ModemLinesWaitedOn, ByManyLeaveRoomForBreaksAndDrains)
{
	expect_ok(lines_script({"many", "300"}), {"--pace"});
}

TEST(ModemLineClients, OfEveryBuildGetTheSameAnswers)
{
	for (const std::string &build : line_client_builds()) {
		SCOPED_TRACE(build);
		expect_ok({client_script("line_client-" + build.substr(build.rfind('/') + 1))});
	}
}

// The relay serves them until the last is gone, and ends with the first one's status.
TEST(ModemLineClients, ThatOutliveTheCommandAreServedToTheirEnd)
{
	for (const std::string &build : line_client_builds()) {
		SCOPED_TRACE(build);
		expect_ok({client_script("line_client-" + build.substr(build.rfind('/') + 1)), "descendant"});
	}
}

// Only a filter in the kernel sees the calls of a program that has no libc.
TEST(ModemLineClients, StaticGoClientGetsTheSameAnswers)
{
	expect_ok({client_script("go_lines")});
}

TEST(ModemLineClients, OtherDescriptorsAnswerAsWithoutTheRelay)
{
	const Outcome alone = run(lines_script({"unrelated"}));
	ASSERT_EQ(alone.status, 0) << alone.output;
	Command c(lines_script({"unrelated"}));
	c.relay->announce();
	const std::string answers = c.relay->line();
	EXPECT_EQ(answers + "\n" + c.relay->line() + "\n", alone.output);
	EXPECT_EQ(c.relay->wait_exit(), 0);
}

TEST(ModemLineClients, HandStartedClientShowsAsDsrAndCd)
{
	Command c(lines_script({"hand"}));
	c.relay->announce();
	ASSERT_EQ(c.relay->line(), "ready") << c.relay->stderr_text();
	{
		Client by_hand(c.second);
		EXPECT_EQ(c.relay->line(), "came");
	}
	EXPECT_EQ(c.relay->line(), "went");
	EXPECT_EQ(c.relay->line(), "ok");
	EXPECT_EQ(c.relay->wait_exit(), 0);
}

// A client whose open the relay never heard of (inotify merges one into the relay's
// own) is known by its bytes: its lines are on before they are read.
TEST(ModemLineClients, ClientWhoseOpenWentUntoldShowsByItsBytes)
{
	const std::string dir = temp_dir();
	Launch launch = with_fault("lose-opens");
	launch.args = {dir + "/first", dir + "/second", "--"};
	for (const std::string &word : lines_script({"heard"}))
		launch.args.push_back(word);
	Relay relay(launch);
	relay.announce();
	ASSERT_EQ(relay.line(), "ready") << relay.stderr_text();
	Client by_hand(dir + "/second");
	by_hand.send("hello");
	EXPECT_EQ(relay.line(), "ok");
	EXPECT_EQ(relay.wait_exit(), 0) << relay.stderr_text();
}

TEST(CommandRun, EndsWithItsStatus)
{
	Command c(lines_script({"exit", "3"}));
	EXPECT_EQ(c.relay->wait_exit(), 3);
}

// After the "--", --help and --version are the command's, not the relay's.
TEST(CommandRun, KeepsItsOwnHelp)
{
	Command c({"/bin/echo", "--help", "--version"});
	EXPECT_EQ(c.relay->announce(), announce_line(c.first, c.second));
	EXPECT_EQ(c.relay->line(), "--help --version");
	EXPECT_EQ(c.relay->wait_exit(), 0);
}

TEST(CommandRun, MissingCommandIsAnError)
{
	const Outcome o = run({program(), temp_dir() + "/a", temp_dir() + "/b", "--"});
	EXPECT_EQ(o.status, 2);
	EXPECT_NE(o.output.find("A command is missing after --"), std::string::npos) << o.output;
}

TEST(CommandRun, UnknownCommandEndsWith127)
{
	Command c({"/nonexistent/command"});
	EXPECT_EQ(c.relay->wait_exit(), 127);
	EXPECT_NE(c.relay->stderr_text().find("Cannot run /nonexistent/command: "), std::string::npos);
}

TEST(CommandRun, CommandThatCannotRunEndsWith126)
{
	const std::string file = temp_dir() + "/not-executable";
	ASSERT_TRUE(write_file(file, "#!/bin/sh\n"));
	Command c({file});
	EXPECT_EQ(c.relay->wait_exit(), 126);
	EXPECT_NE(c.relay->stderr_text().find("Cannot run " + file + ": Permission denied"), std::string::npos)
		<< c.relay->stderr_text();
}

class CommandSignal : public testing::TestWithParam<int> {};

TEST_P(CommandSignal, IsPassedOnAndComesBackAsItsStatus)
{
	Command c(lines_script({"sleep"}));
	c.relay->announce();
	ASSERT_EQ(c.relay->line(), "sleeping");
	kill(c.relay->pid(), GetParam());
	EXPECT_EQ(c.relay->wait_exit(), 128 + GetParam());
}

std::string signal_name(const testing::TestParamInfo<int> &signal)
{
	return sigabbrev_np(signal.param);
}

INSTANTIATE_TEST_SUITE_P(Signals, CommandSignal, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);

// A filter with a listener may not stack on another: the inner relay's command
// runs without lines, and says so.
TEST(CommandRun, RefusedFilterOnlyWarns)
{
	const std::string dir = temp_dir();
	std::vector<std::string> inner{program(), dir + "/c", dir + "/d", "--"};
	for (const std::string &word : lines_script({"exit", "5"}))
		inner.push_back(word);
	Command c(inner);
	EXPECT_EQ(c.relay->wait_exit(), 5);
	EXPECT_NE(c.relay->stderr_text().find("Cannot serve the modem lines: seccomp: "), std::string::npos)
		<< c.relay->stderr_text();
}

} // namespace
} // namespace wp

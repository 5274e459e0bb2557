// SPDX-License-Identifier: ISC
// The whole line under a command, as pyserial clients rely on it: hardware and
// software flow control, drains that wait for the wire, speeds compared as bytes
// cross, and a trace of the lines, breaks and settings the clients met.
#include <string>
#include <vector>

#include "clients.h"

namespace wp {
namespace {

using wp::operator<<;

struct LineCase {
	const char *name;
	std::vector<std::string> options;  // the relay's; "TRACE" is the trace file
	std::vector<std::string> words;    // whole_line.py's; "TRACE" too
	const char *said;                  // the relay's standard error
};

std::vector<std::string> with_trace(std::vector<std::string> words, const std::string &trace)
{
	for (std::string &w : words)
		if (w == "TRACE")
			w = trace;
		else if (w == "--trace=TRACE")
			w = "--trace=" + trace;
	return words;
}

class WholeLine : public testing::TestWithParam<LineCase> {};

TEST_P(WholeLine, HoldsForClientsThatRelyOnIt)
{
	const std::string dir = temp_dir();
	std::vector<std::string> args = with_trace(GetParam().options, dir + "/trace");
	for (const std::string &word : {dir + "/first", dir + "/second", std::string("--"), std::string("/usr/bin/python3"),
					client_script("whole_line.py")})
		args.push_back(word);
	for (const std::string &word : with_trace(GetParam().words, dir + "/trace"))
		args.push_back(word);
	Relay relay(with_args(args));
	relay.announce();
	EXPECT_EQ(relay.line(), "ok") << relay.stderr_text();
	EXPECT_EQ(relay.wait_exit(), 0);
	EXPECT_EQ(relay.stderr_text(), GetParam().said);
}

const LineCase line_cases[] = {
	{"TracedLinesAndBreakUnderParmrk", {"--trace=TRACE"}, {"trace", "PARMRK", "TRACE"}, ""},
	{"TracedLinesAndBreakUnderNone", {"--trace=TRACE"}, {"trace", "none", "TRACE"}, ""},
	{"SettingsTracedAtOnce", {"--trace=TRACE"}, {"settings", "TRACE"}, ""},
	{"SpeedsWarnedOnceAndB0Not", {"--pace"}, {"speeds"}, "Speeds differ: first end 9600 baud, second end 19200 baud\n"},
	{"SpeedsOfAnAlternatingPairWarnedOnceEach", {"--pace"}, {"alternating"},
	 "Speeds differ: first end 9600 baud, second end 19200 baud\nSpeeds differ: first end 9600 baud, second end 38400 baud\n"},
	{"RtsCtsHoldsOnlyItsSender", {}, {"rtscts"}, ""},
	{"RtsCtsThrottlesAFullReceiver", {}, {"throttle"}, ""},
	{"RtsCtsPacedHoldsOnlyItsSender", {"--pace"}, {"rtscts"}, ""},
	{"RtsCtsHoldsOffAnOverrun", {"--pace", "--seed=1", "--fault=first:overrun"}, {"throttle", "921600"}, ""},
	{"XonXoffHoldsItsSender", {}, {"xonxoff"}, ""},
	{"XoffStopsAPacedSenderAt9600", {"--pace"}, {"xoff", "9600"}, ""},
	{"XoffStopsAPacedSenderAt115200", {"--pace"}, {"xoff", "115200"}, ""},
	{"IxoffThrottlesAnOverrun", {"--pace", "--seed=1", "--fault=first:overrun", "--trace=TRACE"}, {"ixoff", "TRACE"}, ""},
	{"TcsanowSpeedTimesWhatIsNotYetSent", {"--pace"}, {"tcsanow"}, "Speeds differ: first end 9600 baud, second end 115200 baud\n"},
	{"DrainWaitsForTheWire", {"--pace"}, {"drain"}, "Speeds differ: first end 115200 baud, second end 9600 baud\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WholeLine, testing::ValuesIn(line_cases),
			 [](const testing::TestParamInfo<LineCase> &c) { return std::string(c.param.name); });

} // namespace
} // namespace wp

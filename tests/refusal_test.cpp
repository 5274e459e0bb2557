// SPDX-License-Identifier: ISC
// A command line the program cannot take: one line that says why, a status, and
// nothing made, whatever the option.
#include "clients.h"
#include "process.h"

namespace wp {
namespace {

// Starts the relay with command lines it must turn down and checks what is left behind: the exit
// status, how standard error begins, an empty standard output and an empty folder. Each row of the
// table becomes one test, which reads its row through GetParam. The relay runs as a child process
// whose output arrives on pipes, so the test waits for its exit before it looks at the text or the
// folder.
struct Refused {
	const char *name;
	std::vector<std::string> args;  // "{dir}" is the test's folder, where it runs
	int status;
	const char *message;  // how standard error begins
};

// Holds no state of its own: the folder's path and the process are locals of the test body, so the
// relay is killed and reaped there if it is still running when the body ends.
class CommandLine : public testing::TestWithParam<Refused> {};

TEST_P(CommandLine, IsRefusedWithWhyAndMakesNothing)
{
	const std::string dir = temp_dir();
	Launch launch = with_args(in_dir(GetParam().args, dir));
	// Some rows name their ends plainly, as "a" and "b". Were such a row accepted, its links would
	// be made relative to the working folder, and the count of entries below would miss them if
	// that were not dir.
	launch.cwd = dir;
	Relay relay(launch);
	// A relay that took the command line and kept running gives -1 here, and one killed by a
	// signal gives 128 plus its number, such as 134 for SIGABRT. The rows expect only 1 or 2, so
	// both fail. The wait also drains both pipes into the texts read below.
	EXPECT_EQ(relay.wait_exit(), GetParam().status);
	const std::string message = relay.stderr_text();
	// Searching backwards from position 0 can match only at the very start, so this is a prefix
	// test: 0 on a match, npos otherwise. A row may thus stop before the part that varies, as
	// "Cannot trace to " does before the path.
	EXPECT_EQ(message.rfind(GetParam().message, 0), 0u) << message;
	EXPECT_EQ(relay.stdout_rest(), "");
	// Counted after the exit, so that whatever the relay removes on its way out is already gone.
	EXPECT_EQ(entries_in(dir), 0u) << "something was made in " << dir;
}

// Status 2 goes with arguments refused as written, 1 with those naming something that cannot be
// opened, reached or made. Only args have "{dir}" filled in; a message is compared as it stands.
// The limits are tried from just outside: 18446744073709551616 is 2 to the 64th, one more than 64
// bits hold, and a carrier of 600 in 1000 is past the half, 500. Rows that expect "Connection
// refused" need port 1 on the loopback address to have no listener.
const Refused refused[] = {
	// A mistyped option must not become a link of that name.
	{"LeadingDash", {"-a", "-b"}, 2, "Unknown option: -a\nusage: wirepair "},
	{"Mistyped", {"--trcae=t", "a", "b"}, 2, "Unknown option: --trcae=t\nusage: wirepair "},
	{"AfterAKnownOne", {"--pace", "--fast", "a", "b"}, 2, "Unknown option: --fast\nusage: wirepair "},
	{"TraceInAMissingFolder", {"--trace={dir}/none/trace", "{dir}/a", "{dir}/b"}, 1, "Cannot trace to "},
	{"TraceToADirectory", {"--trace={dir}", "{dir}/a", "{dir}/b"}, 1, "Cannot trace to "},
	{"TraceWithNoFile", {"--trace"}, 2, "Option --trace needs a file\nusage: wirepair "},
	{"ClientsInNoWay", {"--clients=all", "--serve=tcp://:0", "{dir}/a"}, 2,
	 "Not a way to take clients: all (refuse, take or share)\nusage: wirepair "},
	{"CaptureInAMissingFolder", {"--capture={dir}/none/capture", "{dir}/a", "{dir}/b"}, 1, "Cannot capture to "},
	{"CaptureToADirectory", {"--capture={dir}", "{dir}/a", "{dir}/b"}, 1, "Cannot capture to "},
	{"CaptureWithNoFile", {"--capture"}, 2, "Option --capture needs a file\nusage: wirepair "},
	{"NothingListens", {"--connect=tcp://127.0.0.1:1", "{dir}/a"}, 1, "Cannot connect to 127.0.0.1:1: Connection refused\n"},
	{"OtherScheme", {"--serve=http://127.0.0.1:80", "{dir}/a"}, 2, "Not a network end: http://127.0.0.1:80"},
	{"NoPort", {"--serve=tcp://127.0.0.1", "{dir}/a"}, 2, "Not a network end: tcp://127.0.0.1"},
	{"NoHostToCall", {"--connect=tcp://:5", "{dir}/a"}, 2, "Not a network end: tcp://:5"},
	{"PortPastTheLast", {"--serve=tcp://127.0.0.1:99999", "{dir}/a"}, 2, "Not a network end: tcp://127.0.0.1:99999"},
	{"PortZeroToCall", {"--connect=rfc2217://127.0.0.1:0", "{dir}/a"}, 2, "Not a network end: rfc2217://127.0.0.1:0"},
	{"NoDevice", {"--device={dir}/ttyNONE", "{dir}/a"}, 1, "Cannot open the device "},
	{"DeviceNotATerminal", {"--device=/dev/null", "{dir}/a"}, 1, "Cannot open the device /dev/null: not a terminal\n"},
	{"ThreeMadeEnds", {"--device=/dev/null", "--serve=tcp://:0", "--device=/dev/tty"}, 2,
	 "Only two devices and network ends: --device=/dev/tty\nusage: wirepair "},
	{"Rfc2217NothingListens", {"--connect=rfc2217://127.0.0.1:1", "{dir}/a"}, 1,
	 "Cannot connect to 127.0.0.1:1: Connection refused\n"},
	{"ThreeNetworkEnds", {"--serve=tcp://:0", "--connect=tcp://127.0.0.1:1", "--serve=tcp://:0"}, 2, "Only two network ends"},
	{"ServeWithNoUrl", {"--serve"}, 2, "Option --serve needs a URL\n"},
	{"UnknownFault", {"--fault=noise=0.1", "{dir}/a", "{dir}/b"}, 2, "Not a fault: noise=0.1 ("},
	{"RateAboveOne", {"--fault=drop=2", "{dir}/a", "{dir}/b"}, 2, "Not a fault: drop=2 ("},
	{"NoRate", {"--fault=first:drop", "{dir}/a", "{dir}/b"}, 2, "Not a fault: first:drop ("},
	{"EmptyFault", {"--fault=", "{dir}/a", "{dir}/b"}, 2, "Not a fault:  ("},
	{"UnknownWay", {"--fault=third:drop=0.1", "{dir}/a", "{dir}/b"}, 2, "Not a fault: third:drop=0.1 ("},
	{"FaultWithNoFault", {"--fault"}, 2, "Option --fault needs a fault\n"},
	{"SeedNotANumber", {"--seed=abc", "{dir}/a", "{dir}/b"}, 2, "Not a seed: abc (a number)\n"},
	{"NegativeSeed", {"--seed=-1", "{dir}/a", "{dir}/b"}, 2, "Not a seed: -1 (a number)\n"},
	{"OverrunWithoutPace", {"--fault=overrun", "{dir}/a", "{dir}/b"}, 2, "Not a fault without --pace: overrun\n"},
	{"CarrierWithoutCommand", {"--fault=carrier=100/1000", "{dir}/a", "{dir}/b"}, 2,
	 "Not a fault without a command: carrier\n"},
	{"CarrierLongerThanHalfItsGap", {"--fault=carrier=600/1000", "{dir}/a", "{dir}/b", "--", "true"}, 2,
	 "Not a fault: carrier=600/1000 ("},
	{"CarrierTooShortToBeARate", {"--fault=first:carrier=0.001/0.002", "{dir}/a", "{dir}/b", "--", "true"}, 2,
	 "Not a fault: first:carrier=0.001/0.002 ("},
	{"CarrierJustBelowItsBound", {"--fault=carrier=9.9/100", "{dir}/a", "{dir}/b", "--", "true"}, 2,
	 "Not a fault: carrier=9.9/100 ("},
	{"SeedWithABlank", {"--seed= 5", "{dir}/a", "{dir}/b"}, 2, "Not a seed:  5 (a number)\n"},
	{"SeedWithAPlus", {"--seed=+5", "{dir}/a", "{dir}/b"}, 2, "Not a seed: +5 (a number)\n"},
	{"SeedPastSixtyFourBits", {"--seed=18446744073709551616", "{dir}/a", "{dir}/b"}, 2,
	 "Not a seed: 18446744073709551616 (a number)\n"},
	{"RateWithASign", {"--fault=drop=+0.5", "{dir}/a", "{dir}/b"}, 2, "Not a fault: drop=+0.5 ("},
	{"RateInHex", {"--fault=drop=0x1p-2", "{dir}/a", "{dir}/b"}, 2, "Not a fault: drop=0x1p-2 ("},
	// What a start made before it failed goes with it.
	{"ControlAfterTheTrace", {"--trace={dir}/trace", "--control={dir}/" + std::string(110, 'c'), "{dir}/a", "{dir}/b"}, 1,
	 "Cannot listen on "},
	{"NothingListensAfterTraceAndControl",
	 {"--seed=1", "--trace={dir}/trace", "--control={dir}/control", "--connect=tcp://127.0.0.1:1", "{dir}/a"}, 1,
	 "Cannot connect to 127.0.0.1:1: Connection refused\n"},
	{"LinkInAMissingFolderAfterTraceAndControl",
	 {"--seed=1", "--trace={dir}/trace", "--control={dir}/control", "{dir}/none/a", "{dir}/b"}, 1, "Cannot create: "},
	{"NoDeviceAfterTraceControlAndCapture",
	 {"--seed=1", "--trace={dir}/trace", "--control={dir}/control", "--capture={dir}/capture", "--device={dir}/ttyNONE", "{dir}/a"},
	 1,
	 "Cannot open the device "},
	{"NothingListensAfterTheCapture",
	 {"--capture={dir}/capture", "--trace={dir}/trace", "--connect=tcp://127.0.0.1:1", "{dir}/a"}, 1,
	 "Cannot connect to 127.0.0.1:1: Connection refused\n"},
};

// ValuesIn takes the whole array, so a new row is a new test with nothing else to change;
// googletest needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(refused), case_name<Refused>);

} // namespace
} // namespace wp
